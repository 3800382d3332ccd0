// The catch-up panel of the valuation page: find the closed months whose stock value the cloud
// lacks, check them, launch the sparse route. A real engine against both simulators, seeded
// with five stores whose sales and stock rows leave two pairs to compute and one pair that
// Hiboutik does not know.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, openStockInHiboutik, startAll } from "./harness.mjs";
import { assertEnabled, bubble, clearBubbles, recordBubbles, text, waitText } from "./page-helpers.mjs";

const ROUTE_MS = Number(process.env.E2E_ROUTE_MS || 180000);
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const MARKUP = "<img src=x onerror=\"window.pwned=1\">";
const CLEARED = ["Analyse à actualiser.", "Aucun calcul tant que tu n’as pas validé une nouvelle analyse."];

// Store 2 opens on 10 February (its January does not count), 3 is a technical location, 4 is
// unknown to Hiboutik, 5 closed on 15 January (its February does not count).
const STORES = [
  { id: "1", name: "Lissombre", segment: "SUCCURSALES", state: "ouvert", opened: "2019-03-01", closed: "" },
  { id: "2", name: MARKUP, segment: "LICENCES", state: "ouvert", opened: "2024-02-10", closed: "" },
  { id: "3", name: "Tavrole Stock", segment: "TECHNIQUE", state: "ouvert", opened: "", closed: "" },
  { id: "4", name: "Korvelin", segment: "LICENCES", state: "ouvert", opened: "2020-01-01", closed: "" },
  { id: "5", name: "Brumefort", segment: "LICENCES", state: "fermé", opened: "2021-01-01", closed: "2024-01-15" },
];
const sale = (store, month, changes = {}) => ({
  store_id: store, month: `${month}-01`, ca_cents: 1250000, ttc_cents: 1500000, cost_cents: 700000, margin_cents: 550000,
  transactions: 120, products: 300, partial: false, source: "hiboutik", ...changes,
});
const SALES = [
  sale("1", "2024-01"), sale("1", "2024-02"), sale("2", "2024-01"), sale("2", "2024-02"), sale("3", "2024-02"),
  sale("4", "2024-03"), sale("5", "2024-02"),
  sale("1", "2024-03", { ca_cents: 0, ttc_cents: 0, cost_cents: 0, margin_cents: 0, transactions: 0, products: 0 }),
  sale("2", "2024-03", { partial: true }),
];
const STOCK = [{ store_id: "1", month: "2024-01-01", basis: "FIFO", amount_cents: 4321000, stock_option: "oui", source: "TDB" }];
// What the Stock form of Hiboutik offers; store 3's name carries markup as well.
const HIBOUTIK_STORES = [
  { value: "0", text: "Tous" }, { value: "1", text: "Lissombre" }, { value: "2", text: "Ostrel 1" },
  { value: "3", text: MARKUP }, { value: "5", text: "Brumefort" },
];

