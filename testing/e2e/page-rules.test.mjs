// The valuation page before any Hiboutik work: its elements, its formatting rules, its first
// state, and how it rides out an engine that goes away and comes back.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { startAll } from "./harness.mjs";
import { assertEnabled, plainSpaces, recordBubbles, text, waitText } from "./page-helpers.mjs";

const IDS = [
  "sideStatus", "sideSignal", "statusLabel", "statusDetail",
  "statValue", "statDone", "statDoneSub", "statSuccess", "statErrors",
  "connectBtn", "discoverBtn", "connectionLabel", "connectionHelp", "groupSelect", "searchStores", "selectVisible",
  "clearStores", "selectedCount", "storeLabel", "storesList", "manageGroupsBtn",
  "modeMonthly", "modeSingle", "fromMonth", "toMonth", "valuationDate", "methodSelect", "hideSelect", "workerOptions",
  "previewName", "previewDescription", "previewTasks", "startBtn", "testBtn", "routeNotice", "testStatus", "testClock",
  "rattrapage", "catchFrom", "catchTo", "catchScope", "catchSelection", "catchGroup", "catchSearch", "catchMethod", "catchHide",
  "catchReuse", "catchAnalyze", "catchLaunch", "catchNote", "catchSummary", "catchDetail", "catchList", "catchMessage",
  "runPhase", "runMessage", "resumeBtn", "retryBtn", "stopBtn", "busyBanner", "busyMessage", "busyCountdown",
  "overallPct", "overallCount", "elapsedTime", "overallBar", "currentMonth", "globalEta", "liveWorkers", "activityLine",
  "openExportsBtn", "monthTabs", "resultsTitle", "resultsSubtitle", "downloadBtn", "resultRows",
  "refreshHistoryBtn", "historyList", "diagnosticBtn", "groupModal", "toast",
];

