// The « Route automatique » panel: the monthly schedule set in the page, the route it launches
// by itself at the engine's clock, and what the panel says of it afterwards. The engine's
// scheduler clock starts on 1 February 2027 at 01:58:30 in Paris, so that a schedule for 02:00
// fires 90 s after the start.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, openStockInHiboutik, startAll } from "./harness.mjs";
import { assertEnabled, bubble, clearBubbles, plainSpaces, recordBubbles, text, waitText } from "./page-helpers.mjs";

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const ROUTE_MS = Number(process.env.E2E_ROUTE_MS || 180000);

describe("automatic route panel driving a real engine", () => {
  let env;
  let page;

  before(async () => {
    env = await startAll({ engineEnv: { TOLVENAR_SCHEDULE_CLOCK: "2027-02-01T00:58:30.000Z" } });
    page = env.page;
    page.on("pageerror", (error) => console.log(`page error: ${error.message}`));
    await recordBubbles(page);
    await page.goto(env.engine.url);
    await waitText(page, "#statusLabel", "En attente de connexion");
  });

  after(async () => {
    await env?.close();
  });

  it("shows a schedule switched off, then offers the analysis's groups and options", async () => {
    await waitText(page, "#schedTag", "DÉSACTIVÉE");
    assert.equal(await text(page, "#schedNext"), "Route automatique désactivée.");
    assert.equal(await text(page, "#schedLast"), "Aucune pour l’instant.");
    assert.equal(await page.$$eval("#schedDay option", (o) => o.length), 28);

    await page.click("#connectBtn");
    await bubble(page, /Google Chrome/);
    await openStockInHiboutik(env.engine);
    await page.click("#discoverBtn");
    await bubble(page, /magasins détectés/);
    assert.equal(await page.$eval("#schedGroup", (s) => s.selectedOptions[0].textContent),
      "Tous les magasins détectés · groupes indisponibles · 8");
    assert.deepEqual(await page.$$eval("#schedMethod option", (o) => o.map((x) => x.textContent)), ["FIFO", "Prix d'achat moyen"]);
  });

  it("saves the schedule and says when it runs next, in Paris time", async () => {
    await clearBubbles(page);
    await page.check("#schedEnabled");
    await page.fill("#schedTime", "2h");
    await page.click("#schedSave");
    assert.match((await bubble(page, "Heure invalide : indique l’heure au format HH:MM (heure de Paris).")).kind, /toast-error/);
    await clearBubbles(page);
    await page.check("#schedEnabled");
    await page.selectOption("#schedDay", "1");
    await page.fill("#schedTime", "02:00");
    await page.selectOption("#schedMethod", { label: "FIFO" });
    await page.click("#schedSave");
    await bubble(page, "Route automatique enregistrée.");
    await waitText(page, "#schedTag", "ACTIVÉE");
    assert.equal(plainSpaces(await text(page, "#schedNext")), "Le 1 février 2027 à 02:00");
    // The form keeps what was saved after the next reads.
    await page.waitForTimeout(2000);
    assert.equal(await page.$eval("#schedEnabled", (c) => c.checked), true);
    assert.equal(await page.$eval("#schedTime", (t) => t.value), "02:00");
  });

  it("launches the end of January by itself at 02:00 and shows the route's end", async () => {
    // Eight quick stores: the route may be over before a state read shows it running.
    await waitText(page, "#runPhase", "TERMINÉ", { timeout: 150000 + ROUTE_MS });
    await page.waitForFunction(() => document.getElementById("schedDone").textContent.trim() === "janvier 2027",
      null, { timeout: 30000 });
    assert.equal(plainSpaces(await text(page, "#schedLast")),
      "1 février 2027 à 02:00 : Route automatique de fin janvier 2027 lancée : Tous les magasins détectés · groupes indisponibles, 8 magasins.");
    assert.equal(plainSpaces(await text(page, "#schedNext")), "Le 1 mars 2027 à 02:00");
  });

  it("refuses to launch the same month again", async () => {
    await clearBubbles(page);
    await assertEnabled(page, { schedRunNow: true, schedSave: true });
    await page.click("#schedRunNow");
    const refusal = await bubble(page, /a déjà été lancée par la route automatique/);
    assert.match(refusal.kind, /toast-error/);
  });

  it("lays the panel out at every width without sideways scrolling, with no serious accessibility fault", async () => {
    for (const width of [1440, 1120, 800, 550, 390]) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForTimeout(200);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      const wide = await page.evaluate(() => [...document.querySelectorAll("body *")]
        .filter((n) => n.getBoundingClientRect().right > document.documentElement.clientWidth + 1)
        .slice(0, 8).map((n) => `${n.tagName}#${n.id}.${n.className} ${Math.round(n.getBoundingClientRect().right)}`));
      assert.ok(overflow <= 0, `${width} px: the page scrolls sideways by ${overflow} px: ${wide.join(" | ")}`);
      await page.locator("#automatique").screenshot({ path: path.join(ARTIFACTS(), `schedule-panel-${width}.png`) });
    }
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.addScriptTag({ path: AXE });
    const found = await page.evaluate(async () => {
      const result = await window.axe.run(document.getElementById("automatique"), { resultTypes: ["violations"] });
      return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
    });
    assert.deepEqual(found, []);
  });
});
