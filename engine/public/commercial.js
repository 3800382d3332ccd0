// The "CA & marge" page. The detection, the mapping and the selection live only here (a reload
// asks for a new analysis); the plan, its progress and the cloud session live in the engine and
// are read again at every poll.
import { $, send, oneAtATime, bubbleOn, errorText, el, setText, list, watchLayout } from "./shared.js";

const STATE_EVERY_MS = 2500;
const BUBBLE_MS = 10000;
const STATE_TIMEOUT_MS = 15000;
const NO_STATE = "Le serveur local n’a pas répondu dans les 15 s.";
const NOT_SAVED = "Enregistre d’abord les associations.";
const NO_CHOICE = "Choisis un magasin et une année.";

const moneyFormat = new Intl.NumberFormat("fr-FR", { style: "currency", currency: "EUR" });
const money = (cents) => moneyFormat.format(cents / 100);
const sum = (rows, field) => rows.reduce((total, row) => total + (Number(row?.[field]) || 0), 0);
// The engine answers counts; a list is counted by its length, so either shape reads right.
const size = (value) => (Array.isArray(value) ? value.length : Number(value) || 0);

const PHASES = { ready: "Prêt", running: "En cours", waiting: "Hiboutik occupé", interrupted: "À reprendre", done: "Terminé", review: "À vérifier" };
const PHASE_TONES = { running: "green", done: "green", waiting: "amber", interrupted: "amber", review: "amber" };
const STATUSES = { pending: "En attente", done: "OK", running: "En cours", review: "À vérifier", absent: "Sans données" };
const FINISHED = new Set(["done", "review", "absent"]);
// Disabled while a collection, a test or a synchronisation holds the engine; "Arrêter" the reverse.
const WORK_BUTTONS = ["login", "logout", "open", "detect", "save", "test", "start", "resume", "fifo"];

const view = {
  detection: null,       // {stores, options, years, groups}
  mapping: {},           // store id → point-of-sale value, "" for none
  saved: false,
  selection: new Set(),  // store ids, in the order they were chosen
  active: false,
  pending: new Set(),    // buttons whose request has not come back
};

// ---- Requests ---------------------------------------------------------------------------

// Commands wait as long as the engine works on them; only the status read is given up.
const request = (path, body, timeoutMs) => send(path, body, { timeoutMs, noReply: NO_STATE, fallback: () => "Erreur" });

const command = (action, body) => request(`/api/commercial/${action}`, body);

// ---- Message bubble ---------------------------------------------------------------------

// An error stays until the next bubble: the user may be away from the screen.
const showBubble = bubbleOn("message", { ms: BUBBLE_MS, keepErrors: true });
const bubble = (text, kind = "success") => showBubble(text, kind);
const bubbleError = (error) => bubble(errorText(error), "error");

// A click on a button whose request is still out is ignored: a double click on "Lancer la
// route" must not send two starts.
function handler(button, work) {
  return async (event) => {
    event?.preventDefault?.();
    if (view.pending.has(button)) return;
    view.pending.add(button);
    $(button).setAttribute("aria-busy", "true");
    try {
      await work();
    } catch (error) {
      bubbleError(error);
    } finally {
      view.pending.delete(button);
      $(button).removeAttribute("aria-busy");
    }
  };
}

// ---- Small DOM helpers ------------------------------------------------------------------

const body = (id) => $(id).tBodies[0];
const storeName = (id) => view.detection?.stores.find((s) => String(s.id) === String(id))?.name;

// ---- Detection and associations ---------------------------------------------------------

function forgetDetection() {
  view.detection = null;
  view.mapping = {};
  view.saved = false;
  view.selection.clear();
  body("maprows").replaceChildren();
  body("results").replaceChildren();
  $("scope").replaceChildren(el("option", { value: "all", text: "GLOBAL · magasins associés" }));
  $("years").replaceChildren();
  drawChoices();
}

