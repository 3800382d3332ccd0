// Reading the valuation page the way its user does: texts, bubbles, enabled buttons.
import assert from "node:assert/strict";

const WAIT_MS = 30000;

// Every bubble the page shows is kept, so that a test can look for one already gone.
export async function recordBubbles(page, id = "toast") {
  await page.addInitScript((bubbleId) => {
    window.bubbles = [];
    document.addEventListener("DOMContentLoaded", () => {
      const toast = document.getElementById(bubbleId);
      if (!toast) return;
      new MutationObserver(() => {
        if (!toast.hidden) window.bubbles.push({ kind: toast.className, text: toast.textContent });
      }).observe(toast, { attributes: true, childList: true, characterData: true, subtree: true });
    });
  }, id);
}

// Waits for a bubble whose text matches (a text is matched whole, a RegExp as it says).
export async function bubble(page, expected, { timeout = WAIT_MS } = {}) {
  const pattern = expected instanceof RegExp ? { source: expected.source, flags: expected.flags } : null;
  const handle = await page.waitForFunction(([text, re]) => {
    const match = (b) => (re ? new RegExp(re.source, re.flags).test(b.text) : b.text === text);
    return window.bubbles.find(match) ?? null;
  }, [typeof expected === "string" ? expected : null, pattern], { timeout });
  return handle.jsonValue();
}

export async function clearBubbles(page) {
  await page.evaluate(() => { window.bubbles.length = 0; });
}

export const text = async (page, selector) => (await page.locator(selector).first().textContent()).trim();

// Waits until the element's text equals `expected` (or matches it, for a RegExp).
export async function waitText(page, selector, expected, { timeout = WAIT_MS } = {}) {
  const pattern = expected instanceof RegExp ? { source: expected.source, flags: expected.flags } : null;
  try {
    await page.waitForFunction(([sel, want, re]) => {
      const node = document.querySelector(sel);
      if (!node) return false;
      return re ? new RegExp(re.source, re.flags).test(node.textContent) : node.textContent === want;
    }, [selector, typeof expected === "string" ? expected : null, pattern], { timeout });
  } catch (error) {
    const actual = await page.locator(selector).first().textContent().catch(() => "(absent)");
    const events = await page.evaluate(() => fetch("/api/state").then((r) => r.json()).then((s) => s.lastEvents.map((e) => e.message)))
      .catch(() => []);
    throw new Error(`${selector}: waited for ${expected}, shows "${actual}"\nlast engine events: ${events.join(" / ")}\n${error.message}`);
  }
}

export async function enabledButtons(page, ids) {
  return page.evaluate((list) => Object.fromEntries(list.map((id) => [id, !document.getElementById(id).disabled])), ids);
}

export async function assertEnabled(page, expected) {
  assert.deepEqual(await enabledButtons(page, Object.keys(expected)), expected);
}

// The grouping and the spaces of Intl's French money format are narrow no-break spaces.
export const plainSpaces = (value) => String(value).replace(/[\u00a0\u202f]/g, " ");
