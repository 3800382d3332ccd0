// The "CA & marge" page as an editor uses it: log in to the cloud, open Hiboutik on its annual
// report, analyse it, check and save the associations, test one report, run and stop a
// collection, publish the old FIFO results. A real engine, both simulators, real Chromium.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, PORTAL_ORIGIN, openAnnualInHiboutik, startAll } from "./harness.mjs";
import { assertEnabled, bubble, clearBubbles, plainSpaces, recordBubbles, text, waitText } from "./page-helpers.mjs";

const IDS = [
  "email", "password", "logout", "cloud", "open", "detect", "source",
  "search", "segment", "save", "maprows",
  "scope", "selectall", "clear", "choices", "years", "count", "test", "preview", "confirm", "start", "resume", "stop",
  "phase", "progressText", "progress", "note", "results",
  "fifo", "fifoResult", "message",
];
const WORK = ["login", "logout", "open", "detect", "save", "test", "start", "resume", "fifo"];
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const MARKUP = "<img src=x onerror=\"window.pwned=1\">";
const THIS_YEAR = new Date().getUTCFullYear();
const YEARS = Array.from({ length: THIS_YEAR - 2023 }, (_, i) => String(2024 + i));
// The associations this suite saves: store identifier → point-of-sale value in Hiboutik.
const LINKS = { 2: "12", 3: "13", 5: "21", 6: "22" };

