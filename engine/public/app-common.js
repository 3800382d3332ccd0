// What every panel of the valuation page uses: requests to the engine, the message bubble,
// small DOM helpers and the French formats. What the commercial page uses too comes from shared.js.
import { $, UNREACHABLE, exchange, send, bubbleOn, errorText, el, setText, list } from "./shared.js";

const TOAST_MS = 5000;
const REPLY_TIMEOUT_MS = 15000;
const NO_REPLY = "Le serveur local n’a pas répondu dans les 15 s. L’opération a pu continuer : son état s’affiche ici dès sa prochaine lecture.";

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
const REPLY = { timeoutMs: REPLY_TIMEOUT_MS, noReply: NO_REPLY };
const call = (path, options = {}) => exchange(path, options.body, REPLY);
const request = (path, body) => send(path, body, { ...REPLY, fallback: (status) => `Erreur HTTP ${status}` });

const query = (path, params) => {
  const pairs = Object.entries(params).filter(([, v]) => v !== null && v !== undefined && v !== "");
  return pairs.length ? `${path}?${pairs.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join("&")}` : path;
};

// ---- Message bubble ---------------------------------------------------------------------

// While the group editor is open everything outside it is inert and under its backdrop:
// the bubble then shows from inside the dialog.
const showToast = bubbleOn("toast", {
  ms: TOAST_MS,
  host: () => ($("groupModal").open ? $("groupModal") : document.body),
});
const toast = (message, kind = "info") => showToast(message, kind);
const toastError = (error) => toast(errorText(error), "error");

// ---- Small DOM helpers ------------------------------------------------------------------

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
// A select's options rebuilt from an analysis; `pick(values, previous, options)` names the value
// to show, none leaving the browser's choice.
function fillSelect(select, options, pick) {
  const previous = select.value;
  const shown = list(options);
  select.replaceChildren(...shown.map((o) => el("option", { value: String(o.value), text: String(o.text ?? o.value) })));
  const value = pick(shown.map((o) => String(o.value)), previous, shown);
  if (value !== undefined) select.value = value;
}
const setTone = (node, tone) => {
  node.classList.remove("tone-green", "tone-amber", "tone-red", "tone-grey");
  if (tone) node.classList.add(`tone-${tone}`);
};

export { $, fmt, call, request, query, toast, toastError, el, rebuild, replaceIfChanged, fillSelect, setText, setTone, UNREACHABLE };
