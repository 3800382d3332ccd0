// The engine's state as the page shows it at every read: the status lines, the overview's
// figures, the execution centre and its commands, and the status lines of the other panels.
import { $, fmt, request, toast, el, replaceIfChanged, setText, setTone, UNREACHABLE } from "./app-common.js";
import { view, shownRun, showCurrentRoute } from "./app-view.js";
import { bind, bindStop, applyEnabling, onState, onUnreachable, onEnabling } from "./app-state.js";
import { applyDiscovery } from "./app-stores.js";
import { readHistory } from "./app-history.js";

const PHASE_TAGS = {
  waiting: ["EN ATTENTE HIBOUTIK", "amber"],
  running: ["EN COURS", "green"],
  done: ["TERMINÉ", "green"],
  interrupted: ["INTERROMPU", "amber"],
};

function sinceMs(time, until = Date.now()) {
  const start = Date.parse(time);
  return Number.isFinite(start) ? until - start : NaN;
}

function renderState(s) {
  const run = s.run ?? null;
  const waiting = Boolean(s.waiting);
  const busy = Boolean(s.busy);

  setText("connectionLabel", s.discovered ? `${s.storeCount} magasins détectés`
    : s.browser ? "Navigateur Hiboutik ouvert" : "Session non détectée");
  setText("connectionHelp", s.discovered ? "Tes groupes et ton catalogue sont disponibles."
    : s.browser ? "Ouvre Synthèses → Stock puis clique sur Analyser." : "Connecte-toi dans Edge ou Chrome, une seule fois.");
  setText("statusLabel", waiting ? "Hiboutik occupé · attente automatique" : busy ? "Valorisation en cours"
    : s.discovered ? "Prêt à travailler" : s.browser ? "Navigateur ouvert" : "En attente de connexion");
  $("statusLabel").classList.remove("offline");
  setText("statusDetail", waiting ? "Reprise automatique sans perdre les résultats" : busy ? "1 worker · traitement local"
    : s.discovered ? `${s.storeCount} magasins synchronisés` : "Ambrelot V3");
  setText("sideStatus", waiting ? "En pause automatique" : busy ? "Calcul en cours"
    : s.discovered ? "Hiboutik connecté" : s.browser ? "Navigateur ouvert" : "Hors connexion");
  const dotTone = busy ? "amber" : s.browser ? "green" : "grey";
  setTone($("sideSignal"), dotTone);
  setTone($("statusDot"), dotTone);
  // The catch-up's how-to has nothing left to say once both of its steps are done.
  $("catchHint").hidden = Boolean(s.cloudConnected) && Boolean(s.discovered);

  const completed = run?.completed ?? 0;
  const total = run?.total ?? 0;
  // The figure is the active month's, and only once that month holds a validated value: rows
  // completed in other months, or a failed first store, never show as 0,00 €.
  const active = run?.steps?.find((st) => st.id === run.activeStep);
  const activeValue = active && (active.success ?? 0) >= 1 ? (active.totalValue ?? run.totalValue) : null;
  setText("statValue", fmt.money(activeValue));
  setText("statDone", run ? `${completed} / ${total}` : "0 / 0");
  setText("statDoneSub", run ? `${run.steps?.length ?? 0} période(s) · ${run.workers} workers` : "En attente d’une route");
  setText("statSuccess", String(run?.success ?? 0));
  setText("statErrors", String(run?.errors ?? 0));
  $("statErrors").closest(".stat").classList.toggle("has-errors", (run?.errors ?? 0) > 0);

  const pct = total > 0 ? Math.round((completed / total) * 100) : 0;
  setText("overallPct", `${pct} %`);
  $("overallBar").style.width = `${pct}%`;
  setText("overallCount", `${completed} / ${total} traitements`);

  const [phaseText, phaseTone] = !run ? ["INACTIF", "grey"] : PHASE_TAGS[run.phase] ?? ["PRÊT", "green"];
  setText("runPhase", phaseText);
  setTone($("runPhase"), phaseTone);
  setText("runMessage", run?.message || "Prépare ta première route pour démarrer.");

  const notice = $("routeNotice");
  notice.hidden = run?.phase !== "interrupted";
  if (!notice.hidden) {
    notice.textContent = `⚠ Route interrompue — ${run.message || "Consulte le centre d’exécution."} Les magasins terminés restent sauvegardés. Ouvre Synthèses > Stock, clique Analyser puis Reprendre.`;
  }

  setText("currentMonth", active ? `${fmt.month(active.month)} · ${active.done} / ${active.total} magasins` : "Aucune période en cours");

  const events = Array.isArray(s.lastEvents) ? s.lastEvents : [];
  setText("activityLine", events.length ? String(events[events.length - 1].message) : "Les activités de ta route apparaîtront ici.");

  const test = s.test ?? {};
  const preview = test.preview ?? {};
  setText("testStatus", test.status === "running" ? "Test FIFO en cours…"
    : test.status === "done" ? `✓ ${preview.store}: ${fmt.money(preview.amount)} · ${preview.products} produits`
    : test.status === "error" ? `⚠ ${test.note}` : "Test facultatif. La route peut démarrer directement.");
  setTone($("testStatus"), test.status === "done" ? "green" : test.status === "error" ? "red" : test.status === "running" ? "amber" : null);

  // An analysis whose reply the page gave up on (or one made from the portal) still reaches the
  // store list: the engine counts other stores than the page shows, so its setup is read again.
  if (s.discovered && s.storeCount !== view.stores.length && view.setupFor !== s.storeCount) {
    view.setupFor = s.storeCount;
    request("/api/setup").then((setup) => applyDiscovery(setup.discovery, setup.groups, { keepChoice: true }), () => {});
  }

  // The history follows the current route's phase without waiting for its next minute.
  const runKey = run ? `${run.id} ${run.phase}` : "";
  if (view.runKey !== undefined && view.runKey !== runKey) readHistory();
  view.runKey = runKey;

  renderClocks();
  applyEnabling();
}

