// The valuation page, one module per panel, started here. It keeps only the current view;
// everything else lives in the engine and is read again at every poll.
import { $, fmt, request, toast, toastError } from "./app-common.js";
import { watchLayout } from "./shared.js";
import { bind, readState } from "./app-state.js";
import { renderClocks, renderWorkers, wireOverview } from "./app-overview.js";
import { applyDiscovery, renderCatalogue, wireStores } from "./app-stores.js";
import { wireGroups } from "./app-groups.js";
import { setMode, wirePlan } from "./app-plan.js";
import { catchChanged, setInitialCatchup, wireCatchup } from "./app-catchup.js";
import { renderNoResults, renderMonthTabs, wireResults } from "./app-results.js";
import { readHistory, wireHistory } from "./app-history.js";
import { wireSchedule } from "./app-schedule.js";

const STATE_EVERY_MS = 1600;
const HISTORY_EVERY_MS = 60000;
const PARIS = "Europe/Paris";

const commands = {
  async diagnostic() {
    const reply = await request("/api/diagnostic");
    const text = JSON.stringify(reply, null, 2);
    try {
      await navigator.clipboard.writeText(text);
      toast("Diagnostic copié (aucun cookie ou mot de passe).", "success");
    } catch {
      toast(`Diagnostic : ${text.slice(0, 180)}`);
    }
  },
};

// The panels hear each state read, and set their buttons, in this order: the overview draws the
// state before the results read the shown route again.
function wire() {
  wireStores();
  wirePlan();
  wireOverview();
  wireResults();
  wireHistory();
  wireCatchup();
  wireGroups();
  wireSchedule();
  bind("diagnosticBtn", commands.diagnostic);
  // A tap puts the bubble away at once, for whoever needs what lies under it.
  $("toast").addEventListener("click", () => { $("toast").hidden = true; });
}

// The shops' months are those of Paris, whatever the time zone of the PC's browser.
function parisToday() {
  const parts = new Intl.DateTimeFormat("en-CA", { timeZone: PARIS, year: "numeric", month: "2-digit", day: "2-digit" })
    .formatToParts(new Date());
  const part = (type) => parts.find((p) => p.type === type)?.value;
  return `${part("year")}-${part("month")}-${part("day")}`;
}

function setInitialDates() {
  const today = parisToday();
  $("fromMonth").value = today.slice(0, 7);
  $("toMonth").value = today.slice(0, 7);
  $("valuationDate").value = today;
  setInitialCatchup(today);
}

async function start() {
  wire();
  watchLayout();
  setInitialDates();
  setMode("monthly");
  renderCatalogue();
  catchChanged();
  renderNoResults();
  renderMonthTabs(null);
  renderWorkers(Date.now());
  try {
    const setup = await request("/api/setup");
    applyDiscovery(setup.discovery, setup.groups, { keepChoice: false });
    await readState();
    await readHistory();
  } catch (error) {
    toastError(error);
  }
  setInterval(() => readState(), STATE_EVERY_MS);
  setInterval(readHistory, HISTORY_EVERY_MS);
  setInterval(renderClocks, 1000);
}

// Exposed for the page tests of the formatting rules.
window.tolvenarFormat = fmt;

start();
