// The engine's state, read at every poll and after every command, and the commands, which go
// one at a time through here. The panels sit above: each says here what it does with a state
// read (onState), with an engine that does not answer (onUnreachable) and when its buttons are
// enabled (onEnabling). They are heard in the order they registered, which app.js sets.
import { $, request, toastError } from "./app-common.js";
import { oneAtATime } from "./shared.js";
import { view } from "./app-view.js";

const stateHooks = [];
const unreachableHooks = [];
const enablingRules = [];

// `hook(state)`; one that returns a promise is waited for before the next one is called.
const onState = (hook) => { stateHooks.push(hook); };
const onUnreachable = (hook) => { unreachableHooks.push(hook); };
// `rule(state, occupied)` gives a panel's buttons as {id: enabled}.
const onEnabling = (rule) => { enablingRules.push(rule); };

// One command at a time; whatever happens, the state is read again afterwards. The flag is
// held until that read has come back, so that the second click of a double click on "Lancer"
// meets either the flag or a button the new state has disabled, never a second start.
async function action(button, work) {
  if (view.acting) return;
  view.acting = true;
  button?.setAttribute("aria-busy", "true");
  document.body.classList.add("acting");
  applyEnabling();
  try {
    await work();
  } catch (error) {
    toastError(error);
  } finally {
    try {
      await readState({ fresh: true });
    } finally {
      view.acting = false;
      button?.removeAttribute("aria-busy");
      document.body.classList.remove("acting");
      applyEnabling();
    }
  }
}

// Stop has a flag of its own: it must get through while another command waits on its reply.
async function stopAction(button, work) {
  if (view.stopping) return;
  view.stopping = true;
  button.setAttribute("aria-busy", "true");
  try {
    await work();
  } catch (error) {
    toastError(error);
  } finally {
    view.stopping = false;
    button.removeAttribute("aria-busy");
    await readState({ fresh: true });
  }
}

function bind(id, work) {
  const button = $(id);
  button.addEventListener("click", () => action(button, work));
}

function bindStop(id, work) {
  const button = $(id);
  button.addEventListener("click", () => stopAction(button, work));
}

// ---- Enabling ---------------------------------------------------------------------------

function applyEnabling() {
  const s = view.state ?? {};
  const occupied = Boolean(s.busy) || Boolean(s.preparingCatchup) || Boolean(s.commercialActive) || s.test?.status === "running";
  const enable = {};
  for (const rule of enablingRules) Object.assign(enable, rule(s, occupied));
  for (const [id, on] of Object.entries(enable)) $(id).disabled = !on;
}

// ---- State reads ------------------------------------------------------------------------

// One read at a time (oneAtATime): the action flag waits on a fresh read, never on an endless loop.
const readStateOnce = oneAtATime(async () => {
  let state;
  try {
    state = await request("/api/state");
  } catch {
    // The clocks stop where the last answer left them.
    if (view.frozenAt === null) view.frozenAt = view.lastStateAt ?? Date.now();
    for (const hook of unreachableHooks) hook();
    return;
  }
  view.state = state;
  view.frozenAt = null;
  view.lastStateAt = Date.now();
  for (const hook of stateHooks) {
    const pending = hook(view.state);
    if (pending) await pending;
  }
});
function readState({ fresh = false } = {}) {
  return readStateOnce(fresh);
}

export { bind, bindStop, applyEnabling, readState, onState, onUnreachable, onEnabling };