// Time spent computing: the finished rows' durations, plus the row in progress while the route
// runs. A stopped or interrupted route's clock stands still, and a pause never counts.
function computingMs(s, run, now) {
  let ms = typeof run.computeMs === "number" ? run.computeMs : 0;
  if (run.phase === "running" || run.phase === "waiting") {
    for (const worker of Array.isArray(s.workers) ? s.workers : []) {
      const current = worker?.store && worker.startedAt ? sinceMs(worker.startedAt, now) : NaN;
      if (Number.isFinite(current)) ms += Math.max(0, current);
    }
  }
  return ms;
}

// The parts that move with time alone, redrawn every second between state reads; while the
// engine does not answer they stay where its last answer left them.
function renderClocks() {
  const s = view.state;
  if (!s) return;
  const run = s.run ?? null;
  const now = view.frozenAt ?? Date.now();

  setText("elapsedTime", run?.startedAt ? fmt.duration(computingMs(s, run, now)) : "00:00:00");

  const completed = run?.completed ?? 0;
  const timed = run?.computedRows ?? 0;
  if (run?.phase === "running" && completed >= 1 && timed >= 1) {
    const remaining = (run.computeMs / timed) * ((run.total ?? 0) - completed) / Math.max(1, run.workers ?? 1);
    setText("globalEta", `Temps restant indicatif : ${fmt.duration(remaining)}`);
  } else {
    setText("globalEta", "Estimation : après les premiers résultats");
  }

  const banner = $("busyBanner");
  const wait = run?.waiting ?? null;
  banner.hidden = !wait;
  if (wait) {
    const secs = Math.max(0, Math.ceil((Date.parse(wait.nextRetryAt) - now) / 1000)) || 0;
    setText("busyMessage", `${wait.store} · ${fmt.month(wait.month)} · ${wait.reason} Le magasin sera réessayé sans perdre les résultats précédents.`);
    setText("busyCountdown", `Nouvel essai dans ${secs} s · ${wait.retries} refus Hiboutik · arrêt manuel toujours possible`);
  }

  const test = s.test ?? {};
  setText("testClock", test.status === "running" ? fmt.duration(sinceMs(test.startedAt, now))
    : typeof test.elapsedMs === "number" ? fmt.duration(test.elapsedMs) : "—");

  renderWorkers(now);
}

