// What every panel of the valuation page uses: requests to the engine, the message bubble,
// small DOM helpers and the French formats.

const TOAST_MS = 5000;
const REPLY_TIMEOUT_MS = 15000;
const UNREACHABLE = "Serveur local indisponible";
const NO_REPLY = "Le serveur local n’a pas répondu dans les 15 s. L’opération a pu continuer : son état s’affiche ici dès sa prochaine lecture.";

const $ = (id) => document.getElementById(id);

// ---- Formatting -------------------------------------------------------------------------

const MONTH_NAMES = ["janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août",
  "septembre", "octobre", "novembre", "décembre"];
const moneyFormat = new Intl.NumberFormat("fr-FR", { style: "currency", currency: "EUR" });

const fmt = {
  money(value) {
    return typeof value === "number" && Number.isFinite(value) ? moneyFormat.format(value) : "—";
  },
  date(text) {
    if (text === null || text === undefined || text === "") return "—";
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text));
    return m ? `${m[3]}/${m[2]}/${m[1]}` : String(text);
  },
  month(text) {
    if (text === null || text === undefined || text === "") return "—";
    const m = /^(\d{4})-(0[1-9]|1[0-2])$/.exec(String(text));
    return m ? `${MONTH_NAMES[Number(m[2]) - 1]} ${m[1]}` : String(text);
  },
  duration(ms) {
    if (typeof ms !== "number" || Number.isNaN(ms)) return "—";
    const total = Number.isFinite(ms) ? Math.floor(Math.max(0, ms) / 1000) : 0;
    const two = (n) => String(n).padStart(2, "0");
    return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
  },
  fold(text) {
    return String(text ?? "").normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
  },
};

// ---- Requests ---------------------------------------------------------------------------

// A request that gets no answer is given up, reads and commands alike: otherwise a lost reply
// would hold the action flag for good and every later click, Stop included, would do nothing.
// A long command (a test) goes on in the engine; the state reads show how it ends.
async function call(path, options = {}) {
  const read = options.body === undefined;
  const signal = AbortSignal.timeout(REPLY_TIMEOUT_MS);
  const init = read
    ? { cache: "no-store", signal }
    : { method: "POST", cache: "no-store", headers: { "Content-Type": "application/json" },
        body: JSON.stringify(options.body), signal };
  let response;
  try {
    response = await fetch(path, init);
  } catch (error) {
    throw new Error(error?.name === "TimeoutError" ? NO_REPLY : `${UNREACHABLE}.`);
  }
  return response;
}

async function request(path, body) {
  const response = await call(path, { body });
  let data;
  try {
    data = await response.json();
  } catch (error) {
    throw new Error(error?.name === "TimeoutError" ? NO_REPLY : "Réponse illisible du serveur local.");
  }
  if (!response.ok) {
    const error = data && typeof data.error === "string" && data.error ? data.error : `Erreur HTTP ${response.status}`;
    throw new Error(error);
  }
  return data;
}

const query = (path, params) => {
  const pairs = Object.entries(params).filter(([, v]) => v !== null && v !== undefined && v !== "");
  return pairs.length ? `${path}?${pairs.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join("&")}` : path;
};

// ---- Message bubble ---------------------------------------------------------------------

// While the group editor is open everything outside it is inert and under its backdrop:
// the bubble then shows from inside the dialog.
let toastTimer = null;
function toast(message, kind = "info") {
  const el = $("toast");
  const modal = $("groupModal");
  const host = modal.open ? modal : document.body;
  if (el.parentElement !== host) host.append(el);
  el.textContent = message;
  el.className = `toast toast-${kind}`;
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, TOAST_MS);
}
const toastError = (error) => toast(error instanceof Error ? error.message : String(error), "error");

// ---- Small DOM helpers ------------------------------------------------------------------

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value === true ? "" : value);
  }
  for (const child of [].concat(children)) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}
// A list rebuilt under the user's hands gives the focus back to the new node of the element
// they were on (same data-focus-key), instead of dropping it to the start of the page.
function rebuild(box, nodes) {
  const active = document.activeElement;
  const key = active && active !== box && box.contains(active) ? active.dataset.focusKey : undefined;
  box.replaceChildren(...nodes);
  if (key === undefined) return;
  box.querySelector(`[data-focus-key="${CSS.escape(key)}"]`)?.focus({ preventScroll: true });
}
// Redrawn lists keep their nodes when nothing changed, so a poll never eats a click or a text selection.
function replaceIfChanged(box, nodes) {
  const signature = nodes.map((n) => n.outerHTML).join("");
  if (box.tolvenarSignature === signature) return;
  box.tolvenarSignature = signature;
  rebuild(box, nodes);
}
const setText = (id, text) => { const node = $(id); if (node.textContent !== text) node.textContent = text; };
const setTone = (node, tone) => {
  node.classList.remove("tone-green", "tone-amber", "tone-red", "tone-grey");
  if (tone) node.classList.add(`tone-${tone}`);
};

export { $, fmt, call, request, query, toast, toastError, el, rebuild, replaceIfChanged, setText, setTone, UNREACHABLE };
