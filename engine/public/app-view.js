// The page's view of the engine, shared by the panels: what is shown and what the user chose.

const CUSTOM = "custom";
const CUSTOM_NAME = "SÉLECTION PERSONNALISÉE";

const view = {
  stores: [],            // [{id, name}]
  groups: [],            // [{id, name, storeIds}]
  selection: new Set(),
  groupChoice: "global",
  mode: "monthly",
  workers: 1,
  state: null,           // last state reply
  picked: null,          // route picked from the history: its public route, else null
  shownRouteId: null,    // id of the route whose months are on screen
  shownStepId: null,
  manualMonth: false,
  shownStep: null,       // last results reply's step, for the download link
  acting: false,
  stopping: false,
  lastStateAt: null,     // when the engine last answered a state read
  frozenAt: null,        // while the engine does not answer: the time the clocks stopped at
  resultsSeq: 0,
  historySeq: 0,
  setupFor: null,        // the engine's store count the setup was last read again for
  runKey: undefined,     // current route and phase at the last state read
};

const groupById = (id) => view.groups.find((g) => g.id === id);

function shownRun() {
  return view.picked ?? view.state?.run ?? null;
}

// Back to the current route, after a command that starts or restarts one.
function showCurrentRoute() {
  view.picked = null;
  view.historySeq += 1;  // a history reply still on its way is no longer wanted
}

// A group's stores that the last analysis still knows.
function knownStoreIds(group) {
  const known = new Set(view.stores.map((s) => s.id));
  return group.storeIds.filter((id) => known.has(id));
}

// Store ids in the order of the catalogue.
function orderedIds(set) {
  const order = new Map(view.stores.map((s, i) => [s.id, i]));
  return [...set].sort((a, b) => (order.get(a) ?? Infinity) - (order.get(b) ?? Infinity));
}

export { CUSTOM, CUSTOM_NAME, view, groupById, knownStoreIds, shownRun, showCurrentRoute, orderedIds };
