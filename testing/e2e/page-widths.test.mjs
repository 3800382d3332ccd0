// Both pages on a phone (390 × 844, where the sidebar becomes a bar stuck to the top) and on a
// wide screen: menu links, whole store names, the tables that scroll sideways, the message
// bubble, and the catch-up's how-to. A real engine against both simulators.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { openAnnualInHiboutik, openStockInHiboutik, startAll } from "./harness.mjs";
import { bubble, clearBubbles, recordBubbles, waitText } from "./page-helpers.mjs";

const SIZES = [[390, 844], [1440, 900]];
const HINT = "Connecte Supabase dans CA & marge, puis analyse Synthèses → Stock.";
const SIDE_HINT = "↔ Fais défiler le tableau sur le côté pour voir toutes ses colonnes.";

// Where the user would look: a few points of the element, each of which must be the element
// itself (or inside it), not the bar, the bubble or anything else laid over it. Runs in the page.
function coveredPoints(selector) {
  const node = document.querySelector(selector);
  const box = node.getBoundingClientRect();
  const inset = Math.min(4, box.height / 3);
  const points = [
    ["top left", box.left + inset, box.top + inset],
    ["centre", box.left + box.width / 2, box.top + box.height / 2],
    ["bottom right", box.right - inset, box.bottom - inset],
  ];
  return points
    .filter(([, x, y]) => y >= 0 && y < window.innerHeight && x >= 0 && x < window.innerWidth)
    .map(([where, x, y]) => [where, document.elementFromPoint(x, y)])
    .filter(([, hit]) => !hit || !node.contains(hit))
    .map(([where, hit]) => `${selector} ${where} under ${hit ? (hit.id || hit.className || hit.tagName) : "nothing"}`);
}

// Installed in the page as window.coveredPoints, so that one evaluation can scroll and check.
const covered = async (page, selector) => {
  if (!(await page.evaluate(() => typeof window.coveredPoints === "function"))) {
    await page.evaluate(`window.coveredPoints = ${coveredPoints.toString()}`);
  }
  return page.evaluate((sel) => window.coveredPoints(sel), selector);
};

// Smooth scrolling: the position is read once it has stopped moving for a few tenths of a second.
async function settled(page) {
  let last = null;
  for (let still = 0; still < 5;) {
    await page.waitForTimeout(80);
    const now = await page.evaluate(() => window.scrollY);
    still = now === last ? still + 1 : 0;
    last = now;
  }
}