function normalise(reply) {
  const stores = list(reply?.stores).map((s) => ({ ...s, id: String(s.id) }));
  return {
    stores,
    options: list(reply?.options).map((o) => ({ value: String(o.value), text: String(o.text ?? "") })),
    years: list(reply?.years).map(String).sort(),
    groups: list(reply?.groups).map((g) => ({ ...g, id: String(g.id), storeIds: list(g.storeIds).map(String) })),
  };
}

async function detect() {
  forgetDetection();
  setText("source", "Analyse en cours…");
  $("preview").replaceChildren();
  $("confirm").checked = false;
  let reply;
  try {
    reply = await command("detect", {});
  } catch (error) {
    setText("source", error.message);
    throw error;
  }
  const detection = normalise(reply);
  view.detection = detection;
  for (const store of detection.stores) view.mapping[store.id] = store.saved?.value ?? store.suggestion ?? "";
  view.saved = false;

  const scopes = [
    el("option", { value: "all", text: "GLOBAL · magasins associés" }),
    el("option", { value: "SUCCURSALES", text: "SUCCURSALES · référentiel" }),
    el("option", { value: "LICENCES", text: "LICENCES · référentiel" }),
  ];
  for (const group of detection.groups) {
    if (group.id === "global" || !group.storeIds.length) continue;
    scopes.push(el("option", { value: `group:${group.id}`, text: `${group.name} · groupe local` }));
  }
  $("scope").replaceChildren(...scopes);
  setText("source", `${detection.options.length} points de vente · ${detection.stores.length} stocks en base. Vérifie les associations proposées.`);
  $("years").replaceChildren(...detection.years.map((year) =>
    el("label", { class: "check-chip" }, [el("input", { type: "checkbox", value: year, checked: true, onchange: drawCount }), el("span", { text: year })])));
  drawMap();
  drawChoices();
}

function drawMap() {
  const detection = view.detection;
  if (!detection) return;
  const search = $("search").value.toLowerCase();
  const segment = $("segment").value;
  const rows = detection.stores
    .filter((s) => `${s.name} ${s.id}`.toLowerCase().includes(search) && (!segment || s.segment === segment))
    .map((store) => {
      const options = detection.options.map((o) => el("option", { value: o.value, text: o.text }));
      // A network link whose point of sale the report no longer lists is still shown as it is.
      const kept = store.saved;
      if (kept?.value && !detection.options.some((o) => o.value === kept.value)) {
        options.push(el("option", { value: kept.value, text: kept.text || kept.value }));
      }
      const select = el("select", { "aria-label": `Point de vente de ${store.name}`, onchange: (event) => remap(store.id, event.target.value) },
        [el("option", { value: "", text: "Non associé" }), ...options]);
      select.value = view.mapping[store.id] ?? "";
      return el("tr", { "data-store": store.id }, [
        el("td", { text: `${store.name} · ${store.id}` }),
        el("td", { text: store.segment ?? "" }),
        el("td", {}, select),
      ]);
    });
  body("maprows").replaceChildren(...rows);
}

function remap(id, value) {
  view.mapping[id] = value;
  view.saved = false;
  view.selection.delete(id);
  drawChoices();
}

async function save() {
  if (!view.detection) throw new Error("Analyse Hiboutik.");
  if (!window.confirm("Confirmer les associations stock / point de vente visibles et enregistrer toutes les correspondances proposées ?")) return;
  const reply = await command("map", { mapping: { ...view.mapping } });
  view.saved = true;
  bubble(`${reply?.count ?? 0} associations enregistrées.`);
}

// ---- Route selection --------------------------------------------------------------------

const mapped = () => (view.detection?.stores ?? []).filter((s) => view.mapping[s.id]);
const tickedYears = () => [...$("years").querySelectorAll("input:checked")].map((box) => box.value);

