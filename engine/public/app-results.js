// The shown route: its month chips and the "Résultats & exports" panel of the month picked.
import { $, fmt, call, request, query, toast, toastError, el, replaceIfChanged, setText } from "./app-common.js";
import { view, shownRun } from "./app-view.js";
import { bind, applyEnabling, onState } from "./app-state.js";

const STEP_LABELS = {
  done: ["✓ Terminé", "green"],
  waiting: ["◷ Hiboutik occupé", "amber"],
  running: ["◌ En cours", "green"],
  interrupted: ["⚠ Interrompu", "amber"],
};

function setShownRoute(run) {
  const id = run?.id ?? null;
  if (id !== view.shownRouteId) {
    view.shownRouteId = id;
    view.manualMonth = false;
  }
  if (!view.manualMonth) {
    view.shownStepId = run ? (run.activeStep ?? run.steps?.[run.steps.length - 1]?.id ?? null) : null;
  }
}

function renderMonthTabs(run) {
  const box = $("monthTabs");
  if (!run) {
    replaceIfChanged(box, [el("p", { class: "empty", text: "Lance une route pour afficher les périodes." })]);
    return;
  }
  replaceIfChanged(box, (run.steps ?? []).map((step) => {
    const [label, tone] = STEP_LABELS[step.phase] ?? ["En attente", "grey"];
    const active = step.id === view.shownStepId;
    return el("button", {
      type: "button", class: `month-chip tone-${tone}${active ? " active" : ""}`, "aria-pressed": String(active),
      dataset: { step: step.id, focusKey: step.id }, onclick: () => pickMonth(step.id),
    }, [
      el("strong", { text: fmt.month(step.month) }),
      el("span", { text: `${step.done} / ${step.total} magasins` }),
      el("small", { text: label }),
    ]);
  }));
}

// Called after every state read: the current route, when it is the one shown, is read again.
async function refreshShownRoute() {
  if (view.picked) {
    if (view.picked.id === view.state?.run?.id) view.picked = null;
    else {
      renderMonthTabs(view.picked);
      applyEnabling();
      return;
    }
  }
  const run = view.state?.run ?? null;
  setShownRoute(run);
  renderMonthTabs(run);
  if (!run) {
    renderNoResults();
    return;
  }
  await loadResults();
}

async function pickMonth(stepId) {
  view.manualMonth = true;
  view.shownStepId = stepId;
  renderMonthTabs(shownRun());
  await loadResults();
}

async function loadResults() {
  const routeId = view.shownRouteId;
  const stepId = view.shownStepId;
  if (!routeId) return renderNoResults();
  const seq = ++view.resultsSeq;
  try {
    const reply = await request(query("/api/route", { id: routeId, step: stepId }));
    // The user may have moved to another route or month meanwhile.
    if (seq !== view.resultsSeq || routeId !== view.shownRouteId || stepId !== view.shownStepId) return;
    if (view.picked && view.picked.id === routeId) {
      view.picked = reply.run;
      renderMonthTabs(reply.run);
    }
    renderResults(reply);
  } catch (error) {
    if (seq !== view.resultsSeq || routeId !== view.shownRouteId || stepId !== view.shownStepId) return;
    // Nothing of the month shown before may stay under the new chip, its CSV link least of all.
    const month = shownRun()?.steps?.find((st) => st.id === stepId)?.month;
    view.shownStep = null;
    setText("resultsTitle", month ? fmt.month(month) : "Aucun mois sélectionné");
    setText("resultsSubtitle", error.message);
    setDownload(null, null);
    renderRows([]);
  }
}

function renderNoResults() {
  view.shownStep = null;
  setText("resultsTitle", "Aucun mois sélectionné");
  setText("resultsSubtitle", "Lance une route pour afficher ses résultats.");
  setDownload(null, null);
  renderRows([]);
}

function renderResults(reply) {
  const step = reply.step ?? {};
  // The month counts come inside the step record (or beside it).
  const counts = step.counts ?? reply.counts ?? {};
  view.shownStep = step;
  setText("resultsTitle", `${fmt.month(step.month)} · ${counts.success ?? 0} magasin(s) OK · ${fmt.money(counts.totalValue)}`);
  setText("resultsSubtitle", `Date de stock ${fmt.date(step.date)} · ${counts.errors ?? 0} erreur(s) · ${counts.done ?? 0}/${counts.total ?? 0} terminés`);
  setDownload(reply.run?.id ?? view.shownRouteId, step.phase === "pending" ? null : step.id);
  renderRows(Array.isArray(step.results) ? step.results : []);
}

function setDownload(routeId, stepId) {
  const link = $("downloadBtn");
  const active = Boolean(routeId && stepId);
  link.classList.toggle("disabled", !active);
  link.setAttribute("aria-disabled", String(!active));
  link.href = active ? query("/api/download", { id: routeId, step: stepId }) : "#";
}

const STATUS_LABELS = {
  OK: ["OK", "green"],
  DEJA_PRESENT: ["Déjà présent", "green"],
  ERREUR: ["ERREUR", "red"],
};

function renderRows(rows) {
  const body = $("resultRows");
  if (!rows.length) {
    replaceIfChanged(body, [el("tr", { class: "empty-row" }, el("td", { colspan: "8", text: "Aucun résultat disponible." }))]);
    return;
  }
  replaceIfChanged(body, rows.map((row) => {
    const [label, tone] = STATUS_LABELS[row.status] ?? [String(row.status ?? ""), "grey"];
    const observation = row.detail || row.verification || "—";
    return el("tr", { class: `status-${tone}` }, [
      el("td", { class: "store-cell" }, [el("strong", { text: String(row.name ?? row.id ?? "") }), el("small", { text: String(row.id ?? "") })]),
      el("td", { text: fmt.date(row.date) }),
      el("td", { class: "num", text: typeof row.products === "number" ? String(row.products) : "—" }),
      el("td", { class: "num money", text: row.status === "OK" ? fmt.money(row.value) : "—" }),
      el("td", {}, el("span", { class: `tag tag-small tone-${tone}`, text: label })),
      el("td", { text: typeof row.worker === "number" ? `W${row.worker}` : "—" }),
      el("td", { class: "mono", text: fmt.duration(row.durationMs) }),
      el("td", { class: "observation", title: observation, text: observation }),
    ]);
  }));
}

async function downloadMonth(event) {
  event.preventDefault();
  const link = $("downloadBtn");
  if (link.classList.contains("disabled")) return;
  try {
    const response = await call(link.getAttribute("href"));
    if (!response.ok) {
      let message = `Erreur HTTP ${response.status}`;
      try {
        const data = await response.json();
        if (data && typeof data.error === "string" && data.error) message = data.error;
      } catch { /* the status says enough */ }
      throw new Error(message);
    }
    const blob = await response.blob();
    const disposition = response.headers.get("Content-Disposition") ?? "";
    const name = /filename="([^"]+)"/.exec(disposition)?.[1] ?? view.shownStep?.filename ?? "export.csv";
    const url = URL.createObjectURL(blob);
    const anchor = el("a", { href: url, download: name });
    document.body.append(anchor);
    anchor.click();
    anchor.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch (error) {
    toastError(error);
  }
}

const commands = {
  async openExports() {
    const reply = await request("/api/open-exports", {});
    toast(reply.message, "success");
  },
};

function wireResults() {
  onState(refreshShownRoute);
  bind("openExportsBtn", commands.openExports);
  $("downloadBtn").addEventListener("click", downloadMonth);
}

export { setShownRoute, renderMonthTabs, loadResults, renderNoResults, wireResults };