describe("pages at phone and wide-screen widths", () => {
  let env;
  let page;

  before(async () => {
    env = await startAll({ cloud: true });
    page = env.page;
    page.on("pageerror", (error) => console.log(`page error: ${error.message}`));
    page.on("dialog", (dialog) => dialog.accept());
    await recordBubbles(page);
    await api("/api/commercial/login", { email: "editeur@demo.tolvenar.fr", password: "demo-editeur" });
    await api("/api/connect");
    await openStockInHiboutik(env.engine);
    await page.goto(env.engine.url);
    await waitText(page, "#statusLabel", /^(En attente de connexion|Navigateur ouvert)$/);
  });

  after(async () => {
    await env?.close();
  });

  async function api(action, body = {}) {
    const response = await fetch(`${env.engine.url}${action}`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    const reply = await response.json();
    assert.ok(response.ok, `${action}: ${JSON.stringify(reply)}`);
    return reply;
  }
  const hintShown = () => page.isVisible("#catchHint");
  const waitHint = (shown) => page.waitForFunction((want) => !document.getElementById("catchHint").hidden === want, shown);
  const analyse = async () => {
    await clearBubbles(page);
    await page.click("#discoverBtn");
    await bubble(page, /magasins détectés, groupes disponibles\.$/);
  };

  it("shows the catch-up's how-to until Supabase is connected and the Stock page analysed", async () => {
    // Connected, not analysed yet.
    await page.waitForFunction(() => document.getElementById("catchAnalyze").disabled);
    assert.equal(await hintShown(), true);
    assert.equal((await page.textContent("#catchHint")).trim(), HINT);
    await analyse();
    await waitHint(false);
    assert.match(await page.textContent("#rattrapage"), new RegExp(HINT.replace(/[.→&]/g, "\\$&")));
    await api("/api/commercial/logout");
    await waitHint(true);
    await api("/api/commercial/login", { email: "editeur@demo.tolvenar.fr", password: "demo-editeur" });
    await waitHint(false);
  });

  for (const [width, height] of SIZES) {
    describe(`at ${width} × ${height}`, () => {
      before(async () => {
        await page.setViewportSize({ width, height });
        await page.goto(env.engine.url);
        await waitText(page, "#statusLabel", /^(Prêt à travailler|Navigateur ouvert)$/);
      });

      it("brings a section's heading out from under the top bar when a menu link is followed", async () => {
        const anchors = await page.$$eval(".sidebar nav a[href^='#']", (links) => links.map((a) => a.getAttribute("href")));
        assert.deepEqual(anchors, ["#vue", "#magasins", "#planificateur", "#rattrapage", "#resultats", "#historique"]);
        const failures = [];
        for (const anchor of ["#rattrapage", "#resultats", "#magasins", "#vue", "#historique", "#planificateur"]) {
          await page.click(`.sidebar nav a[href='${anchor}']`);
          await page.waitForFunction((hash) => location.hash === hash, anchor);
          await settled(page);
          failures.push(...await covered(page, `${anchor} :is(h1, h2)`));
        }
        await page.goto(`${env.engine.url}/commercial.html`);
        for (const anchor of ["#route", "#correspondances", "#synchronisation", "#connexions"]) {
          await page.click(`.sidebar nav a[href='${anchor}']`);
          await page.waitForFunction((hash) => location.hash === hash, anchor);
          await settled(page);
          failures.push(...await covered(page, `${anchor} h2`));
        }
        // From the commercial page to the catch-up panel of the other page.
        await page.click(".sidebar nav a[href='/#rattrapage']");
        await page.waitForSelector("#catchTitle");
        await settled(page);
        failures.push(...await covered(page, "#catchTitle"));
        assert.deepEqual(failures, []);
      });

      it("shows whole store names, and the analysis bubble leaves the store selectors uncovered", async () => {
        await analyse();
        const names = await page.$$eval("#storesList .store", (labels) => labels.map((label) => {
          const name = label.querySelector(".store-name");
          return [name.textContent, name.scrollWidth <= name.clientWidth && name.scrollHeight <= name.clientHeight, label.title];
        }));
        assert.ok(names.some(([name]) => name === "Boutique en ligne - site marchand"), JSON.stringify(names));
        for (const [name, whole, title] of names) {
          assert.ok(whole, `${name} is cut`);
          assert.ok(title.startsWith(`${name} · ID `), title);
        }
        // While the bubble shows, each selector of stores is brought to the top, the middle and
        // the bottom of the screen: no part of it may be under the bar or the bubble.
        await covered(page, "#storesList");
        const seen = await page.evaluate(() => {
          const failures = [];
          for (const id of ["storesList", "groupSelect", "searchStores", "catchSelection", "catchScope"]) {
            for (const block of ["start", "center", "end"]) {
              document.getElementById(id).scrollIntoView({ block, behavior: "instant" });
              failures.push(...window.coveredPoints(`#${id}`).map((f) => `${block}: ${f}`));
            }
          }
          return { failures, bubbleShown: !document.getElementById("toast").hidden };
        });
        assert.deepEqual(seen, { failures: [], bubbleShown: true });
      });

      it("shows the results table's sideways scrolling only when it has hidden columns", async () => {
        const table = await page.$eval("#resultats .table-wrap", (wrap) => {
          wrap.scrollIntoView({ block: "center", behavior: "instant" });
          return { hidden: wrap.scrollWidth > wrap.clientWidth, cue: wrap.classList.contains("more-right") };
        });
        assert.deepEqual(table, { hidden: width < 800, cue: width < 800 });
        assert.equal(await page.isVisible("#resultats .scroll-hint"), width < 800);
        assert.equal((await page.textContent("#resultats .scroll-hint")).trim(), SIDE_HINT);
      });
    });
  }

  describe("commercial page", () => {
    before(async () => {
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.goto(`${env.engine.url}/commercial.html`);
      await openAnnualInHiboutik(env.engine);
      await page.click("#detect");
      await waitText(page, "#source", /points de vente · \d+ stocks en base\./);
      // Long names on both sides: "Ostrel 1 Stock | QRN" ↔ "QRN | Ostrel 1", and the online shop.
      for (const [store, sale] of [["2", "12"], ["3", "13"], ["9", "22"]]) {
        await page.locator(`#maprows tr[data-store="${store}"] select`).selectOption(sale);
      }
    });

    for (const [width, height] of SIZES) {
      it(`at ${width} × ${height}, shows the whole names of the stores and points of sale to choose from`, async () => {
        await page.setViewportSize({ width, height });
        const choices = await page.$$eval("#choices .choice", (labels) => labels.map((label) => {
          const parts = [...label.querySelectorAll("span, small")];
          return [parts.map((p) => p.textContent), parts.every((p) => p.scrollWidth <= p.clientWidth && p.scrollHeight <= p.clientHeight), label.title];
        }));
        const shown = choices.map(([texts]) => texts);
        for (const pair of [["Ostrel 1 Stock | QRN", "QRN | Ostrel 1"], ["Ostrel 2 Stock | QRN", "QRN | Ostrel 2"],
          ["Boutique en ligne - site marchand", "QZL | Vendelune"]]) {
          assert.ok(shown.some((texts) => texts.join("|") === pair.join("|")), `${pair} not among ${JSON.stringify(shown)}`);
        }
        for (const [texts, whole, title] of choices) {
          assert.ok(whole, `${texts} is cut`);
          assert.equal(title, texts.filter(Boolean).join(" · "));
        }
      });

      it(`at ${width} × ${height}, says when the links table scrolls sideways and which side has more`, async () => {
        await page.setViewportSize({ width, height });
        const wrap = page.locator("#correspondances .table-wrap");
        await wrap.scrollIntoViewIfNeeded();
        const cue = () => wrap.evaluate((node) => [node.scrollWidth > node.clientWidth,
          node.classList.contains("more-left"), node.classList.contains("more-right")]);
        if (width < 800) {
          assert.deepEqual(await cue(), [true, false, true]);
          assert.equal(await page.isVisible("#correspondances .scroll-hint"), true);
          assert.equal((await page.textContent("#correspondances .scroll-hint")).trim(), SIDE_HINT);
          await wrap.evaluate((node) => { node.scrollLeft = node.scrollWidth; });
          await page.waitForFunction(() => document.querySelector("#correspondances .table-wrap").classList.contains("more-left"));
          assert.deepEqual(await cue(), [true, true, false]);
          await wrap.evaluate((node) => { node.scrollLeft = 0; });
          await page.waitForFunction(() => !document.querySelector("#correspondances .table-wrap").classList.contains("more-left"));
        } else {
          assert.deepEqual(await cue(), [false, false, false]);
          assert.equal(await page.isVisible("#correspondances .scroll-hint"), false);
        }
      });
    }

    it("puts the bubble over the top bar of a phone, where it hides none of the page's controls", async () => {
      await page.setViewportSize({ width: 390, height: 844 });
      await recordBubbles(page, "message");
      await page.reload();
      await page.locator("#choices").scrollIntoViewIfNeeded();
      await page.click("#save");
      await bubble(page, /Analyse Hiboutik\./);
      const place = await page.evaluate(() => {
        const bar = document.querySelector(".sidebar").getBoundingClientRect();
        const box = document.getElementById("message").getBoundingClientRect();
        return { inBar: box.top >= 0 && box.bottom <= bar.bottom };
      });
      assert.deepEqual(place, { inBar: true });
      // An error bubble stays until the next one: a tap puts it away.
      await page.click("#message");
      assert.equal(await page.isHidden("#message"), true);
    });
  });
});