describe("commercial page driving a real engine", () => {
  let env;
  let page;

  before(async () => {
    env = await startAll({ cloud: true });
    page = env.page;
    page.on("pageerror", (error) => console.log(`page error: ${error.message}`));
    // A store and a point of sale whose names carry markup: both must be shown as text.
    const stores = await env.cloud.table("stores");
    await env.cloud.seed("stores", [...stores, { id: "8", name: MARKUP, segment: "A_CLASSER", state: "ouvert", opened: "", closed: "" }]);
    const annual = (await env.simulator.options({})).annual;
    await env.simulator.options({ annual: { stores: [...annual.stores, { value: "41", text: MARKUP }] } });
    await recordBubbles(page, "message");
    page.on("dialog", (dialog) => dialog.accept());
    await page.goto(`${env.engine.url}/commercial.html`);
  });

  after(async () => {
    await env?.close();
  });

  const errorBubble = async (expected) => {
    const shown = await bubble(page, expected);
    assert.match(shown.kind, /toast-error/);
  };
  const row = (id) => page.locator(`#maprows tr[data-store="${id}"]`);
  const choiceBox = (id) => page.locator(`#choices input[value="${id}"]`);
  // Saves through the page and checks what it sent and said.
  const saveAll = async () => {
    await clearBubbles(page);
    const replied = page.waitForResponse((r) => r.url().endsWith("/api/commercial/map"));
    await page.click("#save");
    const response = await replied;
    const sent = JSON.parse(response.request().postData()).mapping;
    assert.deepEqual(sent, Object.fromEntries(["1", "2", "3", "4", "5", "6", "7", "8", "9"].map((id) => [id, LINKS[id] ?? ""])));
    const reply = await response.json();
    assert.ok(response.ok(), JSON.stringify(reply));
    await bubble(page, `${reply.count} associations enregistrées.`);
  };
  const choiceIds = () => page.$$eval("#choices input", (boxes) => boxes.map((b) => [b.value, b.checked]));

  it("shows every element, text and first status of an idle page", async () => {
    const missing = await page.evaluate((ids) => ids.filter((id) => !document.getElementById(id)), IDS);
    assert.deepEqual(missing, []);
    assert.equal(await text(page, ".brand-text small"), "COLLECTE COMMERCIALE / 3.3.5");
    const nav = await page.$$eval(".sidebar nav a", (links) => links.map((a) => [a.textContent.trim(), a.getAttribute("href")]));
    assert.deepEqual(nav, [["← Valorisation FIFO", "/"], ["◎ Rattrapage intelligent", "/#rattrapage"],
      ["01 · Connexions", "#connexions"], ["02 · Correspondances", "#correspondances"],
      ["03 · Route commerciale", "#route"], ["04 · Synchroniser les FIFO", "#synchronisation"]]);
    for (const [, href] of nav.slice(2)) assert.ok(await page.$(href), `anchor ${href} leads nowhere`);
    assert.equal(await text(page, "h1"), "CA & marge");
    assert.equal(await text(page, ".footer"), "Ambrelot 3.3.5 · Accès sécurisé · Aucun mouvement de stock");
    assert.deepEqual(await page.$$eval("#maprows th", (c) => c.map((x) => x.textContent)), ["Stock / magasin", "Groupe", "Point de vente Hiboutik"]);
    assert.deepEqual(await page.$$eval("#results th", (c) => c.map((x) => x.textContent)), ["Magasin", "Année", "Statut", "Résultat"]);
    assert.deepEqual(await page.$$eval("#segment option", (o) => o.map((x) => [x.value, x.textContent])), [["", "Tous les magasins"],
      ["SUCCURSALES", "SUCCURSALES"], ["LICENCES", "LICENCES"], ["TECHNIQUE", "TECHNIQUE"], ["A_CLASSER", "A_CLASSER"]]);
    assert.equal(await page.getAttribute("#search", "placeholder"), "Rechercher un magasin…");
    assert.equal(await text(page, "label:has(#confirm)"), "J’ai comparé le test avec Hiboutik.");
    assert.equal(await page.$eval("#email", (i) => i.required && i.type), "email");
    assert.equal(await page.$eval("#password", (i) => i.required && i.type), "password");
    assert.equal(await text(page, "#cloud"), "Non connecté");
    assert.equal(await text(page, "#source"), "Page non analysée");
    await waitText(page, "#phase", "Prêt");
    assert.equal(await text(page, "#progressText"), "0 / 0 rapports traités");
    await assertEnabled(page, { login: true, detect: true, start: true, fifo: true, stop: false });
  });

  it("links to the portal of the deployment, in a new tab without access to this one", async () => {
    await page.waitForFunction(() => document.getElementById("vestral").hasAttribute("href"));
    const link = await page.$eval("#vestral", (a) => [a.textContent, a.getAttribute("href"), a.target, a.rel]);
    assert.deepEqual(link, ["Ouvrir Vestral ↗", `${PORTAL_ORIGIN}/analytics.html`, "_blank", "noopener noreferrer"]);
  });

  it("refuses a wrong password in a red bubble, empties the field, then logs the editor in and out", async () => {
    await page.fill("#email", "editeur@demo.tolvenar.fr");
    await page.fill("#password", "pas-le-bon");
    await page.click("#login");
    const refused = await bubble(page, /./);
    assert.match(refused.kind, /toast-error/);
    assert.notEqual(refused.text, "Connexion Supabase réussie.");
    assert.equal(await page.inputValue("#password"), "");
    assert.equal(await text(page, "#cloud"), "Non connecté");

    await clearBubbles(page);
    await page.fill("#password", "demo-editeur");
    await page.click("#login");
    await bubble(page, "Connexion Supabase réussie.");
    assert.equal(await page.inputValue("#password"), "");
    await waitText(page, "#cloud", "Connecté · editeur@demo.tolvenar.fr");

    await page.click("#logout");
    await waitText(page, "#cloud", "Non connecté");
    await page.fill("#password", "demo-editeur");
    await page.click("#login");
    await waitText(page, "#cloud", "Connecté · editeur@demo.tolvenar.fr");
  });

  it("opens Hiboutik, then analyses the annual page the user opened there", async () => {
    await clearBubbles(page);
    await page.click("#open");
    await bubble(page, "Ouvre Synthèses > Annuelle dans Hiboutik.");
    await openAnnualInHiboutik(env.engine);

    const replied = page.waitForResponse((r) => r.url().endsWith("/api/commercial/detect"));
    await page.click("#detect");
    const detection = await (await replied).json();
    // Seven usable points of sale ("Tous" is not one), the directory's nine stores.
    await waitText(page, "#source", "7 points de vente · 9 stocks en base. Vérifie les associations proposées.");
    const scopes = await page.$$eval("#scope option", (o) => o.map((x) => [x.value, x.textContent]));
    assert.deepEqual(scopes.slice(0, 3), [["all", "GLOBAL · magasins associés"], ["SUCCURSALES", "SUCCURSALES · référentiel"],
      ["LICENCES", "LICENCES · référentiel"]]);
    assert.ok(scopes.some(([value, label]) => value === "group:g-ouest" && label === "Réseau Ouest · groupe local"), JSON.stringify(scopes));
    assert.ok(!scopes.some(([value]) => value === "group:global"));
    assert.deepEqual(await page.$$eval("#years input", (b) => b.map((x) => [x.value, x.checked])), YEARS.map((y) => [y, true]));

    // Each row starts from the kept association, else the proposal, else none.
    const shown = await page.$$eval("#maprows tbody tr", (rows) => rows.map((r) => [r.dataset.store, r.cells[0].textContent, r.querySelector("select").value]));
    assert.deepEqual(shown, detection.stores.map((s) => [String(s.id), `${s.name} · ${s.id}`, s.saved?.value ?? s.suggestion ?? ""]));
    const offered = await row(2).locator("option").allTextContents();
    assert.deepEqual(offered, ["Non associé", ...detection.options.map((o) => o.text)]);
  });

  it("shows the names and labels that hold markup as plain text", async () => {
    assert.equal(await row(8).locator("td").first().textContent(), `${MARKUP} · 8`);
    assert.ok((await row(8).locator("option").allTextContents()).includes(MARKUP));
    assert.equal(await page.locator("main img").count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });

  it("filters the associations by name or identifier and by segment", async () => {
    await page.fill("#search", "OSTREL");
    assert.deepEqual(await page.$$eval("#maprows tbody tr", (r) => r.map((x) => x.dataset.store)), ["2", "3"]);
    await page.fill("#search", "");
    await page.selectOption("#segment", "LICENCES");
    assert.deepEqual(await page.$$eval("#maprows tbody tr td:nth-child(2)", (c) => [...new Set(c.map((x) => x.textContent))]), ["LICENCES"]);
    await page.selectOption("#segment", "");
  });

  it("saves the associations, then offers only the mapped stores for the route", async () => {
    for (const id of ["1", "2", "3", "4", "5", "6", "7", "8", "9"]) await row(id).locator("select").selectOption(LINKS[id] ?? "");
    await saveAll();
    const central = await env.cloud.table("ca_mappings");
    assert.deepEqual(Object.fromEntries(central.map((m) => [m.store_id, m.sale_value])), LINKS);

    assert.deepEqual(await choiceIds(), [["2", false], ["3", false], ["5", false], ["6", false]]);
    await page.selectOption("#scope", "LICENCES");
    await page.click("#selectall");
    assert.deepEqual(await choiceIds(), [["2", false], ["3", true], ["5", true], ["6", false]]);
    await page.selectOption("#scope", "group:g-ouest");
    await page.click("#selectall");
    assert.deepEqual(await choiceIds(), [["2", true], ["3", true], ["5", true], ["6", true]]);
    await page.click("#clear");
    await page.selectOption("#scope", "group:g-ouest");
    await page.click("#selectall");
    assert.deepEqual(await choiceIds(), [["2", true], ["3", false], ["5", false], ["6", true]]);
    await page.click("#clear");
    await choiceBox("6").check();
    await choiceBox("2").check();
    assert.equal(await text(page, "#count"), `2 magasins × ${YEARS.length} année(s) = ${2 * YEARS.length} rapports au maximum.`);
    await page.locator(`#years input[value="${YEARS[0]}"]`).uncheck();
    assert.equal(await text(page, "#count"), `2 magasins × ${YEARS.length - 1} année(s) = ${2 * (YEARS.length - 1)} rapports au maximum.`);
    await page.locator(`#years input[value="${YEARS[0]}"]`).check();
  });

  it("refuses to start before the test is confirmed", async () => {
    await clearBubbles(page);
    await page.uncheck("#confirm");
    await page.click("#start");
    await errorBubble("Confirme le test avant de lancer.");
  });

  it("asks to save again after an association changed, and drops a store set back to none", async () => {
    await row(6).locator("select").selectOption("31");
    assert.deepEqual(await choiceIds(), [["2", true], ["3", false], ["5", false], ["6", false]]);
    await clearBubbles(page);
    await page.click("#test");
    await errorBubble("Enregistre d’abord les associations.");
    await clearBubbles(page);
    await page.check("#confirm");
    await page.click("#start");
    await errorBubble("Enregistre d’abord les associations.");

    await row(6).locator("select").selectOption("");
    assert.deepEqual(await choiceIds(), [["2", true], ["3", false], ["5", false]]);
    assert.equal(await text(page, "#count"), `1 magasins × ${YEARS.length} année(s) = ${YEARS.length} rapports au maximum.`);

    await row(6).locator("select").selectOption(LINKS[6]);
    await saveAll();
    await page.click("#clear");
    await clearBubbles(page);
    await page.click("#test");
    await errorBubble("Choisis un magasin et une année.");
  });

  it("tests the first chosen store on the first ticked year and unticks the confirmation", async () => {
    await choiceBox("6").check();
    await choiceBox("2").check();
    await page.check("#confirm");
    const replied = page.waitForResponse((r) => r.url().endsWith("/api/commercial/test"));
    await page.click("#test");
    assert.equal(await page.isChecked("#confirm"), false);
    const response = await replied;
    assert.deepEqual(JSON.parse(response.request().postData()), { id: "6", year: YEARS[0] });
    const report = await response.json();
    assert.ok(response.ok(), JSON.stringify(report));
    await page.waitForFunction(() => !document.getElementById("preview").textContent.includes("Test en cours"));
    const lines = await page.$$eval("#preview div", (d) => d.map((x) => x.textContent));
    assert.equal(lines[0], `QZL | Vendelune · ${YEARS[0]}`);
    const cents = (field) => report.rows.reduce((t, r) => t + r[field], 0);
    const euros = (c) => plainSpaces(new Intl.NumberFormat("fr-FR", { style: "currency", currency: "EUR" }).format(c / 100));
    assert.equal(plainSpaces(lines[1]), `12 mois · CA HT ${euros(cents("ca_cents"))} · marge ${euros(cents("margin_cents"))}`);
  });

  it("adds the revenue of the test's rows in the French money format, and shows a refused test", async () => {
    // The simulator's months are far larger than these; the reply is the engine's shape with chosen figures.
    const rows = [12345, 655].map((ca, i) => ({ store_id: "6", month: `2024-0${i + 1}`, ca_cents: ca, ttc_cents: ca, cost_cents: 0,
      margin_cents: ca - 100, transactions: 1, products: 1, partial: false, source: "hiboutik" }));
    await page.route("**/api/commercial/test", (route) => route.fulfill({ json: { rows, skipped: ["Ligne rouge : mars"],
      missing: ["2024-03", "2024-04"], noTable: false, id: "6", year: "2024", saleName: "QZL | Vendelune", stockName: "Vendelune" } }));
    try {
      await page.click("#test");
      await page.waitForFunction(() => document.querySelectorAll("#preview div").length === 4);
      const lines = await page.$$eval("#preview div", (d) => d.map((x) => x.textContent));
      assert.deepEqual(lines.map(plainSpaces), ["QZL | Vendelune · 2024", "2 mois · CA HT 130,00 € · marge 128,00 €",
        "Ligne rouge : mars", "Hors activité présumée : 2024-03, 2024-04"]);
    } finally {
      await page.unroute("**/api/commercial/test");
    }
    await page.route("**/api/commercial/test", (route) => route.fulfill({ status: 400, json: { error: "Aucun mois exploitable." } }));
    try {
      await clearBubbles(page);
      await page.click("#test");
      await errorBubble("Aucun mois exploitable.");
      assert.equal(await text(page, "#preview"), "Test impossible : Aucun mois exploitable.");
    } finally {
      await page.unroute("**/api/commercial/test");
    }
  });

  it("offers only Arrêter while a collection runs, and leaves the route to resume after a stop", async () => {
    await env.simulator.options({ annual: { loadingMs: 4000 } });
    await page.check("#confirm");
    await clearBubbles(page);
    await page.click("#start");
    await bubble(page, "Collecte annuelle lancée.");
    await waitText(page, "#phase", "En cours");
    await assertEnabled(page, { ...Object.fromEntries(WORK.map((id) => [id, false])), stop: true });
    const results = await page.$$eval("#results tbody tr", (r) => r.map((x) => [x.cells[0].textContent, x.cells[1].textContent]));
    assert.deepEqual(results, YEARS.flatMap((y) => [["Vendelune Stock | QZL", y], ["Ostrel 1 Stock | QRN", y]]));
    assert.match(await text(page, "#progressText"), new RegExp(`^\\d+ / ${2 * YEARS.length} rapports traités`));

    await page.click("#stop");
    await bubble(page, "Arrêt demandé.");
    await waitText(page, "#phase", "À reprendre", { timeout: 60000 });
    await waitText(page, "#note", "Collecte suspendue. Les résultats restent sauvegardés.");
    await assertEnabled(page, { ...Object.fromEntries(WORK.map((id) => [id, true])), stop: false });
    await env.simulator.options({ annual: { loadingMs: 0 } });
  });

  it("resumes the last route to its end and counts what is left to check", async () => {
    await clearBubbles(page);
    const replied = page.waitForResponse((r) => r.url().endsWith("/api/commercial/start"));
    await page.click("#resume");
    assert.deepEqual(JSON.parse((await replied).request().postData()), { resume: true });
    await bubble(page, "Collecte annuelle lancée.");
    await waitText(page, "#phase", /^(Terminé|À vérifier)$/, { timeout: 180000 });
    const state = await page.evaluate(() => fetch("/api/commercial/state").then((r) => r.json()));
    const review = state.plan.items.filter((i) => i.status === "review").length;
    const absent = state.plan.items.filter((i) => i.status === "absent").length;
    let progress = `${state.plan.items.length} / ${state.plan.items.length} rapports traités`;
    if (review) progress += ` · ${review} à vérifier`;
    if (absent) progress += ` · ${absent} sans données`;
    assert.equal(await text(page, "#progressText"), progress);
    assert.equal(await page.$eval("#progress", (bar) => [bar.value, bar.max].join("/")), `${state.plan.items.length}/${state.plan.items.length}`);
    const statuses = await page.$$eval("#results tbody tr", (r) => r.map((x) => x.cells[2].textContent));
    assert.deepEqual(statuses, state.plan.items.map((i) => ({ done: "OK", review: "À vérifier", absent: "Sans données" })[i.status]));
    const published = new Set((await env.cloud.table("sales")).map((row) => String(row.store_id)));
    assert.deepEqual([...published].sort(), ["2", "6"]);
  });

  it("publishes the old FIFO results after a confirmation and counts lists by their length", async () => {
    const replied = page.waitForResponse((r) => r.url().endsWith("/api/commercial/fifo"));
    await page.click("#fifo");
    const reply = await (await replied).json();
    const count = (v) => (Array.isArray(v) ? v.length : v);
    await waitText(page, "#fifoResult", new RegExp(`^${count(reply.inserted)} nouvelles lignes · ${count(reply.unchanged)} identiques · `
      + `${count(reply.conflicts)} conflits · ${count(reply.unknown)} magasins inconnus\\.`));

    await page.route("**/api/commercial/fifo", (route) => route.fulfill({ json: { inserted: 3, unchanged: ["a"], conflicts: ["2 · 2024-01", "5 · 2024-02"], unknown: ["42"] } }));
    try {
      await page.click("#fifo");
      await waitText(page, "#fifoResult", "3 nouvelles lignes · 1 identiques · 2 conflits · 1 magasins inconnus. Conflits : 2 · 2024-01, 5 · 2024-02 IDs inconnus : 42");
    } finally {
      await page.unroute("**/api/commercial/fifo");
    }
  });

  it("sends nothing when a confirmation is refused", async () => {
    page.removeAllListeners("dialog");
    page.on("dialog", (dialog) => dialog.dismiss());
    let sent = 0;
    const count = (r) => { if (/\/api\/commercial\/(fifo|map)$/.test(r.url())) sent += 1; };
    page.on("request", count);
    try {
      await page.click("#fifo");
      await page.click("#save");
      await page.waitForTimeout(300);
      assert.equal(sent, 0);
    } finally {
      page.off("request", count);
      page.removeAllListeners("dialog");
      page.on("dialog", (dialog) => dialog.accept());
    }
  });

  it("has no serious accessibility finding with the tables filled", async () => {
    await page.addScriptTag({ path: AXE });
    const found = await page.evaluate(async () => {
      const result = await window.axe.run(document, { resultTypes: ["violations"] });
      return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
    });
    assert.deepEqual(found, []);
  });

  it("lays out at 1440 px and, at 550 px, turns the sidebar into a top bar and stacks the panels", async () => {
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(ARTIFACTS(), "commercial-1440.png"), fullPage: true });
    const wide = await page.$$eval("#connexions .subpanel", (p) => p.map((x) => x.getBoundingClientRect().top));
    assert.equal(wide[0], wide[1]);

    await page.setViewportSize({ width: 550, height: 900 });
    await page.evaluate(() => window.scrollTo(0, 0));
    const [side, width] = await page.$eval(".sidebar", (s) => [s.getBoundingClientRect().toJSON(), document.documentElement.clientWidth]);
    assert.ok(side.width === width && side.height < 300, JSON.stringify(side));
    const [first, second] = await page.$$eval("#connexions .subpanel", (p) => p.map((x) => x.getBoundingClientRect().toJSON()));
    assert.ok(second.top >= first.bottom, "the two panels of section 01 should stack");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow} px`);
    await page.screenshot({ path: path.join(ARTIFACTS(), "commercial-550.png"), fullPage: true });
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  it("refuses to save over a central association that another PC changed since the analysis", async () => {
    await env.cloud.setMapping("5", { value: "31", text: "Licence Tavrole" });
    await row(5).locator("select").selectOption("");
    await clearBubbles(page);
    await page.click("#save");
    await errorBubble("La correspondance du magasin 5 a changé dans le référentiel réseau. Réanalyse la page Annuelle avant de modifier.");
    const central = await env.cloud.table("ca_mappings");
    assert.equal(central.find((m) => String(m.store_id) === "5")?.sale_value, "31");
    await clearBubbles(page);
    await page.click("#start");
    await errorBubble("Enregistre d’abord les associations.");
  });

  it("shows a failed status read in the note until the engine answers again", async () => {
    await page.route("**/api/commercial/state", (route) => route.abort());
    try {
      await waitText(page, "#note", "Serveur local indisponible.");
    } finally {
      await page.unroute("**/api/commercial/state");
    }
    await waitText(page, "#note", /^Collecte terminée · /);
  });

  it("gives up a status read left unanswered after 15 s and reads again, one read at a time", async () => {
    let asked = 0;
    await page.route("**/api/commercial/state", () => { asked += 1; });  // never answered
    try {
      await waitText(page, "#note", "Le serveur local n’a pas répondu dans les 15 s.", { timeout: 25000 });
      assert.equal(asked, 1);
    } finally {
      await page.unroute("**/api/commercial/state");
    }
    await waitText(page, "#note", /^Collecte terminée · /);
  });

  it("forgets the analysis and the associations shown at logout", async () => {
    await page.click("#logout");
    await waitText(page, "#cloud", "Non connecté");
    assert.equal(await page.locator("#maprows tbody tr").count(), 0);
    assert.equal(await page.locator("#choices input").count(), 0);
    assert.equal(await text(page, "#count"), "0 magasins × 0 année(s) = 0 rapports au maximum.");
  });
});