function drawChoices() {
  const boxes = mapped().map((store) => {
    const option = view.detection.options.find((o) => o.value === view.mapping[store.id]);
    return el("label", { class: "choice", title: option ? `${store.name} · ${option.text}` : store.name }, [
      el("input", { type: "checkbox", value: store.id, checked: view.selection.has(store.id), onchange: (event) => choose(store.id, event.target.checked) }),
      el("span", { text: store.name }),
      el("small", { text: option ? option.text : "" }),
    ]);
  });
  $("choices").replaceChildren(...boxes);
  drawCount();
}

function choose(id, on) {
  if (on) view.selection.add(id);
  else view.selection.delete(id);
  drawCount();
}

function inScope(store, scope) {
  if (scope === "all") return true;
  if (scope.startsWith("group:")) {
    const group = view.detection.groups.find((g) => g.id === scope.slice(6));
    return Boolean(group?.storeIds.includes(store.id));
  }
  return store.segment === scope;
}

function selectScope() {
  const scope = $("scope").value || "all";
  for (const store of mapped()) if (inScope(store, scope)) view.selection.add(store.id);
  drawChoices();
}

function drawCount() {
  const stores = view.selection.size;
  const years = tickedYears().length;
  setText("count", `${stores} magasins × ${years} année(s) = ${stores * years} rapports au maximum.`);
}

function checkSelection() {
  if (!view.saved) throw new Error(NOT_SAVED);
  const years = tickedYears();
  if (!view.selection.size || !years.length) throw new Error(NO_CHOICE);
  return { ids: [...view.selection], years };
}

// ---- Test, start, stop ------------------------------------------------------------------

async function test() {
  const { ids, years } = checkSelection();
  $("confirm").checked = false;
  const preview = $("preview");
  preview.className = "preview-box";
  preview.replaceChildren(el("div", { text: "Test en cours…" }));
  let report;
  try {
    report = await command("test", { id: ids[0], year: years[0] });
  } catch (error) {
    preview.classList.add("failed");
    preview.replaceChildren(el("div", { text: `Test impossible : ${error.message}` }));
    throw error;
  }
  const rows = list(report?.rows);
  const lines = [
    `${report?.saleName ?? ""} · ${report?.year ?? years[0]}`,
    `${rows.length} mois · CA HT ${money(sum(rows, "ca_cents"))} · marge ${money(sum(rows, "margin_cents"))}`,
    ...list(report?.skipped).map(String),
  ];
  const missing = list(report?.missing);
  if (missing.length) lines.push(`Hors activité présumée : ${missing.join(", ")}`);
  preview.replaceChildren(...lines.map((line) => el("div", { text: line })));
}

async function start() {
  const { ids, years } = checkSelection();
  if (!$("confirm").checked) throw new Error("Confirme le test avant de lancer.");
  const reply = await command("start", { ids, years });
  bubble(reply?.message ?? "");
  await readState(true);
}

async function resume() {
  const reply = await command("start", { resume: true });
  bubble(reply?.message ?? "");
  await readState(true);
}

// ---- FIFO history -----------------------------------------------------------------------

async function fifo() {
  if (!window.confirm("Publier dans Supabase les valorisations FIFO mensuelles vérifiées des routes locales ?")) return;
  setText("fifoResult", "Synchronisation…");
  let reply;
  try {
    reply = await command("fifo", {});
  } catch (error) {
    setText("fifoResult", error.message);
    throw error;
  }
  let line = `${size(reply?.inserted)} nouvelles lignes · ${size(reply?.unchanged)} identiques · ${size(reply?.conflicts)} conflits · ${size(reply?.unknown)} magasins inconnus.`;
  const conflicts = list(reply?.conflicts);
  const unknown = list(reply?.unknown);
  if (conflicts.length) line += ` Conflits : ${conflicts.join(", ")}`;
  if (unknown.length) line += ` IDs inconnus : ${unknown.join(", ")}`;
  setText("fifoResult", line);
}

// ---- Status -----------------------------------------------------------------------------

