// The "Planificateur FIFO" panel: the dates, the mode and the plan sent to a test or a route.
import { $, fmt, request, toast, setText } from "./app-common.js";
import { CUSTOM, CUSTOM_NAME, view, groupById, orderedIds, showCurrentRoute } from "./app-view.js";
import { bind, applyEnabling, onEnabling } from "./app-state.js";
import { readHistory } from "./app-history.js";

const MAX_MONTHS = 36;
const DATES_ERROR = "Vérifie les dates : maximum 36 mois consécutifs.";

function monthEnd(year, month) {
  const day = new Date(Date.UTC(year, month, 0)).getUTCDate();
  return `${year}-${String(month).padStart(2, "0")}-${String(day).padStart(2, "0")}`;
}

function planDates() {
  if (view.mode === "single") {
    const date = $("valuationDate").value;
    return /^\d{4}-\d{2}-\d{2}$/.test(date) ? [date] : [];
  }
  const from = /^(\d{4})-(0[1-9]|1[0-2])$/.exec($("fromMonth").value);
  const to = /^(\d{4})-(0[1-9]|1[0-2])$/.exec($("toMonth").value);
  if (!from || !to) return [];
  const first = Number(from[1]) * 12 + Number(from[2]) - 1;
  const last = Number(to[1]) * 12 + Number(to[2]) - 1;
  if (first > last || last - first + 1 > MAX_MONTHS) return [];
  const dates = [];
  for (let n = first; n <= last; n += 1) dates.push(monthEnd(Math.floor(n / 12), (n % 12) + 1));
  return dates;
}

const orderedSelection = () => orderedIds(view.selection);

function groupNameOfChoice() {
  if (view.groupChoice === CUSTOM) return CUSTOM_NAME;
  return groupById(view.groupChoice)?.name ?? "SÉLECTION";
}

function planInput() {
  const dates = planDates();
  if (!dates.length) throw new Error(DATES_ERROR);
  return {
    kind: view.mode,
    groupId: view.groupChoice,
    groupName: groupNameOfChoice(),
    storeIds: orderedSelection(),
    workers: view.workers,
    method: $("methodSelect").value,
    hide: $("hideSelect").value,
    date: dates[0],
    fromMonth: $("fromMonth").value,
    toMonth: $("toMonth").value,
  };
}

function renderPreview() {
  const dates = planDates();
  setText("previewName", view.selection.size ? groupNameOfChoice() : "Aucun magasin sélectionné");
  let description;
  if (view.mode === "single") {
    description = dates.length ? `Valorisation au ${fmt.date(dates[0])}` : DATES_ERROR;
  } else {
    description = dates.length
      ? `${dates.length} mois · ${fmt.month(dates[0].slice(0, 7))} → ${fmt.month(dates[dates.length - 1].slice(0, 7))}`
      : DATES_ERROR;
  }
  setText("previewDescription", description);
  $("previewDescription").classList.toggle("invalid", !dates.length);
  const count = dates.length * view.selection.size;
  setText("previewTasks", count ? `${count} calculs` : "—");
  setText("previewWorkers", "1 worker sécurisé");
}

function formChanged() {
  renderPreview();
  applyEnabling();
}

function setMode(mode) {
  view.mode = mode;
  for (const [id, value] of [["modeMonthly", "monthly"], ["modeSingle", "single"]]) {
    $(id).classList.toggle("active", mode === value);
    $(id).setAttribute("aria-pressed", String(mode === value));
  }
  $("monthlyFields").hidden = mode !== "monthly";
  $("singleFields").hidden = mode !== "single";
  formChanged();
}

const commands = {
  async test() {
    const input = planInput();
    const reply = await request("/api/test", input);
    const p = reply.preview ?? {};
    toast(`Test : ${p.store} · ${fmt.money(p.amount)} · ${p.products} produits`, "success");
  },
  async start() {
    const input = planInput();
    if (!input.storeIds.length) throw new Error("Sélectionne des magasins.");
    const reply = await request("/api/start", input);
    showCurrentRoute();
    toast(reply.message, "success");
    await readHistory();
  },
};

function enabling(s, occupied) {
  const canPlan = view.stores.length > 0 && view.selection.size > 0 && planDates().length > 0 && !occupied;
  return { startBtn: canPlan, testBtn: canPlan };
}

function wirePlan() {
  onEnabling(enabling);
  bind("testBtn", commands.test);
  bind("startBtn", commands.start);
  $("modeMonthly").addEventListener("click", () => setMode("monthly"));
  $("modeSingle").addEventListener("click", () => setMode("single"));
  for (const id of ["fromMonth", "toMonth", "valuationDate", "methodSelect", "hideSelect"]) {
    $(id).addEventListener("input", formChanged);
    $(id).addEventListener("change", formChanged);
  }
}

export { formChanged, setMode, wirePlan };
