// The « Route automatique » panel: the monthly schedule as the engine keeps it, when it runs
// next, what it did last, the months already launched, and « Lancer maintenant ».
import { $, fmt, request, toast, el, fillSelect, setText, setTone } from "./app-common.js";
import { view } from "./app-view.js";
import { bind, onState, onEnabling } from "./app-state.js";

const READ_EVERY_MS = 15000;
const FORM = ["schedEnabled", "schedDay", "schedTime", "schedGroup", "schedMethod", "schedHide", "schedResume"];

const schedule = {
  reply: null,      // the last /api/planification reply
  readAt: 0,
  edited: false,    // the form holds changes not saved yet: reads do not overwrite them
  methods: [],      // the analysis's options, [{value, text}]
  hides: [],
};

const parisWhen = new Intl.DateTimeFormat("fr-FR", { timeZone: "Europe/Paris", dateStyle: "long", timeStyle: "short" });
function when(iso) {
  const date = new Date(iso);
  return iso && !Number.isNaN(date.getTime()) ? parisWhen.format(date) : "—";
}

// The options of the analysis, else the stored choice alone with the label it was saved with.
function optionsOr(options, value, label) {
  if (options.length) return options;
  return value ? [{ value, text: label || value }] : [];
}

function fillChoices(stored) {
  const groups = view.groups.map((g) => ({ value: g.id, text: `${g.name} · ${g.storeIds.length}` }));
  if (stored?.groupId && !groups.some((g) => g.value === stored.groupId)) {
    groups.push({ value: stored.groupId, text: stored.groupName || stored.groupId });
  }
  const keep = (value) => (values, previous) => {
    if (!schedule.edited && value && values.includes(value)) return value;
    return values.includes(previous) ? previous : undefined;
  };
  fillSelect($("schedGroup"), groups, keep(stored?.groupId));
  fillSelect($("schedMethod"), optionsOr(schedule.methods, stored?.method, stored?.methodLabel), keep(stored?.method));
  fillSelect($("schedHide"), optionsOr(schedule.hides, stored?.hide, stored?.hideLabel), keep(stored?.hide));
}

function renderForm(stored) {
  fillChoices(stored);
  if (schedule.edited || !stored) return;
  $("schedEnabled").checked = Boolean(stored.enabled);
  $("schedDay").value = String(stored.day ?? 1);
  $("schedTime").value = stored.time ?? "02:00";
  $("schedResume").checked = Boolean(stored.resumeAfterRestart);
}

function renderFacts(reply) {
  const stored = reply?.planification;
  const on = Boolean(stored?.enabled);
  const tag = $("schedTag");
  tag.textContent = on ? "ACTIVÉE" : "DÉSACTIVÉE";
  setTone(tag, on ? "green" : "grey");
  setText("schedNext", on && reply?.next ? `Le ${when(reply.next)}` : on ? "—" : "Route automatique désactivée.");
  const last = stored?.lastRun;
  const lastNode = $("schedLast");
  lastNode.textContent = last ? `${when(last.at)} : ${last.outcome}` : "Aucune pour l’instant.";
  setTone(lastNode, last ? (/ non lancée/.test(last.outcome) ? "amber" : "green") : null);
  const done = Array.isArray(stored?.monthsDone) ? stored.monthsDone : [];
  setText("schedDone", done.length ? done.slice(-6).reverse().map(fmt.month).join(", ") : "Aucun.");
}

function render() {
  const stored = schedule.reply?.planification ?? null;
  renderForm(stored);
  renderFacts(schedule.reply);
}

async function readSchedule() {
  schedule.readAt = Date.now();
  try {
    schedule.reply = await request("/api/planification");
  } catch {
    return;  // the state reads say when the engine does not answer
  }
  render();
}

// From the Stock analysis, as the route's own choices are filled.
function fillScheduleOptions(discovery) {
  const options = (list) => (Array.isArray(list) ? list : []).map((o) => ({ value: String(o.value), text: String(o.text ?? o.value) }));
  schedule.methods = options(discovery?.methods);
  schedule.hides = options(discovery?.hides);
  render();
}

function formInput() {
  const label = (id) => $(id).selectedOptions[0]?.textContent ?? "";
  const group = view.groups.find((g) => g.id === $("schedGroup").value);
  return {
    enabled: $("schedEnabled").checked,
    day: Number($("schedDay").value),
    time: $("schedTime").value,
    groupId: $("schedGroup").value,
    groupName: group?.name ?? schedule.reply?.planification?.groupName ?? "",
    method: $("schedMethod").value,
    methodLabel: label("schedMethod"),
    hide: $("schedHide").value,
    hideLabel: label("schedHide"),
    resumeAfterRestart: $("schedResume").checked,
  };
}

const commands = {
  async save() {
    const reply = await request("/api/planification", formInput());
    schedule.edited = false;
    schedule.reply = reply;
    render();
    toast(reply.message ?? "Route automatique enregistrée.", "success");
  },
  async runNow() {
    const reply = await request("/api/planification/run", {});
    toast(reply.message, "success");
    await readSchedule();
  },
};

function enabling(s, occupied) {
  return { schedSave: !view.acting, schedRunNow: !occupied && Boolean(schedule.reply?.planification?.groupId) };
}

function wireSchedule() {
  $("schedDay").replaceChildren(...Array.from({ length: 28 }, (_, i) => el("option", { value: String(i + 1), text: String(i + 1) })));
  for (const id of FORM) {
    $(id).addEventListener("input", () => { schedule.edited = true; });
    $(id).addEventListener("change", () => { schedule.edited = true; });
  }
  onEnabling(enabling);
  bind("schedSave", commands.save);
  bind("schedRunNow", commands.runNow);
  // The last run changes at night without a click: read again now and then, and when a route ends.
  let lastPhase;
  onState((s) => {
    const phase = s?.run ? `${s.run.id}:${s.run.phase}` : "";
    const due = Date.now() - schedule.readAt > READ_EVERY_MS || phase !== lastPhase;
    lastPhase = phase;
    return due ? readSchedule() : undefined;
  });
}

export { wireSchedule, fillScheduleOptions, readSchedule };
