// The valuation page facing replies a healthy engine rarely gives: a route between two months,
// a long interruption, a command whose reply never comes, late or failed reads, an engine that
// stops answering. The engine is real; the replies it cannot be made to give are stubbed.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";
import { startAll } from "./harness.mjs";
import { bubble, clearBubbles, plainSpaces, recordBubbles, text, waitText } from "./page-helpers.mjs";

const HOUR = 3600000;
const STORES = [{ id: "1", name: "Lissombre" }, { id: "2", name: "Ostrel 1" }];
const SETUP = {
  discovery: {
    stores: STORES, method: "fifo", hide: "1",
    methods: [{ value: "fifo", text: "FIFO" }], hides: [{ value: "1", text: "Oui" }],
  },
  groups: [{ id: "global", name: "Tous les magasins", storeIds: ["1", "2"] }],
};

const iso = (ms) => new Date(ms).toISOString();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function step(id, month, phase, counts = {}) {
  return {
    id, month, date: `${month}-28`, phase, filename: `ROUTE_${month}.csv`,
    total: 2, done: 0, success: 0, errors: 0, skipped: 0, totalValue: 0, ...counts,
  };
}

function route(changes = {}) {
  return {
    id: "r1", kind: "monthly", groupName: "Tous les magasins", workers: 1, method: "fifo", phase: "running",
    message: "Route en cours.", waiting: null, createdAt: iso(Date.now() - 8 * HOUR), startedAt: iso(Date.now() - 7 * HOUR),
    finishedAt: null, localOnly: false, completed: 0, success: 0, errors: 0, skipped: 0, total: 4, totalValue: 0,
    computeMs: 0, computedRows: 0, activeStep: "1", steps: [step("1", "2026-07", "running"), step("2", "2026-08", "pending")],
    ...changes,
  };
}

function rows(month, count) {
  return Array.from({ length: count }, (_, i) => ({
    id: STORES[i].id, name: STORES[i].name, date: `${month}-28`, status: "OK", value: 100 + i, products: 3, worker: 1, durationMs: 1000,
  }));
}