// The portal's origin is a deployment setting; only a web origin becomes the link.
function showPortal(portal) {
  if (typeof portal !== "string" || !portal) return;
  let origin;
  try {
    origin = new URL(portal);
  } catch {
    return;
  }
  if (origin.protocol !== "https:" && origin.protocol !== "http:") return;
  const href = `${origin.origin}/analytics.html`;
  if ($("vestral").getAttribute("href") !== href) $("vestral").setAttribute("href", href);
}

function applyButtons() {
  for (const id of WORK_BUTTONS) $(id).disabled = view.active;
  $("stop").disabled = !view.active;
}

function render(state) {
  view.active = Boolean(state?.active);
  applyButtons();
  showPortal(state?.portal);
  setText("cloud", state?.cloud?.connected ? `Connecté · ${state.cloud.email ?? ""}` : "Non connecté");
  setText("note", typeof state?.note === "string" ? state.note : "");

  const plan = state?.plan && typeof state.plan === "object" ? state.plan : null;
  const phase = $("phase");
  setText("phase", PHASES[plan?.phase] ?? "Prêt");
  phase.className = `tag tone-${PHASE_TONES[plan?.phase] ?? "grey"}`;

  const items = list(plan?.items);
  const done = items.filter((item) => FINISHED.has(item.status)).length;
  const review = items.filter((item) => item.status === "review").length;
  const absent = items.filter((item) => item.status === "absent").length;
  let progress = `${done} / ${items.length} rapports traités`;
  if (review) progress += ` · ${review} à vérifier`;
  if (absent) progress += ` · ${absent} sans données`;
  setText("progressText", progress);
  $("progress").max = Math.max(1, items.length);
  $("progress").value = done;

  body("results").replaceChildren(...items.map((item) => el("tr", { class: `item-${item.status}` }, [
    el("td", { text: storeName(item.id) ?? `ID ${item.id}` }),
    el("td", { text: String(item.year ?? "") }),
    el("td", { text: STATUSES[item.status] ?? String(item.status ?? "") }),
    el("td", { class: "observation", text: String(item.note ?? "") }),
  ])));
}

// One read at a time; a read asked for while one runs (after a command) makes it read again.
const readState = oneAtATime(async () => {
  try {
    render(await request("/api/commercial/state", undefined, STATE_TIMEOUT_MS));
  } catch (error) {
    setText("note", error.message);
  }
});

// ---- Wiring -----------------------------------------------------------------------------

$("loginForm").addEventListener("submit", handler("login", async () => {
  const email = $("email").value;
  const password = $("password").value;
  try {
    await command("login", { email, password });
  } finally {
    $("password").value = "";
    readState(true);
  }
  bubble("Connexion Supabase réussie.");
}));
$("logout").addEventListener("click", handler("logout", async () => {
  await command("logout", {});
  forgetDetection();
  setText("source", "Page non analysée");
  await readState(true);
}));
$("open").addEventListener("click", handler("open", async () => {
  await request("/api/connect", {});
  bubble("Ouvre Synthèses > Annuelle dans Hiboutik.");
}));
$("detect").addEventListener("click", handler("detect", detect));
$("save").addEventListener("click", handler("save", save));
$("test").addEventListener("click", handler("test", test));
$("start").addEventListener("click", handler("start", start));
$("resume").addEventListener("click", handler("resume", resume));
$("stop").addEventListener("click", handler("stop", async () => {
  const reply = await command("stop", {});
  bubble(reply?.message ?? "");
}));
$("fifo").addEventListener("click", handler("fifo", fifo));
$("selectall").addEventListener("click", selectScope);
$("clear").addEventListener("click", () => { view.selection.clear(); drawChoices(); });
$("search").addEventListener("input", drawMap);
$("segment").addEventListener("change", drawMap);

// A tap puts the bubble away at once: an error one would otherwise stay over the menu.
$("message").addEventListener("click", () => { $("message").hidden = true; });
watchLayout();

readState();
setInterval(() => readState(), STATE_EVERY_MS);
