// What both pages use: requests to the engine, the message bubble, small DOM helpers and the
// narrow-screen layout. Each page names its own texts and delays.

const UNREACHABLE = "Serveur local indisponible";
const UNREADABLE = "Réponse illisible du serveur local.";

const $ = (id) => document.getElementById(id);

// ---- Requests ---------------------------------------------------------------------------

// A read without a body, a command with one. With `timeoutMs` a request that gets no answer is
// given up and said so by `noReply`.
async function exchange(path, body, { timeoutMs, noReply } = {}) {
  const init = body === undefined
    ? { cache: "no-store" }
    : { method: "POST", cache: "no-store", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
  if (timeoutMs) init.signal = AbortSignal.timeout(timeoutMs);
  try {
    return await fetch(path, init);
  } catch (error) {
    throw new Error(error?.name === "TimeoutError" ? noReply : `${UNREACHABLE}.`);
  }
}

// The reply's JSON; a refusal becomes an error with the engine's text, else `fallback(status)`.
async function send(path, body, { timeoutMs, noReply, fallback }) {
  const response = await exchange(path, body, { timeoutMs, noReply });
  let data;
  try {
    data = await response.json();
  } catch (error) {
    throw new Error(error?.name === "TimeoutError" ? noReply : UNREADABLE);
  }
  if (!response.ok) {
    throw new Error(data && typeof data.error === "string" && data.error ? data.error : fallback(response.status));
  }
  return data;
}

// One read at a time: `read` must not throw for a failed request, it shows it. A call that finds
// a read in progress is dropped; a `fresh` one (after a command) has the read run again right
// after it, and the promise returned settles once that later read is done. Polls never ask for
// another turn, so a slow engine cannot keep the loop, and whoever waits on it, going for ever.
function oneAtATime(read) {
  let running = null;
  let again = false;
  return (fresh = false) => {
    if (running) {
      if (fresh) again = true;
      return running;
    }
    running = (async () => {
      try {
        do {
          again = false;
          await read();
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  };
}

// ---- Message bubble ---------------------------------------------------------------------

// The bubble `id` shows a text for `ms`; with `keepErrors` an error stays until the next bubble.
// `host`, when given, says where the bubble must sit to be seen.
function bubbleOn(id, { ms, keepErrors = false, host }) {
  let timer = null;
  return (text, kind) => {
    const node = $(id);
    const into = host?.();
    if (into && node.parentElement !== into) into.append(node);
    node.textContent = text;
    node.className = `toast toast-${kind}`;
    node.hidden = false;
    clearTimeout(timer);
    if (!keepErrors || kind !== "error") timer = setTimeout(() => { node.hidden = true; }, ms);
  };
}
const errorText = (error) => (error instanceof Error ? error.message : String(error));

// ---- Small DOM helpers ------------------------------------------------------------------

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key === "checked") node.checked = value;
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value === true ? "" : value);
  }
  for (const child of [].concat(children)) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}
const setText = (id, text) => { const node = $(id); if (node.textContent !== text) node.textContent = text; };
// A member the engine answers as a list, read as an empty one when it is anything else.
const list = (value) => (Array.isArray(value) ? value : []);

// ---- Narrow screens ---------------------------------------------------------------------

// Below 800 px the sidebar is a bar stuck to the top: its height, kept in --bar-height, is
// what a menu link must scroll past for the section's heading to show.
function watchBar() {
  const bar = document.querySelector(".sidebar");
  const measure = () => document.documentElement.style.setProperty("--bar-height", `${Math.ceil(bar.getBoundingClientRect().height)}px`);
  new ResizeObserver(measure).observe(bar);
  measure();
}

// A table wider than its box says so: the hint above it shows and the side with more columns fades.
function watchSideScroll(wrap) {
  const hint = wrap.previousElementSibling?.classList.contains("scroll-hint") ? wrap.previousElementSibling : null;
  const update = () => {
    const hidden = wrap.scrollWidth - wrap.clientWidth;
    wrap.classList.toggle("more-left", hidden > 1 && wrap.scrollLeft > 1);
    wrap.classList.toggle("more-right", hidden > 1 && wrap.scrollLeft < hidden - 1);
    if (hint) hint.hidden = hidden <= 1;
  };
  wrap.addEventListener("scroll", update, { passive: true });
  const observer = new ResizeObserver(update);
  observer.observe(wrap);
  for (const child of wrap.children) observer.observe(child);
}

function watchLayout() {
  watchBar();
  for (const wrap of document.querySelectorAll(".table-wrap")) watchSideScroll(wrap);
}

export { $, UNREACHABLE, exchange, send, oneAtATime, bubbleOn, errorText, el, setText, list, watchLayout };