describe("valuation page facing unusual replies", () => {
  let env;
  let page;
  let state;  // what the stubbed /api/state answers, over the engine's own fields

  before(async () => {
    env = await startAll();
    page = env.page;
    await recordBubbles(page);
    const base = await (await fetch(`${env.engine.url}/api/state`)).json();
    state = { ...base, discovered: true, storeCount: 2 };
    await page.route("**/api/setup", (r) => r.fulfill({ json: SETUP }));
    await page.route("**/api/state", (r) => r.fulfill({ json: state }));
    await page.route("**/api/history", (r) => r.fulfill({ json: [] }));
    await page.goto(env.engine.url);
    await waitText(page, "#statusLabel", "Prêt à travailler");
  });

  after(async () => {
    await env?.close();
  });

  afterEach(async () => {
    state = { ...state, busy: false, run: null, workers: [] };
    await clearBubbles(page);
  });

  const showState = async (changes, selector, expected) => {
    state = { ...state, ...changes };
    await waitText(page, selector, expected);
  };

  it("shows a confirmed value only once the active month holds a validated store", async () => {
    const julyDone = step("1", "2026-07", "done", { done: 2, success: 2, totalValue: 201 });
    const cases = [
      ["a month change: July done, August not started", route({
        completed: 2, success: 2, totalValue: 0, activeStep: "2",
        steps: [julyDone, step("2", "2026-08", "running")],
      }), "—"],
      ["a single date whose first store failed", route({
        kind: "single", completed: 1, errors: 1, total: 2, totalValue: 0,
        steps: [step("1", "2026-07", "running", { done: 1, errors: 1 })],
      }), "—"],
      ["August's first store validated", route({
        completed: 3, success: 3, totalValue: 1234.5, activeStep: "2",
        steps: [julyDone, step("2", "2026-08", "running", { done: 1, success: 1, totalValue: 1234.5 })],
      }), "1 234,50 €"],
      ["a validated stock worth nothing", route({
        completed: 1, success: 1, totalValue: 0, steps: [step("1", "2026-07", "running", { done: 1, success: 1 })],
      }), "0,00 €"],
    ];
    for (const [label, run, expected] of cases) {
      await showState({ busy: true, run }, "#statDone", `${run.completed} / ${run.total}`);
      assert.equal(plainSpaces(await text(page, "#statValue")), expected, label);
    }
  });

  it("counts only the time spent computing, in the clock and in the estimate", async () => {
    // Started 7 h ago, interrupted 6 h: 100 of 600 stores took one hour.
    const interrupted = route({ phase: "interrupted", completed: 100, success: 100, total: 600, computeMs: HOUR, computedRows: 100 });
    await showState({ run: interrupted }, "#elapsedTime", "01:00:00");
    await sleep(2200);
    assert.equal(await text(page, "#elapsedTime"), "01:00:00");
    assert.equal(await text(page, "#globalEta"), "Estimation : après les premiers résultats");

    // Resumed: the clock goes on from there, the 6 h pause left out; the estimate is 500 × 36 s.
    const row = { id: 1, store: "Ostrel 1", month: "2026-07", startedAt: iso(Date.now() - 10000), status: "running" };
    state = { ...state, busy: true, workers: [row], run: { ...interrupted, phase: "running" } };
    await waitText(page, "#globalEta", "Temps restant indicatif : 05:00:00");
    const first = await text(page, "#elapsedTime");
    assert.match(first, /^01:00:1\d$/);
    await sleep(2200);
    assert.notEqual(await text(page, "#elapsedTime"), first);

    // An engine that stops answering stops the clocks and leaves the state unknown.
    const away = (r) => r.abort();
    await page.route("**/api/state", away);
    await waitText(page, "#statusLabel", "Serveur local indisponible");
    assert.equal(await text(page, "#runPhase"), "ÉTAT INCONNU");
    assert.equal(await text(page, "#sideStatus"), "État inconnu");
    const frozen = await text(page, "#elapsedTime");
    await sleep(2200);
    assert.equal(await text(page, "#elapsedTime"), frozen);
    await page.unroute("**/api/state", away);
    await waitText(page, "#runPhase", "EN COURS");
    assert.equal(await text(page, "#sideStatus"), "Calcul en cours");
  });

  it("sends one start for a double click, and lets Stop through while a command gets no reply", async () => {
    let starts = 0;
    let stops = 0;
    let hang = false;
    let stateDelay = 800;
    await page.route("**/api/start", async (r) => {
      starts += 1;
      if (hang) return;  // a reply that never comes
      await r.fulfill({ json: { ok: true, message: "Route démarrée : 1 mois, 1 workers." } });
      // The engine is busy from now on, but the page hears it only from a state read that takes a while.
      state = { ...state, busy: true, run: route() };
    });
    await page.route("**/api/stop", async (r) => {
      stops += 1;
      await r.fulfill({ json: { ok: true, message: "Arrêt demandé. Les résultats validés restent enregistrés." } });
    });
    await page.route("**/api/state", async (r) => {
      const reply = state;
      await sleep(stateDelay);
      await r.fulfill({ json: reply });
    });
    await waitText(page, "#runPhase", "INACTIF");
    await page.waitForSelector("#startBtn:not([disabled])");

    await page.click("#startBtn");
    await sleep(300);
    await page.click("#startBtn", { force: true, noWaitAfter: true }).catch(() => {});
    await bubble(page, "Route démarrée : 1 mois, 1 workers.");
    await waitText(page, "#runPhase", "EN COURS");
    await sleep(1000);
    assert.equal(starts, 1);

    // A start whose reply never comes: Stop still goes through at once, and after 15 s the start
    // gives up, so that later commands are heard again.
    state = { ...state, busy: false, run: null };
    await page.waitForSelector("#startBtn:not([disabled])");
    hang = true;
    await page.click("#startBtn");
    state = { ...state, busy: true, run: route() };
    await page.waitForSelector("#stopBtn:not([disabled])");
    await page.click("#stopBtn");
    await bubble(page, "Arrêt demandé. Les résultats validés restent enregistrés.");
    assert.equal(stops, 1);
    const gaveUp = await bubble(page, /^Le serveur local n’a pas répondu dans les 15 s/, { timeout: 25000 });
    assert.match(gaveUp.kind, /toast-error/);
    await page.route("**/api/open-exports", (r) => r.fulfill({ json: { ok: true, message: "Dossier des exports ouvert." } }));
    await page.waitForSelector("body:not(.acting)");  // the state read that ends every command
    // State reads slower than the polls: the command still ends with the next read.
    stateDelay = 2500;
    await page.click("#openExportsBtn");
    await bubble(page, "Dossier des exports ouvert.");
    await page.waitForSelector("body:not(.acting)", { timeout: 12000 });
    assert.equal(stops, 1);
    assert.equal(starts, 2);
    for (const path of ["start", "stop", "state", "open-exports"]) await page.unroute(`**/api/${path}`);
    await page.route("**/api/state", (r) => r.fulfill({ json: state }));
  });

  it("drops a late history reply and clears a month whose read failed", async () => {
    const picked = (id, name) => route({
      id, groupName: name, phase: "interrupted", completed: 2, success: 2, total: 4, activeStep: "2",
      steps: [step("1", "2026-07", "done", { done: 2, success: 2, totalValue: 201 }), step("2", "2026-08", "interrupted")],
    });
    const runs = { A: picked("A", "Route A"), B: picked("B", "Route B") };
    await page.route("**/api/history", (r) => r.fulfill({
      json: Object.values(runs).map((run) => ({
        id: run.id, kind: "monthly", groupName: run.groupName, workers: 1, phase: "interrupted",
        from: "2026-07", to: "2026-08", completed: 2, total: 4,
      })),
    }));
    await page.route(/\/api\/route\?/, async (r) => {
      const params = new URL(r.request().url()).searchParams;
      const run = runs[params.get("id")];
      if (!run) {  // the stubbed current route of an earlier case, read by a late state read
        await r.fallback();
        return;
      }
      if (params.get("step") === "2") {
        await r.fulfill({ status: 404, json: { error: "Mois introuvable dans cette route." } });
        return;
      }
      if (params.get("id") === "A" && !params.get("step")) await sleep(1500);
      const month = params.get("step") === "1" ? "2026-07" : null;
      const shown = month ? { ...run.steps[0], results: rows(month, 2), counts: run.steps[0] } : undefined;
      await r.fulfill({ json: { run, step: shown } });
    });
    let resumed = null;
    await page.route("**/api/resume", async (r) => {
      resumed = r.request().postDataJSON();
      await r.fulfill({ json: { ok: true, message: "Route reprise : seuls les magasins encore en attente sont recalculés." } });
    });
    await page.click("#refreshHistoryBtn");
    await page.waitForSelector("#historyList .history-entry >> nth=1");

    await page.click("#historyList .history-entry >> nth=0");
    await page.click("#historyList .history-entry >> nth=1");
    await bubble(page, "Historique chargé : Route B");
    await sleep(2000);  // A's reply has come and gone
    assert.equal(await page.evaluate(() => window.bubbles.some((b) => b.text === "Historique chargé : Route A")), false);
    await page.waitForSelector("#resumeBtn:not([disabled])");
    await page.click("#resumeBtn");
    await bubble(page, /^Route reprise/);
    assert.deepEqual(resumed, { id: "B" });

    // Back to B, July read, then August's read fails: nothing of July stays under August's chip.
    await clearBubbles(page);
    await page.click("#historyList .history-entry >> nth=1");
    await bubble(page, "Historique chargé : Route B");
    await page.click("#monthTabs .month-chip >> nth=0");
    await waitText(page, "#resultsTitle", /^juillet 2026 · 2 magasin\(s\) OK/);
    assert.equal(await page.getAttribute("#downloadBtn", "aria-disabled"), "false");
    await page.click("#monthTabs .month-chip >> nth=1");
    await waitText(page, "#resultsSubtitle", "Mois introuvable dans cette route.");
    assert.equal(await text(page, "#resultsTitle"), "août 2026");
    assert.equal(await text(page, "#resultRows"), "Aucun résultat disponible.");
    assert.equal(await page.getAttribute("#downloadBtn", "aria-disabled"), "true");
    assert.equal(await page.getAttribute("#downloadBtn", "href"), "#");
  });
});