function renderWorkers(now) {
  const s = view.state ?? {};
  const run = s.run ?? null;
  const workers = Array.isArray(s.workers) ? s.workers : [];
  const count = Math.max(1, run?.workers ?? 1, workers.length);
  const tiles = [];
  for (let i = 0; i < count; i += 1) {
    const worker = workers.find((w) => Number(w.id) === i + 1) ?? workers[i] ?? null;
    const isWaiting = worker?.status === "waiting";
    const hasStore = Boolean(worker?.store);
    const name = hasStore ? worker.store : s.busy ? "Disponible" : "En attente";
    let caption;
    if (isWaiting) caption = "Hiboutik occupé · pause automatique";
    else if (hasStore) {
      const ms = worker.startedAt ? sinceMs(worker.startedAt, now) : worker.elapsedMs;
      caption = `${fmt.month(worker.month)} · ${fmt.duration(ms)}`;
    } else caption = s.busy ? "Prêt pour le prochain magasin" : "Inactif";
    const tone = isWaiting ? "amber" : hasStore ? "green" : "grey";
    tiles.push(el("div", { class: `worker-tile tone-${tone}` }, [
      el("span", { class: "worker-title", text: `WORKER ${String(i + 1).padStart(2, "0")}` }),
      el("strong", { class: "worker-name", text: name }),
      el("small", { class: "worker-caption", text: caption }),
    ]));
  }
  replaceIfChanged($("liveWorkers"), tiles);
}

// What the page last heard may no longer be true: the state is shown as unknown until the
// engine answers again, the clocks where its last answer left them.
function showUnreachable() {
  setText("statusLabel", UNREACHABLE);
  $("statusLabel").classList.add("offline");
  setText("statusDetail", "État du moteur inconnu");
  setText("sideStatus", "État inconnu");
  setTone($("sideSignal"), "grey");
  setTone($("statusDot"), "grey");
  setText("runPhase", "ÉTAT INCONNU");
  setTone($("runPhase"), "grey");
  renderClocks();
}

// ---- Commands of the execution centre ---------------------------------------------------

function routeIdForCommand() {
  const id = shownRun()?.id;
  if (!id) throw new Error("Aucune route.");
  return id;
}

const commands = {
  async stop() {
    const reply = await request("/api/stop", {});
    toast(reply.message, "success");
  },
  async resume() {
    const reply = await request("/api/resume", { id: routeIdForCommand() });
    showCurrentRoute();
    toast(reply.message, "success");
  },
  async retry() {
    const reply = await request("/api/retry-errors", { id: routeIdForCommand() });
    showCurrentRoute();
    toast(reply.message, "success");
  },
};

function enabling(s) {
  const busy = Boolean(s.busy);
  const run = shownRun();
  return {
    stopBtn: busy,
    resumeBtn: !busy && Boolean(s.discovered) && run?.phase === "interrupted",
    retryBtn: !busy && Boolean(s.discovered) && (run?.errors ?? 0) > 0 && (run?.phase === "done" || run?.phase === "interrupted"),
  };
}

function wireOverview() {
  onState(renderState);
  onUnreachable(showUnreachable);
  onEnabling(enabling);
  bindStop("stopBtn", commands.stop);
  bind("resumeBtn", commands.resume);
  bind("retryBtn", commands.retry);
}

export { renderClocks, renderWorkers, wireOverview };
