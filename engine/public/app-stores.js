// The "Magasins & groupes" panel: the Hiboutik session, the Stock analysis, the store catalogue
// and the group choice.
import { $, request, toast, el, fillSelect, setText } from "./app-common.js";
import { CUSTOM, CUSTOM_NAME, view, groupById, knownStoreIds } from "./app-view.js";
import { bind, applyEnabling, onEnabling } from "./app-state.js";
import { storesMatching, renderStoreList, groupOption } from "./app-store-list.js";
import { formChanged } from "./app-plan.js";
import { catchup, fillCatchOptions, catchChanged, clearCatchAnalysis } from "./app-catchup.js";
import { fillScheduleOptions } from "./app-schedule.js";

// ---- Stores, groups and options --------------------------------------------------------

function setStores(stores) {
  view.stores = (Array.isArray(stores) ? stores : []).map((s) => ({ id: String(s.id), name: String(s.name ?? s.id) }));
  const known = new Set(view.stores.map((s) => s.id));
  for (const id of [...view.selection]) if (!known.has(id)) view.selection.delete(id);
  for (const id of [...catchup.choice]) if (!known.has(id)) catchup.choice.delete(id);
}

function setGroups(groups) {
  view.groups = (Array.isArray(groups) ? groups : []).map((g) => ({
    id: String(g.id), name: String(g.name ?? g.id), storeIds: (g.storeIds ?? []).map(String),
  }));
}

function applyGroup(id) {
  const group = groupById(id);
  if (!group) return;
  view.groupChoice = group.id;
  view.selection = new Set(knownStoreIds(group));
}

// The analysis's own choice first, else the one on screen.
function fillOptions(select, options, preferred) {
  fillSelect(select, options, (values, previous) => {
    if (preferred !== undefined && preferred !== null && values.includes(String(preferred))) return String(preferred);
    return values.includes(previous) ? previous : undefined;
  });
}

// A Stock analysis: from /api/setup at load or from "Analyser".
function applyDiscovery(discovery, groups, { keepChoice }) {
  const firstAnalysis = view.stores.length === 0;
  setStores(discovery?.stores);
  setGroups(groups);
  fillOptions($("methodSelect"), discovery?.methods, discovery?.method);
  fillOptions($("hideSelect"), discovery?.hides, discovery?.hide);
  if (keepChoice && view.groupChoice !== CUSTOM) {
    if (groupById(view.groupChoice)) applyGroup(view.groupChoice);
    else applyGroup(groupById("global") ? "global" : view.groups[0]?.id);
  }
  if (firstAnalysis && view.selection.size === 0) applyGroup(groupById("global") ? "global" : view.groups[0]?.id);
  fillCatchOptions($("catchMethod"), discovery?.methods, (text) => text.toUpperCase() === "FIFO");
  fillCatchOptions($("catchHide"), discovery?.hides, (text) => ["oui", "yes"].includes(text.toLowerCase()));
  fillScheduleOptions(discovery);
  renderCatalogue();
  catchChanged();
}

const filteredStores = () => storesMatching($("searchStores").value);

function renderGroupSelect() {
  const select = $("groupSelect");
  const options = view.groups.map(groupOption);
  if (view.groupChoice === CUSTOM) {
    options.push(el("option", { value: CUSTOM, text: `${CUSTOM_NAME} · ${view.selection.size}` }));
  }
  if (!options.length) options.push(el("option", { value: "", text: "Aucun groupe : analyse Hiboutik" }));
  select.replaceChildren(...options);
  select.value = view.groupChoice === CUSTOM || groupById(view.groupChoice) ? view.groupChoice : (options[0].value ?? "");
}

function renderStores() {
  const shown = filteredStores();
  renderStoreList($("storesList"), shown, view.selection);
  setText("selectedCount", `${view.selection.size} / ${view.stores.length}`);
  setText("storeLabel", `${shown.length} magasin(s) affiché(s) · ${view.selection.size} sélectionné(s)`);
}

function renderCatalogue() {
  renderGroupSelect();
  renderStores();
  formChanged();
}

function selectionChangedByHand() {
  view.groupChoice = CUSTOM;
  renderCatalogue();
}

const commands = {
  async connect() {
    const reply = await request("/api/connect", {});
    toast(reply.message, "success");
  },
  async discover() {
    const reply = await request("/api/discover", {});
    applyDiscovery(reply, reply.groups, { keepChoice: true });
    clearCatchAnalysis();
    applyEnabling();
    toast(`${view.stores.length} magasins détectés, groupes disponibles.`, "success");
  },
};

function enabling(s) {
  const busy = Boolean(s.busy);
  return { discoverBtn: !busy, connectBtn: !busy, manageGroupsBtn: !busy && Boolean(s.discovered) };
}

function wireStores() {
  onEnabling(enabling);
  bind("connectBtn", commands.connect);
  bind("discoverBtn", commands.discover);
  $("groupSelect").addEventListener("change", (event) => {
    if (event.target.value === CUSTOM) return;
    applyGroup(event.target.value);
    renderCatalogue();
  });
  $("searchStores").addEventListener("input", renderStores);
  $("storesList").addEventListener("change", (event) => {
    const box = event.target;
    if (box.type !== "checkbox") return;
    if (box.checked) view.selection.add(box.value);
    else view.selection.delete(box.value);
    selectionChangedByHand();
  });
  $("selectVisible").addEventListener("click", () => {
    for (const store of filteredStores()) view.selection.add(store.id);
    selectionChangedByHand();
  });
  $("clearStores").addEventListener("click", () => {
    view.selection.clear();
    selectionChangedByHand();
  });
}

export { setGroups, applyGroup, applyDiscovery, renderCatalogue, wireStores };
