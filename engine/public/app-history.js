// The "Historique" panel: the routes kept by the engine; picking one shows it.
import { $, fmt, request, query, toast, toastError, el, replaceIfChanged } from "./app-common.js";
import { view } from "./app-view.js";
import { applyEnabling } from "./app-state.js";
import { setShownRoute, renderMonthTabs, loadResults } from "./app-results.js";

async function readHistory() {
  try {
    renderHistory(await request("/api/history"));
  } catch (error) {
    toastError(error);
  }
}

function renderHistory(entries) {
  const list = $("historyList");
  if (!Array.isArray(entries) || !entries.length) {
    replaceIfChanged(list, [el("p", { class: "empty", text: "Aucune route enregistrée." })]);
    return;
  }
  replaceIfChanged(list, entries.map((entry) => {
    const type = entry.kind === "catchup" ? "RATTRAPAGE" : entry.kind === "monthly" ? "ROUTE" : "DATE";
    const [status, tone] = entry.phase === "done" ? ["TERMINÉ", "green"]
      : entry.phase === "interrupted" ? ["À REPRENDRE", "amber"] : ["EN COURS", "grey"];
    const period = entry.from !== entry.to ? `${fmt.month(entry.from)} → ${fmt.month(entry.to)}` : fmt.month(entry.from);
    return el("button", { type: "button", class: "history-entry", dataset: { id: entry.id, focusKey: entry.id }, onclick: () => pickHistory(entry.id) }, [
      el("span", { class: "history-top" }, [
        el("span", { class: "history-type", text: `${type} · ${entry.workers} workers` }),
        el("span", { class: `tag tag-small tone-${tone}`, text: status }),
      ]),
      el("strong", { class: "history-name", text: String(entry.groupName ?? "") }),
      el("small", { class: "history-line", text: `${period} · ${entry.completed}/${entry.total} traités` }),
    ]);
  }));
}

async function pickHistory(id) {
  const seq = ++view.historySeq;
  try {
    const reply = await request(query("/api/route", { id }));
    // Only the last pick counts: an earlier one answered late would show, and Resume act on, the wrong route.
    if (seq !== view.historySeq) return;
    const run = reply.run;
    view.picked = run.id === view.state?.run?.id ? null : run;
    view.shownRouteId = null;  // a new shown route: the manual month is forgotten
    setShownRoute(run);
    renderMonthTabs(run);
    applyEnabling();
    $("resultats").scrollIntoView({ behavior: "smooth", block: "start" });
    toast(`Historique chargé : ${run.groupName}`, "success");
    await loadResults();
  } catch (error) {
    if (seq === view.historySeq) toastError(error);
  }
}

function wireHistory() {
  $("refreshHistoryBtn").addEventListener("click", () => readHistory());
}

export { readHistory, wireHistory };