describe("valuation page without Hiboutik", () => {
  let env;
  let page;

  before(async () => {
    env = await startAll();
    page = env.page;
    await recordBubbles(page);
    await page.goto(env.engine.url);
    await waitText(page, "#statusLabel", "En attente de connexion");
  });

  after(async () => {
    await env?.close();
  });

  it("has every element, anchor and label the script and the user rely on", async () => {
    const missing = await page.evaluate((ids) => ids.filter((id) => !document.getElementById(id)), IDS);
    assert.deepEqual(missing, []);
    const nav = await page.$$eval(".sidebar nav a", (links) => links.map((a) => [a.textContent.trim(), a.getAttribute("href")]));
    assert.deepEqual(nav.map(([label]) => label), ["Vue d’ensemble", "Magasins & groupes", "Planificateur FIFO",
      "Rattrapage intelligent", "Résultats & exports", "Historique", "CA & marge · Cloud"]);
    for (const [, href] of nav.slice(0, 6)) assert.ok(await page.$(href), `anchor ${href} leads nowhere`);
    assert.equal(nav[3][1], "#rattrapage");
    assert.equal(nav[6][1], "/commercial.html");
    assert.equal(await page.getAttribute("#searchStores", "placeholder"), "Ex. Ostrel, Lissombre…");
    const workers = await page.$$eval("#workerOptions button", (buttons) => buttons.map((b) => [b.textContent, b.disabled, b.title]));
    assert.deepEqual(workers, [["1", false, ""], ["2", true, "Hiboutik bloque les calculs simultanés"],
      ["3", true, "Hiboutik bloque les calculs simultanés"], ["4", true, "Hiboutik bloque les calculs simultanés"]]);
    const headers = await page.$$eval("table.results th", (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(headers, ["MAGASIN", "DATE", "PRODUITS", "STOCK HT", "STATUT", "WORKER", "DURÉE", "OBSERVATION"]);
    assert.match(await text(page, "#rattrapage"), /Connecte Supabase dans CA & marge, puis analyse Synthèses → Stock\./);
  });

  // Modules that import each other in a circle run only by luck of their evaluation order.
  it("serves modules that import each other without a circle, from both pages", async () => {
    const circles = await page.evaluate(async (pages) => {
      const entries = [];
      for (const name of pages) {
        const html = new DOMParser().parseFromString(await (await fetch(name)).text(), "text/html");
        for (const script of html.querySelectorAll('script[type="module"]')) entries.push(script.getAttribute("src"));
      }
      const imports = new Map();
      const pending = [...entries];
      while (pending.length) {
        const name = pending.pop();
        if (imports.has(name)) continue;
        const source = await (await fetch(`/${name}`)).text();
        const named = [...source.matchAll(/^\s*(?:import|export)\b[^;]*?["']\.\/([\w.-]+)["']/gm)].map((m) => m[1]);
        imports.set(name, named);
        pending.push(...named);
      }
      const found = [];
      const done = new Set();
      const walk = (name, path) => {
        if (path.includes(name)) {
          found.push([...path.slice(path.indexOf(name)), name].join(" → "));
          return;
        }
        if (done.has(name)) return;
        for (const next of imports.get(name)) walk(next, [...path, name]);
        done.add(name);
      };
      for (const name of entries) walk(name, []);
      return { entries, modules: imports.size, found };
    }, ["/index.html", "/commercial.html"]);
    assert.deepEqual(circles.entries, ["app.js", "commercial.js"]);
    assert.ok(circles.modules > 10, `${circles.modules} modules read`);
    assert.deepEqual(circles.found, []);
  });

  it("formats money, dates, months, durations and searches by the page's rules", async () => {
    const cases = [
      ["money", 1234.5, "1 234,50 €"],
      ["money", -12.5, "-12,50 €"],
      ["money", 0, "0,00 €"],
      ["money", null, "—"],
      ["money", "12", "—"],
      ["money", Number.POSITIVE_INFINITY, "—"],
      ["date", "2026-07-31", "31/07/2026"],
      ["date", "31 juillet", "31 juillet"],
      ["date", null, "—"],
      ["month", "2026-07", "juillet 2026"],
      ["month", "2026-12", "décembre 2026"],
      ["month", "2026-13", "2026-13"],
      ["month", undefined, "—"],
      ["duration", 0, "00:00:00"],
      ["duration", 3723999, "01:02:03"],
      ["duration", -5000, "00:00:00"],
      ["duration", 360000000, "100:00:00"],
      ["duration", "12", "—"],
      ["duration", Number.NaN, "—"],
      ["fold", "Épinal Cœur ÎLE", "epinal cœur ile"],
    ];
    const results = await page.evaluate((list) => list.map(([kind, value]) => window.tolvenarFormat[kind](value)), cases);
    assert.deepEqual(results.map(plainSpaces), cases.map(([, , expected]) => expected));
  });

  it("starts on a monthly route of the current month, with nothing to launch yet", async () => {
    const today = new Intl.DateTimeFormat("en-CA", { timeZone: "Europe/Paris" }).format(new Date());
    assert.equal(await page.inputValue("#fromMonth"), today.slice(0, 7));
    assert.equal(await page.inputValue("#toMonth"), today.slice(0, 7));
    assert.equal(await page.inputValue("#valuationDate"), today);
    assert.equal(await page.getAttribute("#modeMonthly", "aria-pressed"), "true");
    assert.equal(await page.isVisible("#valuationDate"), false);
    assert.equal(await text(page, "#storesList"), "Analyse d’abord les magasins Hiboutik.");
    assert.equal(await text(page, "#previewName"), "Aucun magasin sélectionné");
    assert.equal(await text(page, "#previewTasks"), "—");
    assert.equal(await text(page, "#runPhase"), "INACTIF");
    assert.equal(await text(page, "#statDone"), "0 / 0");
    assert.equal(await text(page, "#statDoneSub"), "En attente d’une route");
    assert.equal(await text(page, "#monthTabs"), "Lance une route pour afficher les périodes.");
    assert.equal(await text(page, "#resultRows"), "Aucun résultat disponible.");
    assert.equal(await text(page, "#historyList"), "Aucune route enregistrée.");
    assert.equal(await text(page, "#sideStatus"), "Hors connexion");
    assert.equal(await text(page, "#connectionLabel"), "Session non détectée");
    await assertEnabled(page, {
      connectBtn: true, discoverBtn: true, manageGroupsBtn: false, stopBtn: false,
      startBtn: false, testBtn: false, resumeBtn: false, retryBtn: false,
    });

    await page.click("#modeSingle");
    assert.equal(await page.isVisible("#valuationDate"), true);
    assert.equal(await page.isVisible("#fromMonth"), false);
    assert.match(await text(page, "#previewDescription"), /^Valorisation au \d\d\/\d\d\/\d{4}$/);
    await page.click("#modeMonthly");
    assert.match(await text(page, "#previewDescription"), /^1 mois · /);
  });

  it("takes its default month and date in Paris, whatever the browser's time zone", async () => {
    const cases = [
      // New York is still on July 31 when Paris is on August 1.
      ["America/New_York", "2026-07-31T22:30:00Z", "2026-08-01"],
      // Kiritimati is already on September 1 while Paris is on August 31.
      ["Pacific/Kiritimati", "2026-08-31T11:00:00Z", "2026-08-31"],
      // UTC is still on December 31 after midnight in Paris.
      ["UTC", "2026-12-31T23:30:00Z", "2027-01-01"],
    ];
    for (const [timezoneId, instant, expected] of cases) {
      const context = await env.browser.newContext({ timezoneId, locale: "fr-FR" });
      try {
        const other = await context.newPage();
        await other.clock.setFixedTime(new Date(instant));
        await other.goto(env.engine.url);
        assert.deepEqual([await other.inputValue("#fromMonth"), await other.inputValue("#toMonth"), await other.inputValue("#valuationDate")],
          [expected.slice(0, 7), expected.slice(0, 7), expected], `${timezoneId} at ${instant}`);
      } finally {
        await context.close();
      }
    }
  });

  it("is refused inside a frame of another site", async () => {
    const engineUrl = env.engine.url;
    const other = createServer((request, response) => {
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      response.end(`<!doctype html><title>Autre site</title><iframe name="victim" src="${engineUrl}/" width="900" height="600"></iframe>`);
    });
    await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
    const framing = await env.context.newPage();
    try {
      const refused = framing.waitForEvent("console", { predicate: (m) => /frame-ancestors|X-Frame-Options/.test(m.text()), timeout: 10000 })
        .then(() => true, () => false);
      await framing.goto(`http://127.0.0.1:${other.address().port}/`);
      assert.ok(await refused, "the browser did not report the refusal");
      const frame = framing.frame({ name: "victim" });
      assert.equal(await frame.$("#startBtn"), null, "the page loaded inside the frame");
    } finally {
      await framing.close();
      await new Promise((resolve) => other.close(resolve));
    }
  });

  it("shows the state as unknown while the engine is away, and recovers when it returns", async () => {
    await env.engine.stop();
    await waitText(page, "#statusLabel", "Serveur local indisponible");
    assert.equal(await text(page, "#statusDetail"), "État du moteur inconnu");
    assert.equal(await text(page, "#sideStatus"), "État inconnu");
    assert.equal(await text(page, "#runPhase"), "ÉTAT INCONNU");

    await env.engine.start();
    await waitText(page, "#statusLabel", "En attente de connexion");
    assert.equal(await text(page, "#sideStatus"), "Hors connexion");
    assert.equal(await text(page, "#runPhase"), "INACTIF");
  });
});
