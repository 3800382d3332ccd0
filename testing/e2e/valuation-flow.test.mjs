// A night of work as the shop staff see it: open Hiboutik, analyse, choose the stores, plan and
// test, run a three-month route through a busy Hiboutik, stop, resume, read and download the
// results, and find the route again in the history. One real engine, the simulated Hiboutik.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, openAnnualInHiboutik, openStockInHiboutik, startAll } from "./harness.mjs";
import { assertEnabled, bubble, clearBubbles, plainSpaces, recordBubbles, text, waitText } from "./page-helpers.mjs";

const ROUTE_MS = Number(process.env.E2E_ROUTE_MS || 180000);
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

// The focused element as the user would find it again: its id, value or step, and how its ring shows.
const focused = (page) => page.evaluate(() => {
  const node = document.activeElement;
  const style = getComputedStyle(node);
  return {
    id: node.id, value: node.value ?? "", step: node.dataset?.step ?? null, checked: node.type === "checkbox" ? node.checked : null,
    ring: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2,
  };
});

describe("valuation page driving a real engine", () => {
  let env;
  let page;
  let monthlyTitle;

  before(async () => {
    env = await startAll({ cloud: true });
    page = env.page;
    page.on("pageerror", (error) => console.log(`page error: ${error.message}`));
    page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") console.log(`console ${m.type()}: ${m.text()}`); });
    await recordBubbles(page);
    await page.goto(env.engine.url);
    await waitText(page, "#statusLabel", "En attente de connexion");
  });

  after(async () => {
    await env?.close();
  });

  const storeBox = (name) => page.locator("#storesList label", { hasText: name }).locator("input");

  it("opens Hiboutik, then analyses the Stock page the user opened there", async () => {
    await page.click("#connectBtn");
    await bubble(page, /Google Chrome/);
    await waitText(page, "#connectionLabel", "Navigateur Hiboutik ouvert");
    await waitText(page, "#sideStatus", "Navigateur ouvert");
    assert.match(await page.getAttribute("#sideSignal", "class"), /tone-green/);

    await openStockInHiboutik(env.engine);
    await page.click("#discoverBtn");
    await bubble(page, "8 magasins détectés, groupes disponibles.");
    await waitText(page, "#connectionLabel", "8 magasins détectés");
    await waitText(page, "#statusLabel", "Prêt à travailler");
    assert.equal(await text(page, "#statusDetail"), "8 magasins synchronisés");
    // The first analysis applies the all-stores group.
    assert.equal(await page.$eval("#groupSelect", (s) => s.selectedOptions[0].textContent),
      "Tous les magasins détectés · groupes indisponibles · 8");
    assert.equal(await text(page, "#selectedCount"), "8 / 8");
    assert.deepEqual(await page.$$eval("#methodSelect option", (o) => o.map((x) => x.textContent)), ["FIFO", "Prix d'achat moyen"]);
    assert.equal(await page.$eval("#hideSelect", (s) => s.selectedOptions[0].textContent), "Oui");
    await assertEnabled(page, { manageGroupsBtn: true, startBtn: true, testBtn: true, stopBtn: false });
  });

  it("searches stores without regard to accents or case", async () => {
    await page.fill("#searchStores", "ÓSTREL");
    assert.deepEqual(await page.$$eval("#storesList .store-name", (n) => n.map((x) => x.textContent)), ["Ostrel 1", "Ostrel 2"]);
    assert.equal(await text(page, "#storeLabel"), "2 magasin(s) affiché(s) · 8 sélectionné(s)");
    await page.fill("#searchStores", "zzz");
    assert.equal(await text(page, "#storesList"), "Aucun magasin pour cette recherche.");
    await page.fill("#searchStores", "");
  });

  it("turns a group into a custom selection as soon as a store is ticked by hand", async () => {
    await page.click("#clearStores");
    assert.equal(await text(page, "#selectedCount"), "0 / 8");
    await assertEnabled(page, { startBtn: false, testBtn: false });
    await page.selectOption("#groupSelect", "global");
    assert.equal(await text(page, "#selectedCount"), "8 / 8");
    await storeBox("Korvelin").uncheck();
    assert.equal(await page.$eval("#groupSelect", (s) => s.selectedOptions[0].textContent), "SÉLECTION PERSONNALISÉE · 7");
    await page.click("#clearStores");
    // From the keyboard: the list is redrawn under the user's hands, the focus stays on the store.
    await storeBox("Lissombre").focus();
    await page.keyboard.press("Space");
    assert.deepEqual(await focused(page), { id: "", value: "1", step: null, checked: true, ring: true });
    await page.keyboard.press("Tab");
    await page.keyboard.press("Space");
    const next = await focused(page);
    assert.notEqual(next.value, "1");
    assert.deepEqual(next, { id: "", value: next.value, step: null, checked: true, ring: true });
    await page.keyboard.press("Space");
    assert.deepEqual(await focused(page), { ...next, checked: false });
    await storeBox("Ostrel 1").check();
    assert.equal(await page.$eval("#groupSelect", (s) => s.selectedOptions[0].textContent), "SÉLECTION PERSONNALISÉE · 2");
    assert.equal(await text(page, "#previewName"), "SÉLECTION PERSONNALISÉE");
  });

  it("edits groups in a dialog that shows the engine's refusal and stays open", async () => {
    await page.click("#manageGroupsBtn");
    await page.waitForSelector("#groupModal[open]");
    // A custom selection opens as a new group with its stores ticked.
    assert.equal(await text(page, "#groupEditorList .group-item.active"), "+ Nouveau groupe");
    assert.equal(await text(page, "#groupCount"), "2 sélectionné(s)");
    await assertEnabled(page, { groupSave: true, groupDelete: false });

    await clearBubbles(page);
    await page.click("#groupSave");
    assert.match((await bubble(page, "Donne un nom à ce groupe.")).kind, /toast-error/);
    await page.fill("#groupName", "Nuit Ostrel");
    await page.click("#groupSave");
    const refusal = await bubble(page, /Magasins & groupes/);
    assert.match(refusal.kind, /toast-error/);
    assert.ok(await page.isVisible("#groupModal"));
    // The bubble shows above the modal dialog, not under its backdrop.
    assert.ok(await page.evaluate(() => {
      const bubbleBox = document.getElementById("toast").getBoundingClientRect();
      const hit = document.elementFromPoint(bubbleBox.left + bubbleBox.width / 2, bubbleBox.top + bubbleBox.height / 2);
      return document.getElementById("toast").contains(hit);
    }));

    // The all-stores group is read-only.
    await page.click("#groupEditorList .group-item >> nth=1");
    assert.equal(await text(page, "#groupCount"), "8 sélectionné(s)");
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById("groupName").disabled, document.getElementById("groupSave").disabled,
      document.getElementById("groupDelete").disabled,
      [...document.querySelectorAll("#groupStores input")].every((box) => box.disabled),
    ]), [true, true, true, true]);

    await page.keyboard.press("Escape");
    await page.waitForSelector("#groupModal", { state: "hidden" });
    // Nothing changed in the page's own choice.
    assert.equal(await page.$eval("#groupSelect", (s) => s.selectedOptions[0].textContent), "SÉLECTION PERSONNALISÉE · 2");
  });

  it("offers no start or test for a range of more than 36 months or running backwards", async () => {
    for (const [from, to] of [["2024-01", "2027-01"], ["2026-09", "2026-07"]]) {
      await page.fill("#fromMonth", from);
      await page.fill("#toMonth", to);
      await assertEnabled(page, { startBtn: false, testBtn: false });
      assert.equal(await text(page, "#previewTasks"), "—", `${from} → ${to}`);
    }
    await page.fill("#fromMonth", "2024-01");
    await page.fill("#toMonth", "2026-12");
    assert.equal(await text(page, "#previewTasks"), "72 calculs");

    await page.fill("#fromMonth", "2026-07");
    await page.fill("#toMonth", "2026-09");
    assert.equal(await text(page, "#previewDescription"), "3 mois · juillet 2026 → septembre 2026");
    assert.equal(await text(page, "#previewTasks"), "6 calculs");
    await assertEnabled(page, { startBtn: true, testBtn: true });
  });

  it("tests one store with the plan of the form", async () => {
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/test"));
    await page.click("#testBtn");
    const body = (await sent).postDataJSON();
    assert.deepEqual(body, {
      kind: "monthly", groupId: "custom", groupName: "SÉLECTION PERSONNALISÉE", storeIds: ["1", "2"], workers: 1,
      method: "fifo", hide: "1", date: "2026-07-31", fromMonth: "2026-07", toMonth: "2026-09",
    });
    const shown = await bubble(page, /^Test : Lissombre · .+\s€ · \d+ produits$/, { timeout: 60000 });
    assert.match(shown.kind, /toast-success/);
    await waitText(page, "#testStatus", /^✓ Lissombre: .+\s€ · \d+ produits$/);
    assert.match(await text(page, "#testClock"), /^\d\d:\d\d:\d\d$/);
  });

  it("shows the busy banner while Hiboutik refuses, and stops on request", async () => {
    await env.simulator.options({ lock: "inAnswer" });
    await clearBubbles(page);
    await page.click("#startBtn");
    await bubble(page, "Route démarrée : 3 mois, 1 workers.");
    await page.waitForSelector("#busyBanner:not([hidden])", { timeout: 60000 });
    assert.match(await text(page, "#busyBanner"), /^HIBOUTIK OCCUPÉ — ROUTE EN PAUSE/);
    assert.equal(await text(page, "#busyMessage"), "Lissombre · juillet 2026 · Une autre valorisation Hiboutik est en cours. "
      + "Le magasin sera réessayé sans perdre les résultats précédents.");
    assert.match(await text(page, "#busyCountdown"), /^Nouvel essai dans \d+ s · 1 refus Hiboutik · arrêt manuel toujours possible$/);
    // The countdown changes every second: outside the live region, or a screen reader reads it every second.
    assert.equal(await page.$eval("#busyCountdown", (n) => Boolean(n.closest("[aria-live], [role=status], [role=alert], [role=log]"))), false);
    assert.equal(await page.$eval("#busyMessage", (n) => Boolean(n.closest("[role=status]"))), true);
    await waitText(page, "#runPhase", "EN ATTENTE HIBOUTIK");
    assert.match(await page.getAttribute("#runPhase", "class"), /tone-amber/);
    await waitText(page, "#statusLabel", "Hiboutik occupé · attente automatique");
    assert.equal(await text(page, "#sideStatus"), "En pause automatique");
    assert.equal(await text(page, "#liveWorkers .worker-caption"), "Hiboutik occupé · pause automatique");
    await assertEnabled(page, { stopBtn: true, startBtn: false, testBtn: false, discoverBtn: false, connectBtn: false, resumeBtn: false });

    await page.click("#stopBtn");
    await bubble(page, "Arrêt demandé. Les résultats validés restent enregistrés.");
    await waitText(page, "#runPhase", "INTERROMPU", { timeout: 30000 });
    await page.waitForSelector("#busyBanner", { state: "hidden" });
    assert.match(await text(page, "#routeNotice"), /^⚠ Route interrompue — .+ Les magasins terminés restent sauvegardés\. Ouvre Synthèses > Stock, clique Analyser puis Reprendre\.$/);
    await assertEnabled(page, { resumeBtn: true, stopBtn: false, startBtn: true });
  });

  it("resumes the route once Hiboutik is free and finishes it", async () => {
    await env.simulator.options({ lock: "none" });
    await page.click("#resumeBtn");
    await bubble(page, "Route reprise : seuls les magasins encore en attente sont recalculés.");
    await waitText(page, "#runPhase", "TERMINÉ", { timeout: ROUTE_MS });
    assert.equal(await page.isVisible("#routeNotice"), false);
    await waitText(page, "#overallPct", "100 %");
    assert.equal(await text(page, "#overallCount"), "6 / 6 traitements");
    assert.equal(await text(page, "#statDone"), "6 / 6");
    assert.equal(await text(page, "#statDoneSub"), "3 période(s) · 1 workers");
    assert.equal(await text(page, "#statSuccess"), "6");
    assert.equal(await text(page, "#statErrors"), "0");
    assert.match(await text(page, "#runMessage"), /^Route terminée : 6 OK/);

    // The figure is the active month's total (the last month once done), not the route's.
    await waitText(page, "#resultsTitle", /^septembre 2026 · 2 magasin\(s\) OK · /);
    monthlyTitle = await text(page, "#resultsTitle");
    assert.equal(await text(page, "#statValue"), monthlyTitle.split(" · ")[2]);
    const chips = await page.$$eval("#monthTabs .month-chip", (c) => c.map((x) => x.innerText.replace(/\n+/g, " | ")));
    assert.deepEqual(chips.map((c) => c.toLowerCase()), [
      "juillet 2026 | 2 / 2 magasins | ✓ terminé", "août 2026 | 2 / 2 magasins | ✓ terminé", "septembre 2026 | 2 / 2 magasins | ✓ terminé",
    ]);
  });

  it("shows a month picked among the chips and keeps it across state reads", async () => {
    // Chosen from the keyboard, the chip keeps the focus once the chips are redrawn.
    await page.focus("#monthTabs .month-chip >> nth=0");
    await page.keyboard.press("Enter");
    await waitText(page, "#resultsTitle", /^juillet 2026/);
    assert.deepEqual(await focused(page), { id: "", value: "", step: "1", checked: null, ring: true });
    await waitText(page, "#resultsTitle", /^juillet 2026 · 2 magasin\(s\) OK · \d[\d\s\u202f]*,\d\d\s€$/);
    assert.equal(await text(page, "#resultsSubtitle"), "Date de stock 31/07/2026 · 0 erreur(s) · 2/2 terminés");
    const rows = await page.$$eval("#resultRows tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.replace(/\n/g, " "))));
    assert.equal(rows.length, 2);
    for (const [row, store] of [[rows[0], "Lissombre 1"], [rows[1], "Ostrel 1 2"]]) {
      assert.equal(row[0], store);
      assert.equal(row[1], "31/07/2026");
      assert.match(row[2], /^\d+$/);
      assert.match(plainSpaces(row[3]), /^[\d ]+,\d\d €$/);
      assert.equal(row[4], "OK");
      assert.equal(row[5], "W1");
      assert.match(row[6], /^\d\d:\d\d:\d\d$/);
    }
    await page.waitForTimeout(3500);  // two state reads
    assert.match(await text(page, "#resultsTitle"), /^juillet 2026/);

    await page.evaluate(() => document.activeElement?.blur());  // no focus ring in the screenshots
    for (const width of [1440, 550]) {
      await page.setViewportSize({ width, height: 900 });
      await page.evaluate(() => window.scrollTo({ top: 0, behavior: "instant" }));
      await page.waitForTimeout(400);
      await page.screenshot({ path: path.join(ARTIFACTS(), `valuation-page-${width}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  it("has no serious accessibility fault once a route is shown", async () => {
    await page.addScriptTag({ path: AXE });
    const found = await page.evaluate(async () => {
      const result = await window.axe.run(document, { resultTypes: ["violations"] });
      return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
    });
    assert.deepEqual(found, []);
  });

  it("downloads the shown month's CSV", async () => {
    const download = page.waitForEvent("download");
    await page.click("#downloadBtn");
    const file = await download;
    assert.equal(file.suggestedFilename(), "ROUTE_2026-07_2026-07-31_SELECTION_PERSONNALISEE.csv");
    const content = readFileSync(await file.path(), "utf8");
    assert.ok(content.startsWith("\ufeff\"magasin_id\";\"magasin\";\"mois\""), content.slice(0, 60));
    const lines = content.split("\r\n").filter(Boolean);
    assert.equal(lines.length, 3);
    assert.match(lines[1], /^"1";"Lissombre";"2026-07";"2026-07-31";"FIFO";"Oui";"\d+,\d\d";"\d+";"[^"]+";"OK";"1";/);
  });

  it("drops a month's results that arrive after the user moved on", async () => {
    await page.route(/\/api\/route\?.*step=1(&|$)/, async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 1500));
      await route.continue();
    });
    await page.click("#monthTabs .month-chip >> nth=0");
    await page.click("#monthTabs .month-chip >> nth=1");
    await waitText(page, "#resultsTitle", /^août 2026/);
    await page.waitForTimeout(2500);  // the slow July reply has come and gone
    assert.match(await text(page, "#resultsTitle"), /^août 2026/);
    assert.equal(await text(page, "#resultsSubtitle"), "Date de stock 31/08/2026 · 0 erreur(s) · 2/2 terminés");
    await page.unrouteAll();
  });

  it("finds an older route in the history and shows it while another one is current", async () => {
    await page.click("#modeSingle");
    await page.fill("#valuationDate", "2026-10-15");
    await page.click("#clearStores");
    await storeBox("Brumefort").check();
    assert.equal(await text(page, "#previewDescription"), "Valorisation au 15/10/2026");
    await page.click("#startBtn");
    await bubble(page, "Route démarrée : 1 mois, 1 workers.");
    await waitText(page, "#runPhase", "TERMINÉ", { timeout: ROUTE_MS });
    await waitText(page, "#resultsTitle", /^octobre 2026 · 1 magasin\(s\) OK/);

    // The history follows the end of the current route by itself.
    await waitText(page, "#historyList .history-entry", /^DATE · 1 workers\s*TERMINÉ/);
    await page.click("#refreshHistoryBtn");
    const entries = await page.$$eval("#historyList .history-entry", (e) => e.map((x) => [...x.children].map((c) => c.innerText.replace(/\n/g, " "))));
    assert.deepEqual(entries[0], ["DATE · 1 workers TERMINÉ", "SÉLECTION PERSONNALISÉE", "octobre 2026 · 1/1 traités"]);
    assert.deepEqual(entries[1], ["ROUTE · 1 workers TERMINÉ", "SÉLECTION PERSONNALISÉE", "juillet 2026 → septembre 2026 · 6/6 traités"]);

    await page.click("#historyList .history-entry >> nth=1");
    await bubble(page, "Historique chargé : SÉLECTION PERSONNALISÉE");
    await waitText(page, "#resultsTitle", monthlyTitle);
    await page.waitForTimeout(3500);  // state reads do not bring the current route back
    assert.equal(await page.locator("#monthTabs .month-chip").count(), 3);
    assert.equal(await text(page, "#resultsTitle"), monthlyTitle);
    assert.equal(await text(page, "#statDone"), "1 / 1");  // the figures stay those of the current route
  });

  it("copies the diagnostic to the clipboard", async () => {
    await page.click("#diagnosticBtn");
    await bubble(page, "Diagnostic copié (aucun cookie ou mot de passe).");
    const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
    assert.equal(copied.workspace, path.join(env.engine.folder, "workspace"));
    assert.equal(copied.stores, 8);
  });

  it("offers no route start while a commercial collection is active", async () => {
    // A real collection, driven over the API as the portal would, slowed down by Hiboutik.
    const commercial = async (action, body = {}) => {
      const response = await fetch(`${env.engine.url}/api/commercial/${action}`, {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
      });
      const reply = await response.json();
      assert.ok(response.ok, `${action}: ${JSON.stringify(reply)}`);
      return reply;
    };
    const collecting = async () => (await (await fetch(`${env.engine.url}/api/commercial/state`)).json()).active;
    await commercial("login", { email: "editeur@demo.tolvenar.fr", password: "demo-editeur" });
    await openAnnualInHiboutik(env.engine);
    await commercial("detect");
    await commercial("map", { mapping: { 2: "12" } });
    await env.simulator.options({ annual: { loadingMs: 6000 } });
    await commercial("start", { ids: ["2"], years: ["2024", "2025"] });
    assert.equal(await collecting(), true);
    await page.click("#modeMonthly");
    await page.waitForTimeout(3000);
    await assertEnabled(page, { startBtn: false, testBtn: false, discoverBtn: true });

    await commercial("stop");
    for (let i = 0; i < 100 && await collecting(); i++) await page.waitForTimeout(200);
    assert.equal(await collecting(), false);
    await page.waitForTimeout(3000);
    await assertEnabled(page, { startBtn: true, testBtn: true });
  });
});