describe("catch-up panel driving a real engine", () => {
  let env;
  let page;

  before(async () => {
    env = await startAll({ cloud: true });
    page = env.page;
    page.on("pageerror", (error) => console.log(`page error: ${error.message}`));
    await env.cloud.seed("stores", STORES);
    await env.cloud.seed("sales", SALES);
    await env.cloud.seed("stock", STOCK);
    await env.simulator.options({ stores: HIBOUTIK_STORES });
    await recordBubbles(page);
    page.on("dialog", (dialog) => dialog.accept());
    await page.goto(env.engine.url);
    await waitText(page, "#statusLabel", "En attente de connexion");
  });

  after(async () => {
    await env?.close();
  });

  const api = async (action, body = {}) => {
    const response = await fetch(`${env.engine.url}${action}`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    const reply = await response.json();
    assert.ok(response.ok, `${action}: ${JSON.stringify(reply)}`);
    return reply;
  };
  const login = () => api("/api/commercial/login", { email: "editeur@demo.tolvenar.fr", password: "demo-editeur" });
  // Two state reads: the second one started after whatever the test just did.
  const stateRead = async () => {
    for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith("/api/state"));
  };
  const errorBubble = async (expected) => {
    const shown = await bubble(page, expected);
    assert.match(shown.kind, /toast-error/);
  };
  const listLines = () => page.$$eval("#catchList li", (items) => items.map((li) => li.textContent));
  const shownAnalysis = async () => [await text(page, "#catchSummary"), await text(page, "#catchDetail")];
  const month = (m) => `${["janvier", "février", "mars"][Number(m.slice(5)) - 1]} ${m.slice(0, 4)}`;

  // Analyses through the page over January to March 2024; returns what was sent and answered.
  const analyse = async () => {
    await page.fill("#catchFrom", "2024-01");
    await page.fill("#catchTo", "2024-03");
    await page.waitForFunction(() => !document.getElementById("catchAnalyze").disabled);
    const replied = page.waitForResponse((r) => r.url().endsWith("/api/catchup/preview"));
    await page.click("#catchAnalyze");
    const response = await replied;
    const reply = await response.json();
    assert.ok(response.ok(), JSON.stringify(reply));
    await page.waitForFunction(() => document.getElementById("catchMessage").textContent !== "Lecture du référentiel, des ventes et des stocks Supabase…");
    // The command ends once the page has read the state again: only then are the buttons settled.
    await page.waitForFunction(() => !document.body.classList.contains("acting"));
    return { sent: response.request().postDataJSON(), reply };
  };

  it("shows its rule and closed months, and offers no analysis without a connected editor and a Stock analysis", async () => {
    assert.equal(await text(page, "#rattrapage h2"), "Compléter l'historique manquant");
    assert.equal(await text(page, "#rattrapage .panel-head p"), "Uniquement les mois clôturés avec activité commerciale attestée et sans stock TDB ni FIFO.");
    assert.equal(await text(page, "#rattrapage .tag"), "1 worker sécurisé · séquentiel");
    assert.deepEqual(await page.$$eval("#rattrapage .hint", (h) => h.map((x) => x.textContent)), [
      "Connecte Supabase dans CA & marge, puis analyse Synthèses → Stock.", "Les résultats locaux vérifiés peuvent être réutilisés sans recalcul."]);
    assert.deepEqual(await page.$$eval("#catchScope option", (o) => o.map((x) => [x.value, x.textContent])),
      [["all", "Succursales + licences"], ["SUCCURSALES", "Succursales"], ["LICENCES", "Licences"]]);
    assert.deepEqual(await page.$$eval("#catchSelection option", (o) => o.map((x) => [x.value, x.textContent])),
      [["all", "Tous les magasins du périmètre"], ["custom", "Sélection personnalisée"]]);
    assert.equal(await text(page, "label:has(#catchReuse)"), "Réutiliser les FIFO vérifiés déjà présents sur ce PC");
    assert.equal(await page.isChecked("#catchReuse"), true);
    assert.equal(await text(page, "#catchNote"), "Analyse la page Stock pour choisir les paramètres.");
    assert.equal(await page.isVisible("#catchCustom"), false);

    // The last closed month is the one before the current month of Paris, whatever the browser's zone.
    const paris = new Intl.DateTimeFormat("en-CA", { timeZone: "Europe/Paris" }).format(new Date()).slice(0, 7);
    const [y, m] = paris.split("-").map(Number);
    const closed = m === 1 ? `${y - 1}-12` : `${y}-${String(m - 1).padStart(2, "0")}`;
    const months = () => page.$$eval("#catchFrom, #catchTo", (i) => i.map((x) => [x.value, x.min, x.max]));
    assert.deepEqual(await months(), [["2024-01", "2024-01", closed], [closed, "2024-01", closed]]);
    const context = await env.browser.newContext({ timezoneId: "America/New_York", locale: "fr-FR" });
    try {
      const other = await context.newPage();
      await other.clock.setFixedTime(new Date("2026-07-31T22:30:00Z"));  // already 1 August in Paris
      await other.goto(env.engine.url);
      assert.equal(await other.inputValue("#catchTo"), "2026-07");
    } finally {
      await context.close();
    }

    await assertEnabled(page, { catchAnalyze: false, catchLaunch: false });
    await login();
    await stateRead();
    await assertEnabled(page, { catchAnalyze: false, catchLaunch: false });

    await page.click("#connectBtn");
    await bubble(page, /Google Chrome/);
    await openStockInHiboutik(env.engine);
    await api("/api/commercial/logout");
    await page.click("#discoverBtn");
    await bubble(page, "4 magasins détectés, groupes disponibles.");
    // The reference setting is preselected.
    assert.equal(await page.$eval("#catchMethod", (s) => s.selectedOptions[0].textContent), "FIFO");
    assert.equal(await page.$eval("#catchHide", (s) => s.selectedOptions[0].textContent), "Oui");
    assert.equal(await text(page, "#catchNote"), "FIFO + Oui : publication dans Vestral.");
    await stateRead();
    await assertEnabled(page, { catchAnalyze: false, catchLaunch: false });

    await login();
    await page.waitForFunction(() => !document.getElementById("catchAnalyze").disabled);
    await assertEnabled(page, { catchLaunch: false });
  });

  it("shows the missing pairs as text, and names that carry markup stay text", async () => {
    const { sent, reply } = await analyse();
    assert.deepEqual(sent, { from: "2024-01", to: "2024-03", scope: "all", storeIds: null, method: "fifo", hide: "1", reuseLocal: true });
    assert.deepEqual([reply.total, reply.active, reply.covered, reply.reuse, reply.calculations], [3, 4, 1, 0, 2]);
    assert.deepEqual(reply.tasks.map((t) => `${t.id}|${t.month}`).sort(), ["1|2024-02", "2|2024-02"]);
    assert.deepEqual(reply.unavailable.map((t) => `${t.id}|${t.month}`), ["4|2024-03"]);

    assert.deepEqual(await shownAnalysis(), ["3 valorisation(s) manquante(s) · 2 calcul(s) FIFO nécessaires",
      "1 déjà en base · 0 récupérables sur ce PC · 0 conflit(s) local(aux) · 1 magasin/mois non disponible(s) dans Hiboutik · "
      + "Publication Supabase · Hors stock Oui"]);
    assert.equal(await text(page, "#catchMessage"), "Vérifie le total puis lance la route.");
    assert.equal(await text(page, "#catchFold summary"), "Voir les mois et magasins concernés");
    assert.deepEqual(await listLines(), [
      "février 2024 : 2 manquants, 2 calculs",
      ...reply.tasks.map((t) => `${month(t.month)} · ${t.name} · ID ${t.id}`),
      "À vérifier (absent de Hiboutik) · mars 2024 · Korvelin",
    ]);
    assert.ok((await listLines()).includes(`février 2024 · ${MARKUP} · ID 2`));

    await page.selectOption("#catchSelection", "custom");
    assert.ok((await page.$$eval("#catchStores .store-name", (n) => n.map((x) => x.textContent))).includes(MARKUP));
    await page.selectOption("#catchSelection", "all");
    assert.equal(await page.locator("main img").count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });

  it("asks for a new analysis after any change of its fields or a new Stock analysis", async () => {
    const changes = [
      ["the scope", () => page.selectOption("#catchScope", "SUCCURSALES"), () => page.selectOption("#catchScope", "all")],
      ["the last month", () => page.fill("#catchTo", "2024-02"), async () => {}],
      ["the reuse box", () => page.uncheck("#catchReuse"), () => page.check("#catchReuse")],
      ["the method", () => page.selectOption("#catchMethod", { label: "Prix d'achat moyen" }), () => page.selectOption("#catchMethod", "fifo")],
      ["a Stock analysis", async () => {
        await clearBubbles(page);
        await page.click("#discoverBtn");
        await bubble(page, "4 magasins détectés, groupes disponibles.");
      }, async () => {}],
    ];
    for (const [what, change, undo] of changes) {
      await analyse();
      await assertEnabled(page, { catchLaunch: true });
      await change();
      await page.waitForFunction(() => document.getElementById("catchLaunch").disabled);
      assert.deepEqual(await shownAnalysis(), CLEARED, what);
      assert.equal(await page.isVisible("#catchFold"), false, what);
      assert.equal(await text(page, "#catchMessage"), "", what);
      await stateRead();
      await assertEnabled(page, { catchLaunch: false, catchAnalyze: true });
      await undo();
    }
  });

  it("turns amber in local mode, sends no reuse, speaks of local mode and sends nothing when the confirmation is refused", async () => {
    await page.check("#catchReuse");
    await page.selectOption("#catchHide", { label: "Non" });
    assert.equal(await text(page, "#catchNote"), "Mode local uniquement : ces paramètres ne sont pas comparables au FIFO de référence. "
      + "CSV disponibles, aucune publication dans Vestral.");
    assert.match(await page.getAttribute("#catchNote", "class"), /notice-amber/);
    assert.equal(await page.isDisabled("#catchReuse"), true);

    // A new Stock analysis keeps a choice that is still offered.
    await page.click("#discoverBtn");
    await bubble(page, "4 magasins détectés, groupes disponibles.");
    assert.equal(await page.$eval("#catchHide", (s) => s.selectedOptions[0].textContent), "Non");

    const { sent, reply } = await analyse();
    assert.equal(sent.reuseLocal, false);
    assert.equal(sent.hide, "0");
    assert.equal(reply.options.localOnly, true);
    assert.match(await text(page, "#catchDetail"), / · CSV locaux uniquement · Hors stock Non$/);

    page.removeAllListeners("dialog");
    const asked = [];
    page.on("dialog", (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
    let starts = 0;
    const count = (r) => { if (r.url().endsWith("/api/catchup/start")) starts += 1; };
    page.on("request", count);
    try {
      await page.click("#catchLaunch");
      await page.waitForTimeout(500);
      assert.deepEqual(asked, [`Lancer ${reply.calculations} calcul(s) FIFO (hors stock Non) en mode local uniquement ?`]);
      assert.equal(starts, 0);
      // Nothing happened: the analysis is still there to launch.
      await assertEnabled(page, { catchLaunch: true });
    } finally {
      page.off("request", count);
      page.removeAllListeners("dialog");
      page.on("dialog", (dialog) => dialog.accept());
    }
    await page.selectOption("#catchHide", { label: "Oui" });
    assert.equal(await page.isDisabled("#catchReuse"), false);
  });

  it("drops an analysis whose reply comes after the scope changed", async () => {
    await env.cloud.fault({ path: "/rest/v1/zqt_vl_sales", kind: "delay", ms: 4000 });
    await page.fill("#catchFrom", "2024-01");
    await page.fill("#catchTo", "2024-03");
    await clearBubbles(page);
    const replied = page.waitForResponse((r) => r.url().endsWith("/api/catchup/preview"));
    await page.click("#catchAnalyze");
    assert.equal(await text(page, "#catchMessage"), "Lecture du référentiel, des ventes et des stocks Supabase…");
    // While the engine prepares, no route start is offered either.
    await page.waitForFunction(() => document.getElementById("startBtn").disabled);
    await page.selectOption("#catchScope", "LICENCES");
    assert.deepEqual(await shownAnalysis(), CLEARED);
    assert.ok((await replied).ok());
    await errorBubble("Paramètres modifiés : relance l’analyse.");
    assert.equal(await text(page, "#catchMessage"), "Paramètres modifiés : relance l’analyse.");
    assert.deepEqual(await shownAnalysis(), CLEARED);
    assert.equal(await page.isVisible("#catchFold"), false);
    await stateRead();
    await assertEnabled(page, { catchLaunch: false, catchAnalyze: true });
    await page.selectOption("#catchScope", "all");
  });

  it("analyses a custom selection of stores chosen by group, search and hand", async () => {
    await page.selectOption("#catchSelection", "custom");
    assert.equal(await page.isVisible("#catchCustom"), true);
    await page.click("#catchClear");
    assert.equal(await text(page, "#catchCount"), "0 sélectionné(s)");
    await assertEnabled(page, { catchAnalyze: false });

    const groups = await page.$$eval("#catchGroup option", (o) => o.map((x) => x.textContent));
    assert.equal(groups[0], "Choisir un groupe…");
    await page.selectOption("#catchGroup", { index: 1 });
    assert.equal(await text(page, "#catchCount"), "4 sélectionné(s)");
    assert.equal(await page.inputValue("#catchGroup"), "");
    await page.click("#catchClear");

    // By identifier as well as by name, accents and case aside.
    await page.fill("#catchSearch", "5");
    assert.deepEqual(await page.$$eval("#catchStores .store-name", (n) => n.map((x) => x.textContent)), ["Brumefort"]);
    await page.fill("#catchSearch", "ÓSTREL");
    await page.click("#catchSelectShown");
    await page.fill("#catchSearch", "zzz");
    assert.equal(await text(page, "#catchStores"), "Aucun magasin pour cette recherche.");
    await page.fill("#catchSearch", "");
    await page.locator('#catchStores input[value="5"]').check();
    assert.equal(await text(page, "#catchCount"), "2 sélectionné(s)");

    const { sent, reply } = await analyse();
    assert.deepEqual(sent.storeIds, ["2", "5"]);
    assert.deepEqual(reply.tasks.map((t) => t.id), ["2"]);
    assert.equal(await text(page, "#catchSummary"), "1 valorisation(s) manquante(s) · 1 calcul(s) FIFO nécessaires");
    await page.selectOption("#catchSelection", "all");
    assert.deepEqual(await shownAnalysis(), CLEARED);
  });

  it("lays the panel out at every width without sideways scrolling, with no serious accessibility fault", async () => {
    await analyse();
    await page.evaluate(() => { document.getElementById("catchFold").open = true; });
    for (const width of [1440, 1120, 800, 550]) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForTimeout(200);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `${width} px: the page scrolls sideways by ${overflow} px`);
      await page.locator("#rattrapage").screenshot({ path: path.join(ARTIFACTS(), `catchup-panel-${width}.png`) });
    }
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.addScriptTag({ path: AXE });
    const found = await page.evaluate(async () => {
      const result = await window.axe.run(document.getElementById("rattrapage"), { resultTypes: ["violations"] });
      return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
    });
    assert.deepEqual(found, []);
  });

  it("needs a new analysis after a launch the engine refused", async () => {
    const { reply } = await analyse();
    // A final month with activity appears in the cloud between the analysis and the start.
    await env.cloud.seed("sales", [...SALES, sale("5", "2024-01")]);
    try {
      await clearBubbles(page);
      const asked = page.waitForEvent("dialog");
      const started = page.waitForResponse((r) => r.url().endsWith("/api/catchup/start"));
      await page.click("#catchLaunch");
      assert.equal((await asked).message(), `Publier ${reply.reuse} résultat(s) local(aux) et lancer au maximum ${reply.calculations} calcul(s) FIFO ciblé(s) ?`);
      const response = await started;
      assert.deepEqual(response.request().postDataJSON(), { token: reply.token });
      assert.equal(response.status(), 400);
      const refusal = "Les données ont changé depuis l’analyse. Clique de nouveau Analyser les manquants.";
      await errorBubble(refusal);
      assert.equal(await text(page, "#catchMessage"), refusal);
      await stateRead();
      await assertEnabled(page, { catchLaunch: false, catchAnalyze: true });
    } finally {
      await env.cloud.seed("sales", SALES);
    }
  });

  it("launches the catch-up route, shows it in the execution panel, then finds nothing left to compute", async () => {
    const { reply } = await analyse();
    await clearBubbles(page);
    const started = page.waitForResponse((r) => r.url().endsWith("/api/catchup/start"));
    await page.click("#catchLaunch");
    const answer = await (await started).json();
    assert.equal(answer.started, true, JSON.stringify(answer));
    assert.equal(answer.message, "0 résultat(s) local(aux) mis en file · 2 calcul(s) ciblé(s) · FIFO / Oui.");
    assert.match((await bubble(page, answer.message)).kind, /toast-success/);
    assert.equal(await text(page, "#catchMessage"), answer.message);
    assert.equal(reply.calculations, 2);
    await assertEnabled(page, { catchLaunch: false });
    await page.waitForFunction(() => {
      const box = document.getElementById("execution").getBoundingClientRect();
      return box.top >= -1 && box.top < window.innerHeight / 2;
    });

    await waitText(page, "#overallCount", /^\d \/ 2 traitements$/);
    await waitText(page, "#historyList .history-entry", /^RATTRAPAGE · 1 workers/);
    assert.equal(await text(page, "#historyList .history-entry .history-name"), "RATTRAPAGE · all");
    await waitText(page, "#runPhase", "TERMINÉ", { timeout: ROUTE_MS });
    assert.equal(await text(page, "#overallCount"), "2 / 2 traitements");
    await waitText(page, "#resultsTitle", /^février 2024 · 2 magasin\(s\) OK · /);
    assert.deepEqual(await page.$$eval("#resultRows tr", (r) => r.map((x) => x.cells[4].textContent)), ["OK", "OK"]);
    assert.equal(await page.locator("main img").count(), 0);

    // Once the route's values are in the cloud, only the pair Hiboutik does not know is left.
    const published = async () => (await env.cloud.table("stock")).map((row) => `${row.store_id}|${String(row.month).slice(0, 7)}`).sort();
    for (let i = 0; i < 150 && (await published()).length < 3; i++) await page.waitForTimeout(200);
    assert.deepEqual(await published(), ["1|2024-01", "1|2024-02", "2|2024-02"]);
    await analyse();
    assert.equal(await text(page, "#catchSummary"), "1 valorisation(s) manquante(s) · 0 calcul(s) FIFO nécessaires");
    assert.deepEqual(await listLines(), ["À vérifier (absent de Hiboutik) · mars 2024 · Korvelin"]);
    await stateRead();
    await assertEnabled(page, { catchLaunch: false, catchAnalyze: true });
  });
});
