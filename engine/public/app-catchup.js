// The "Rattrapage intelligent" panel: the missing valuations analysed, then caught up.
import { $, fmt, request, toast, el, replaceIfChanged, fillSelect, setText, setTone } from "./app-common.js";
import { list } from "./shared.js";
import { CUSTOM, view, groupById, knownStoreIds, showCurrentRoute } from "./app-view.js";
import { storesMatching, renderStoreList, groupOption } from "./app-store-list.js";
import { bind, applyEnabling, onEnabling } from "./app-state.js";
import { readHistory } from "./app-history.js";

const CATCH_FIRST_MONTH = "2024-01";

// The catch-up panel's own view: its last analysis and the store choice of a custom selection.
const catchup = {
  analysis: null,        // {reply, key}: the analysis reply and the input it was computed for
  shownKey: null,        // input of the analysis shown or on its way; null once cleared
  choice: new Set(),
};

const idOrder = new Intl.Collator("fr", { numeric: true }).compare;
const selectedText = (select) => select.selectedOptions[0]?.textContent.trim() ?? "";

// A choice the user made stays while the analysis still offers it; otherwise the reference
// option is preselected.
function fillCatchOptions(select, options, isReference) {
  fillSelect(select, options, (values, previous, shown) => {
    if (previous && values.includes(previous)) return previous;
    const reference = shown.find((o) => isReference(String(o.text ?? "").trim()));
    return reference ? String(reference.value) : undefined;
  });
}

const catchChoicesSet = () => $("catchMethod").value !== "" && $("catchHide").value !== "";

// Only FIFO with "Oui" is published; any other pair makes a local control route.
function catchReference() {
  return catchChoicesSet() && selectedText($("catchMethod")).toUpperCase() === "FIFO"
    && ["oui", "yes"].includes(selectedText($("catchHide")).toLowerCase());
}

function catchInput() {
  const custom = $("catchSelection").value === CUSTOM;
  return {
    from: $("catchFrom").value,
    to: $("catchTo").value,
    scope: $("catchScope").value,
    storeIds: custom ? [...catchup.choice].sort(idOrder) : null,
    method: $("catchMethod").value,
    hide: $("catchHide").value,
    reuseLocal: catchReference() && $("catchReuse").checked,
  };
}
const catchKey = () => JSON.stringify(catchInput());

const catchShownStores = () => storesMatching($("catchSearch").value, { byId: true });

function renderCatchForm() {
  const custom = $("catchSelection").value === CUSTOM;
  $("catchCustom").hidden = !custom;
  if (custom) {
    const loader = $("catchGroup");
    const groups = [el("option", { value: "", text: "Choisir un groupe…" }),
      ...view.groups.map(groupOption)];
    replaceIfChanged(loader, groups);
    loader.value = "";
    renderStoreList($("catchStores"), catchShownStores(), catchup.choice);
    setText("catchCount", `${catchup.choice.size} sélectionné(s)`);
  }

  const note = $("catchNote");
  const reference = catchReference();
  if (!catchChoicesSet()) {
    note.textContent = "Analyse la page Stock pour choisir les paramètres.";
    note.className = "notice notice-grey";
  } else if (reference) {
    note.textContent = "FIFO + Oui : publication dans Vestral.";
    note.className = "notice notice-green";
  } else {
    note.textContent = "Mode local uniquement : ces paramètres ne sont pas comparables au FIFO de référence. CSV disponibles, aucune publication dans Vestral.";
    note.className = "notice notice-amber";
  }
  $("catchReuse").disabled = !reference;
}

function setCatchMessage(message, tone = null) {
  setText("catchMessage", message);
  setTone($("catchMessage"), tone);
}

// What is shown no longer matches the form: nothing may be launched from it.
function clearCatchAnalysis({ keepMessage = false } = {}) {
  catchup.analysis = null;
  catchup.shownKey = null;
  setText("catchSummary", "Analyse à actualiser.");
  setText("catchDetail", "Aucun calcul tant que tu n’as pas validé une nouvelle analyse.");
  $("catchFold").hidden = true;
  $("catchList").replaceChildren();
  if (!keepMessage) setCatchMessage("");
}

// After every change of the catch-up form, by the user or by a new Stock analysis.
function catchChanged() {
  renderCatchForm();
  if (catchup.shownKey !== null && catchup.shownKey !== catchKey()) clearCatchAnalysis();
  applyEnabling();
}

function showCatchAnalysis(reply) {
  const options = reply.options ?? {};
  const conflicts = list(reply.conflicts);
  const unavailable = list(reply.unavailable);
  setText("catchSummary", `${reply.total} valorisation(s) manquante(s) · ${reply.calculations} calcul(s) ${options.methodLabel} nécessaires`);
  const destination = options.localOnly ? "CSV locaux uniquement" : "Publication Supabase";
  setText("catchDetail", `${reply.covered} déjà en base · ${reply.reuse} récupérables sur ce PC · ${conflicts.length} conflit(s) local(aux) · `
    + `${unavailable.length} magasin/mois non disponible(s) dans Hiboutik · ${destination} · Hors stock ${options.hideLabel}`);
  // Cloud and Hiboutik names go in as text only.
  const lines = [
    ...list(reply.months).map((m) => `${fmt.month(m.month)} : ${m.missing} manquants, ${m.calculations} calculs`),
    ...list(reply.tasks).map((t) => `${fmt.month(t.month)} · ${t.name} · ID ${t.id}`),
    ...unavailable.map((t) => `À vérifier (absent de Hiboutik) · ${fmt.month(t.month)} · ${t.name}`),
    ...conflicts.map((key) => `Conflit local à vérifier · ${key}`),
  ];
  $("catchList").replaceChildren(...lines.map((line) => el("li", { text: line })));
  $("catchFold").hidden = lines.length === 0;
  setCatchMessage(reply.total ? "Vérifie le total puis lance la route."
    : "Historique complet sur ce périmètre pour les mois avec activité attestée.", reply.total ? null : "green");
}

function previousMonth(month) {
  const [year, number] = month.split("-").map(Number);
  return number === 1 ? `${year - 1}-12` : `${year}-${String(number - 1).padStart(2, "0")}`;
}

function setInitialCatchup(today) {
  const last = previousMonth(today.slice(0, 7));
  for (const id of ["catchFrom", "catchTo"]) $(id).max = last;
  $("catchFrom").value = CATCH_FIRST_MONTH;
  $("catchTo").value = last;
}

function catchEnabling(s, occupied) {
  const base = !occupied && !view.acting && Boolean(s.cloudConnected) && Boolean(s.discovered);
  const chosen = $("catchSelection").value !== CUSTOM || catchup.choice.size > 0;
  const reply = catchup.analysis?.reply;
  return {
    catchAnalyze: base && catchChoicesSet() && chosen,
    catchLaunch: base && Boolean(reply) && ((reply.calculations ?? 0) > 0 || (reply.reuse ?? 0) > 0),
  };
}

const catchCommands = {
  async analyze() {
    const input = catchInput();
    const key = JSON.stringify(input);
    // The engine forgets its earlier preparation whatever this one gives.
    clearCatchAnalysis();
    catchup.shownKey = key;
    setCatchMessage("Lecture du référentiel, des ventes et des stocks Supabase…");
    let reply;
    let failure = null;
    try {
      reply = await request("/api/catchup/preview", input);
    } catch (error) {
      failure = error;
    }
    // Whatever came back was computed for fields that are no longer on screen.
    if (catchKey() !== key) failure = new Error("Paramètres modifiés : relance l’analyse.");
    if (failure) {
      clearCatchAnalysis();
      setCatchMessage(failure.message, "red");
      throw failure;
    }
    catchup.analysis = { reply, key };
    showCatchAnalysis(reply);
  },
  async launch() {
    const analysis = catchup.analysis;
    if (!analysis) throw new Error("Analyse d’abord les manquants.");
    if (catchKey() !== analysis.key) {
      clearCatchAnalysis({ keepMessage: true });
      setCatchMessage("Paramètres modifiés : analyse les manquants.", "red");
      throw new Error("Paramètres modifiés : analyse les manquants.");
    }
    const { reply: shown } = analysis;
    const options = shown.options ?? {};
    const question = options.localOnly
      ? `Lancer ${shown.calculations} calcul(s) ${options.methodLabel} (hors stock ${options.hideLabel}) en mode local uniquement ?`
      : `Publier ${shown.reuse} résultat(s) local(aux) et lancer au maximum ${shown.calculations} calcul(s) FIFO ciblé(s) ?`;
    if (!window.confirm(question)) return;
    setCatchMessage("Dernière vérification des données…");
    let reply;
    try {
      reply = await request("/api/catchup/start", { token: shown.token });
    } catch (error) {
      setCatchMessage(error.message, "red");
      throw error;
    } finally {
      // A token serves once, whatever the engine answered.
      clearCatchAnalysis({ keepMessage: true });
    }
    setCatchMessage(reply.message, reply.started ? "green" : null);
    toast(reply.message, "success");
    if (reply.started) {
      showCurrentRoute();
      $("execution").scrollIntoView({ behavior: "smooth", block: "start" });
      await readHistory();
    }
  },
};

function wireCatchup() {
  onEnabling(catchEnabling);
  bind("catchAnalyze", catchCommands.analyze);
  bind("catchLaunch", catchCommands.launch);
  for (const id of ["catchFrom", "catchTo", "catchScope", "catchSelection", "catchMethod", "catchHide", "catchReuse"]) {
    $(id).addEventListener("input", catchChanged);
    $(id).addEventListener("change", catchChanged);
  }
  $("catchSearch").addEventListener("input", renderCatchForm);
  $("catchGroup").addEventListener("change", (event) => {
    const group = groupById(event.target.value);
    if (!group) return;
    catchup.choice = new Set(knownStoreIds(group));
    catchChanged();
  });
  $("catchStores").addEventListener("change", (event) => {
    const box = event.target;
    if (box.type !== "checkbox") return;
    if (box.checked) catchup.choice.add(box.value);
    else catchup.choice.delete(box.value);
    catchChanged();
  });
  $("catchSelectShown").addEventListener("click", () => {
    for (const store of catchShownStores()) catchup.choice.add(store.id);
    catchChanged();
  });
  $("catchClear").addEventListener("click", () => {
    catchup.choice.clear();
    catchChanged();
  });
}

export { catchup, fillCatchOptions, catchChanged, clearCatchAnalysis, setInitialCatchup, wireCatchup };
