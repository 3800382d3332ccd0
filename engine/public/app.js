"use strict";

// The valuation page. It keeps only the current view; everything else lives in the engine
// and is read again at every poll.
(() => {
  const STATE_EVERY_MS = 1600;
  const HISTORY_EVERY_MS = 60000;
  const TOAST_MS = 5000;
  const REPLY_TIMEOUT_MS = 15000;
  const MAX_MONTHS = 36;
  const CUSTOM = "custom";
  const CUSTOM_NAME = "SÉLECTION PERSONNALISÉE";
  const DATES_ERROR = "Vérifie les dates : maximum 36 mois consécutifs.";
  const UNREACHABLE = "Serveur local indisponible";
  const NO_REPLY = "Le serveur local n’a pas répondu dans les 15 s. L’opération a pu continuer : son état s’affiche ici dès sa prochaine lecture.";
  const PARIS = "Europe/Paris";
  const CATCH_FIRST_MONTH = "2024-01";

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

  // ---- View state -------------------------------------------------------------------------

  const view = {
    stores: [],            // [{id, name}]
    groups: [],            // [{id, name, storeIds}]
    selection: new Set(),
    groupChoice: "global",
    mode: "monthly",
    workers: 1,
    state: null,           // last state reply
    picked: null,          // route picked from the history: its public route, else null
    shownRouteId: null,    // id of the route whose months are on screen
    shownStepId: null,
    manualMonth: false,
    shownStep: null,       // last results reply's step, for the download link
    acting: false,
    stopping: false,
    stateLoop: null,       // the state read in progress, awaited by whoever asks for another
    stateAgain: false,
    lastStateAt: null,     // when the engine last answered a state read
    frozenAt: null,        // while the engine does not answer: the time the clocks stopped at
    resultsSeq: 0,
    historySeq: 0,
    setupFor: null,        // the engine's store count the setup was last read again for
    runKey: undefined,     // current route and phase at the last state read
  };

  // The catch-up panel's own view: its last analysis and the store choice of a custom selection.
  const catchup = {
    analysis: null,        // {reply, key}: the analysis reply and the input it was computed for
    shownKey: null,        // input of the analysis shown or on its way; null once cleared
    choice: new Set(),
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
  async function stopAction(button) {
    if (view.stopping) return;
    view.stopping = true;
    button.setAttribute("aria-busy", "true");
    try {
      await commands.stop();
    } catch (error) {
      toastError(error);
    } finally {
      view.stopping = false;
      button.removeAttribute("aria-busy");
      await readState({ fresh: true });
    }
  }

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

  // ---- Stores, groups and options --------------------------------------------------------

  const groupById = (id) => view.groups.find((g) => g.id === id);

  function setStores(stores) {
    view.stores = (Array.isArray(stores) ? stores : []).map((s) => ({ id: String(s.id), name: String(s.name ?? s.id) }));
    const known = new Set(view.stores.map((s) => s.id));
    for (const id of [...view.selection]) if (!known.has(id)) view.selection.delete(id);
    for (const id of [...catchup.choice]) if (!known.has(id)) catchup.choice.delete(id);
  }

  function setGroups(groups) {
    view.groups = (Array.isArray(groups) ? groups : []).map((g) => ({
      id: String(g.id), name: String(g.name ?? g.id), storeIds: (g.storeIds ?? []).map(String),
    }));
  }

  function applyGroup(id) {
    const group = groupById(id);
    if (!group) return;
    view.groupChoice = group.id;
    const known = new Set(view.stores.map((s) => s.id));
    view.selection = new Set(group.storeIds.filter((s) => known.has(s)));
  }

  function fillOptions(select, options, preferred) {
    const previous = select.value;
    select.replaceChildren(...(options ?? []).map((o) => el("option", { value: String(o.value), text: String(o.text ?? o.value) })));
    const values = (options ?? []).map((o) => String(o.value));
    if (preferred !== undefined && preferred !== null && values.includes(String(preferred))) select.value = String(preferred);
    else if (values.includes(previous)) select.value = previous;
  }

  // A Stock analysis: from /api/setup at load or from "Analyser".
  function applyDiscovery(discovery, groups, { keepChoice }) {
    const firstAnalysis = view.stores.length === 0;
    setStores(discovery?.stores);
    setGroups(groups);
    fillOptions($("methodSelect"), discovery?.methods, discovery?.method);
    fillOptions($("hideSelect"), discovery?.hides, discovery?.hide);
    if (keepChoice && view.groupChoice !== CUSTOM) {
      if (groupById(view.groupChoice)) applyGroup(view.groupChoice);
      else applyGroup(groupById("global") ? "global" : view.groups[0]?.id);
    }
    if (firstAnalysis && view.selection.size === 0) applyGroup(groupById("global") ? "global" : view.groups[0]?.id);
    fillCatchOptions($("catchMethod"), discovery?.methods, (text) => text.toUpperCase() === "FIFO");
    fillCatchOptions($("catchHide"), discovery?.hides, (text) => ["oui", "yes"].includes(text.toLowerCase()));
    renderCatalogue();
    catchChanged();
  }

  function filteredStores() {
    const needle = fmt.fold($("searchStores").value.trim());
    return needle ? view.stores.filter((s) => fmt.fold(s.name).includes(needle)) : view.stores;
  }

  function renderGroupSelect() {
    const select = $("groupSelect");
    const options = view.groups.map((g) => el("option", { value: g.id, text: `${g.name} · ${g.storeIds.length}` }));
    if (view.groupChoice === CUSTOM) {
      options.push(el("option", { value: CUSTOM, text: `${CUSTOM_NAME} · ${view.selection.size}` }));
    }
    if (!options.length) options.push(el("option", { value: "", text: "Aucun groupe : analyse Hiboutik" }));
    select.replaceChildren(...options);
    select.value = view.groupChoice === CUSTOM || groupById(view.groupChoice) ? view.groupChoice : (options[0].value ?? "");
  }

  function renderStores() {
    const list = $("storesList");
    const shown = filteredStores();
    if (!view.stores.length) {
      list.replaceChildren(el("p", { class: "empty", text: "Analyse d’abord les magasins Hiboutik." }));
    } else if (!shown.length) {
      list.replaceChildren(el("p", { class: "empty", text: "Aucun magasin pour cette recherche." }));
    } else {
      rebuild(list, shown.map((store) => {
        const box = el("input", { type: "checkbox", value: store.id, dataset: { focusKey: store.id } });
        box.checked = view.selection.has(store.id);
        return el("label", { class: `store${box.checked ? " checked" : ""}`, title: `${store.name} · ID ${store.id}` }, [
          box, el("span", { class: "store-name", text: store.name }), el("span", { class: "store-id", text: store.id }),
        ]);
      }));
    }
    setText("selectedCount", `${view.selection.size} / ${view.stores.length}`);
    setText("storeLabel", `${shown.length} magasin(s) affiché(s) · ${view.selection.size} sélectionné(s)`);
  }

  function renderCatalogue() {
    renderGroupSelect();
    renderStores();
    formChanged();
  }

  function selectionChangedByHand() {
    view.groupChoice = CUSTOM;
    renderCatalogue();
  }

  // ---- Plan input and preview -------------------------------------------------------------

  function monthEnd(year, month) {
    const day = new Date(Date.UTC(year, month, 0)).getUTCDate();
    return `${year}-${String(month).padStart(2, "0")}-${String(day).padStart(2, "0")}`;
  }

  function planDates() {
    if (view.mode === "single") {
      const date = $("valuationDate").value;
      return /^\d{4}-\d{2}-\d{2}$/.test(date) ? [date] : [];
    }
    const from = /^(\d{4})-(0[1-9]|1[0-2])$/.exec($("fromMonth").value);
    const to = /^(\d{4})-(0[1-9]|1[0-2])$/.exec($("toMonth").value);
    if (!from || !to) return [];
    const first = Number(from[1]) * 12 + Number(from[2]) - 1;
    const last = Number(to[1]) * 12 + Number(to[2]) - 1;
    if (first > last || last - first + 1 > MAX_MONTHS) return [];
    const dates = [];
    for (let n = first; n <= last; n += 1) dates.push(monthEnd(Math.floor(n / 12), (n % 12) + 1));
    return dates;
  }

  function orderedSelection() {
    const order = new Map(view.stores.map((s, i) => [s.id, i]));
    return [...view.selection].sort((a, b) => (order.get(a) ?? Infinity) - (order.get(b) ?? Infinity));
  }

  function groupNameOfChoice() {
    if (view.groupChoice === CUSTOM) return CUSTOM_NAME;
    return groupById(view.groupChoice)?.name ?? "SÉLECTION";
  }

  function planInput() {
    const dates = planDates();
    if (!dates.length) throw new Error(DATES_ERROR);
    return {
      kind: view.mode,
      groupId: view.groupChoice,
      groupName: groupNameOfChoice(),
      storeIds: orderedSelection(),
      workers: view.workers,
      method: $("methodSelect").value,
      hide: $("hideSelect").value,
      date: dates[0],
      fromMonth: $("fromMonth").value,
      toMonth: $("toMonth").value,
    };
  }

  function renderPreview() {
    const dates = planDates();
    setText("previewName", view.selection.size ? groupNameOfChoice() : "Aucun magasin sélectionné");
    let description;
    if (view.mode === "single") {
      description = dates.length ? `Valorisation au ${fmt.date(dates[0])}` : DATES_ERROR;
    } else {
      description = dates.length
        ? `${dates.length} mois · ${fmt.month(dates[0].slice(0, 7))} → ${fmt.month(dates[dates.length - 1].slice(0, 7))}`
        : DATES_ERROR;
    }
    setText("previewDescription", description);
    $("previewDescription").classList.toggle("invalid", !dates.length);
    const count = dates.length * view.selection.size;
    setText("previewTasks", count ? `${count} calculs` : "—");
    setText("previewWorkers", "1 worker sécurisé");
  }

  function formChanged() {
    renderPreview();
    applyEnabling();
  }

  function setMode(mode) {
    view.mode = mode;
    for (const [id, value] of [["modeMonthly", "monthly"], ["modeSingle", "single"]]) {
      $(id).classList.toggle("active", mode === value);
      $(id).setAttribute("aria-pressed", String(mode === value));
    }
    $("monthlyFields").hidden = mode !== "monthly";
    $("singleFields").hidden = mode !== "single";
    formChanged();
  }

  // ---- Catch-up panel ---------------------------------------------------------------------

  const idOrder = new Intl.Collator("fr", { numeric: true }).compare;
  const selectedText = (select) => select.selectedOptions[0]?.textContent.trim() ?? "";

  // A choice the user made stays while the analysis still offers it; otherwise the reference
  // option is preselected.
  function fillCatchOptions(select, options, isReference) {
    const previous = select.value;
    const list = Array.isArray(options) ? options : [];
    select.replaceChildren(...list.map((o) => el("option", { value: String(o.value), text: String(o.text ?? o.value) })));
    const values = list.map((o) => String(o.value));
    if (previous && values.includes(previous)) select.value = previous;
    else {
      const reference = list.find((o) => isReference(String(o.text ?? "").trim()));
      if (reference) select.value = String(reference.value);
    }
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

  function catchShownStores() {
    const needle = fmt.fold($("catchSearch").value.trim());
    if (!needle) return view.stores;
    return view.stores.filter((s) => fmt.fold(s.name).includes(needle) || fmt.fold(s.id).includes(needle));
  }

  function renderCatchForm() {
    const custom = $("catchSelection").value === CUSTOM;
    $("catchCustom").hidden = !custom;
    if (custom) {
      const loader = $("catchGroup");
      const groups = [el("option", { value: "", text: "Choisir un groupe…" }),
        ...view.groups.map((g) => el("option", { value: g.id, text: `${g.name} · ${g.storeIds.length}` }))];
      replaceIfChanged(loader, groups);
      loader.value = "";
      const list = $("catchStores");
      const shown = catchShownStores();
      if (!view.stores.length) {
        list.replaceChildren(el("p", { class: "empty", text: "Analyse d’abord les magasins Hiboutik." }));
      } else if (!shown.length) {
        list.replaceChildren(el("p", { class: "empty", text: "Aucun magasin pour cette recherche." }));
      } else {
        rebuild(list, shown.map((store) => {
          const box = el("input", { type: "checkbox", value: store.id, dataset: { focusKey: store.id } });
          box.checked = catchup.choice.has(store.id);
          return el("label", { class: `store${box.checked ? " checked" : ""}`, title: `${store.name} · ID ${store.id}` }, [
            box, el("span", { class: "store-name", text: store.name }), el("span", { class: "store-id", text: store.id }),
          ]);
        }));
      }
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
    const list = (value) => (Array.isArray(value) ? value : []);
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

  function catchEnabling(occupied, s) {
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

  // ---- Enabling ---------------------------------------------------------------------------

  function shownRun() {
    return view.picked ?? view.state?.run ?? null;
  }

  function applyEnabling() {
    const s = view.state ?? {};
    const busy = Boolean(s.busy);
    const occupied = busy || Boolean(s.preparingCatchup) || Boolean(s.commercialActive) || s.test?.status === "running";
    const run = shownRun();
    const canPlan = view.stores.length > 0 && view.selection.size > 0 && planDates().length > 0 && !occupied;
    const enable = {
      discoverBtn: !busy,
      connectBtn: !busy,
      manageGroupsBtn: !busy && Boolean(s.discovered),
      stopBtn: busy,
      startBtn: canPlan,
      testBtn: canPlan,
      resumeBtn: !busy && Boolean(s.discovered) && run?.phase === "interrupted",
      retryBtn: !busy && Boolean(s.discovered) && (run?.errors ?? 0) > 0 && (run?.phase === "done" || run?.phase === "interrupted"),
      ...catchEnabling(occupied, s),
    };
    for (const [id, on] of Object.entries(enable)) $(id).disabled = !on;
  }

  // ---- State rendering --------------------------------------------------------------------

  const PHASE_TAGS = {
    waiting: ["EN ATTENTE HIBOUTIK", "amber"],
    running: ["EN COURS", "green"],
    done: ["TERMINÉ", "green"],
    interrupted: ["INTERROMPU", "amber"],
  };

  function sinceMs(time, until = Date.now()) {
    const start = Date.parse(time);
    return Number.isFinite(start) ? until - start : NaN;
  }

  function renderState(s) {
    const run = s.run ?? null;
    const waiting = Boolean(s.waiting);
    const busy = Boolean(s.busy);

    setText("connectionLabel", s.discovered ? `${s.storeCount} magasins détectés`
      : s.browser ? "Navigateur Hiboutik ouvert" : "Session non détectée");
    setText("connectionHelp", s.discovered ? "Tes groupes et ton catalogue sont disponibles."
      : s.browser ? "Ouvre Synthèses → Stock puis clique sur Analyser." : "Connecte-toi dans Edge ou Chrome, une seule fois.");
    setText("statusLabel", waiting ? "Hiboutik occupé · attente automatique" : busy ? "Valorisation en cours"
      : s.discovered ? "Prêt à travailler" : s.browser ? "Navigateur ouvert" : "En attente de connexion");
    $("statusLabel").classList.remove("offline");
    setText("statusDetail", waiting ? "Reprise automatique sans perdre les résultats" : busy ? "1 worker · traitement local"
      : s.discovered ? `${s.storeCount} magasins synchronisés` : "Ambrelot V3");
    setText("sideStatus", waiting ? "En pause automatique" : busy ? "Calcul en cours"
      : s.discovered ? "Hiboutik connecté" : s.browser ? "Navigateur ouvert" : "Hors connexion");
    const dotTone = busy ? "amber" : s.browser ? "green" : "grey";
    setTone($("sideSignal"), dotTone);
    setTone($("statusDot"), dotTone);
    // The catch-up's how-to has nothing left to say once both of its steps are done.
    $("catchHint").hidden = Boolean(s.cloudConnected) && Boolean(s.discovered);

    const completed = run?.completed ?? 0;
    const total = run?.total ?? 0;
    // The figure is the active month's, and only once that month holds a validated value: rows
    // completed in other months, or a failed first store, never show as 0,00 €.
    const active = run?.steps?.find((st) => st.id === run.activeStep);
    const activeValue = active && (active.success ?? 0) >= 1 ? (active.totalValue ?? run.totalValue) : null;
    setText("statValue", fmt.money(activeValue));
    setText("statDone", run ? `${completed} / ${total}` : "0 / 0");
    setText("statDoneSub", run ? `${run.steps?.length ?? 0} période(s) · ${run.workers} workers` : "En attente d’une route");
    setText("statSuccess", String(run?.success ?? 0));
    setText("statErrors", String(run?.errors ?? 0));
    $("statErrors").closest(".stat").classList.toggle("has-errors", (run?.errors ?? 0) > 0);

    const pct = total > 0 ? Math.round((completed / total) * 100) : 0;
    setText("overallPct", `${pct} %`);
    $("overallBar").style.width = `${pct}%`;
    setText("overallCount", `${completed} / ${total} traitements`);

    const [phaseText, phaseTone] = !run ? ["INACTIF", "grey"] : PHASE_TAGS[run.phase] ?? ["PRÊT", "green"];
    setText("runPhase", phaseText);
    setTone($("runPhase"), phaseTone);
    setText("runMessage", run?.message || "Prépare ta première route pour démarrer.");

    const notice = $("routeNotice");
    notice.hidden = run?.phase !== "interrupted";
    if (!notice.hidden) {
      notice.textContent = `⚠ Route interrompue — ${run.message || "Consulte le centre d’exécution."} Les magasins terminés restent sauvegardés. Ouvre Synthèses > Stock, clique Analyser puis Reprendre.`;
    }

    setText("currentMonth", active ? `${fmt.month(active.month)} · ${active.done} / ${active.total} magasins` : "Aucune période en cours");

    const events = Array.isArray(s.lastEvents) ? s.lastEvents : [];
    setText("activityLine", events.length ? String(events[events.length - 1].message) : "Les activités de ta route apparaîtront ici.");

    const test = s.test ?? {};
    const preview = test.preview ?? {};
    setText("testStatus", test.status === "running" ? "Test FIFO en cours…"
      : test.status === "done" ? `✓ ${preview.store}: ${fmt.money(preview.amount)} · ${preview.products} produits`
      : test.status === "error" ? `⚠ ${test.note}` : "Test facultatif. La route peut démarrer directement.");
    setTone($("testStatus"), test.status === "done" ? "green" : test.status === "error" ? "red" : test.status === "running" ? "amber" : null);

    // An analysis whose reply the page gave up on (or one made from the portal) still reaches the
    // store list: the engine counts other stores than the page shows, so its setup is read again.
    if (s.discovered && s.storeCount !== view.stores.length && view.setupFor !== s.storeCount) {
      view.setupFor = s.storeCount;
      request("/api/setup").then((setup) => applyDiscovery(setup.discovery, setup.groups, { keepChoice: true }), () => {});
    }

    // The history follows the current route's phase without waiting for its next minute.
    const runKey = run ? `${run.id} ${run.phase}` : "";
    if (view.runKey !== undefined && view.runKey !== runKey) readHistory();
    view.runKey = runKey;

    renderClocks();
    applyEnabling();
  }

  // Time spent computing: the finished rows' durations, plus the row in progress while the route
  // runs. A stopped or interrupted route's clock stands still, and a pause never counts.
  function computingMs(s, run, now) {
    let ms = typeof run.computeMs === "number" ? run.computeMs : 0;
    if (run.phase === "running" || run.phase === "waiting") {
      for (const worker of Array.isArray(s.workers) ? s.workers : []) {
        const current = worker?.store && worker.startedAt ? sinceMs(worker.startedAt, now) : NaN;
        if (Number.isFinite(current)) ms += Math.max(0, current);
      }
    }
    return ms;
  }

  // The parts that move with time alone, redrawn every second between state reads; while the
  // engine does not answer they stay where its last answer left them.
  function renderClocks() {
    const s = view.state;
    if (!s) return;
    const run = s.run ?? null;
    const now = view.frozenAt ?? Date.now();

    setText("elapsedTime", run?.startedAt ? fmt.duration(computingMs(s, run, now)) : "00:00:00");

    const completed = run?.completed ?? 0;
    const timed = run?.computedRows ?? 0;
    if (run?.phase === "running" && completed >= 1 && timed >= 1) {
      const remaining = (run.computeMs / timed) * ((run.total ?? 0) - completed) / Math.max(1, run.workers ?? 1);
      setText("globalEta", `Temps restant indicatif : ${fmt.duration(remaining)}`);
    } else {
      setText("globalEta", "Estimation : après les premiers résultats");
    }

    const banner = $("busyBanner");
    const wait = run?.waiting ?? null;
    banner.hidden = !wait;
    if (wait) {
      const secs = Math.max(0, Math.ceil((Date.parse(wait.nextRetryAt) - now) / 1000)) || 0;
      setText("busyMessage", `${wait.store} · ${fmt.month(wait.month)} · ${wait.reason} Le magasin sera réessayé sans perdre les résultats précédents.`);
      setText("busyCountdown", `Nouvel essai dans ${secs} s · ${wait.retries} refus Hiboutik · arrêt manuel toujours possible`);
    }

    const test = s.test ?? {};
    setText("testClock", test.status === "running" ? fmt.duration(sinceMs(test.startedAt, now))
      : typeof test.elapsedMs === "number" ? fmt.duration(test.elapsedMs) : "—");

    renderWorkers(now);
  }

  function renderWorkers(now) {
    const s = view.state ?? {};
    const run = s.run ?? null;
    const workers = Array.isArray(s.workers) ? s.workers : [];
    const count = Math.max(1, run?.workers ?? 1, workers.length);
    const tiles = [];
    for (let i = 0; i < count; i += 1) {
      const worker = workers.find((w) => Number(w.id) === i + 1) ?? workers[i] ?? null;
      const isWaiting = worker?.status === "waiting";
      const hasStore = Boolean(worker?.store);
      const name = hasStore ? worker.store : s.busy ? "Disponible" : "En attente";
      let caption;
      if (isWaiting) caption = "Hiboutik occupé · pause automatique";
      else if (hasStore) {
        const ms = worker.startedAt ? sinceMs(worker.startedAt, now) : worker.elapsedMs;
        caption = `${fmt.month(worker.month)} · ${fmt.duration(ms)}`;
      } else caption = s.busy ? "Prêt pour le prochain magasin" : "Inactif";
      const tone = isWaiting ? "amber" : hasStore ? "green" : "grey";
      tiles.push(el("div", { class: `worker-tile tone-${tone}` }, [
        el("span", { class: "worker-title", text: `WORKER ${String(i + 1).padStart(2, "0")}` }),
        el("strong", { class: "worker-name", text: name }),
        el("small", { class: "worker-caption", text: caption }),
      ]));
    }
    replaceIfChanged($("liveWorkers"), tiles);
  }

  // One read at a time. A poll that finds a read in progress is dropped; a fresh read asked for
  // meanwhile (after a command) runs right after it, and the promise returned settles once that
  // later read is done. Polls never ask for another turn, so a slow engine cannot keep the loop,
  // and the action flag waiting on it, going for ever.
  function readState({ fresh = false } = {}) {
    if (view.stateLoop) {
      if (fresh) view.stateAgain = true;
      return view.stateLoop;
    }
    view.stateLoop = (async () => {
      try {
        do {
          view.stateAgain = false;
          let state;
          try {
            state = await request("/api/state");
          } catch {
            showUnreachable();
            continue;
          }
          view.state = state;
          view.frozenAt = null;
          view.lastStateAt = Date.now();
          renderState(view.state);
          await refreshShownRoute();
        } while (view.stateAgain);
      } finally {
        view.stateLoop = null;
      }
    })();
    return view.stateLoop;
  }

  // What the page last heard may no longer be true: the clocks stop where the last answer left
  // them and the state is shown as unknown until the engine answers again.
  function showUnreachable() {
    if (view.frozenAt === null) view.frozenAt = view.lastStateAt ?? Date.now();
    setText("statusLabel", UNREACHABLE);
    $("statusLabel").classList.add("offline");
    setText("statusDetail", "État du moteur inconnu");
    setText("sideStatus", "État inconnu");
    setTone($("sideSignal"), "grey");
    setTone($("statusDot"), "grey");
    setText("runPhase", "ÉTAT INCONNU");
    setTone($("runPhase"), "grey");
    renderClocks();
  }

  // ---- Shown route, months and results ----------------------------------------------------

  const STEP_LABELS = {
    done: ["✓ Terminé", "green"],
    waiting: ["◷ Hiboutik occupé", "amber"],
    running: ["◌ En cours", "green"],
    interrupted: ["⚠ Interrompu", "amber"],
  };

  function showCurrentRoute() {
    view.picked = null;
    view.historySeq += 1;  // a history reply still on its way is no longer wanted
  }

  function setShownRoute(run) {
    const id = run?.id ?? null;
    if (id !== view.shownRouteId) {
      view.shownRouteId = id;
      view.manualMonth = false;
    }
    if (!view.manualMonth) {
      view.shownStepId = run ? (run.activeStep ?? run.steps?.[run.steps.length - 1]?.id ?? null) : null;
    }
  }

  function renderMonthTabs(run) {
    const box = $("monthTabs");
    if (!run) {
      replaceIfChanged(box, [el("p", { class: "empty", text: "Lance une route pour afficher les périodes." })]);
      return;
    }
    replaceIfChanged(box, (run.steps ?? []).map((step) => {
      const [label, tone] = STEP_LABELS[step.phase] ?? ["En attente", "grey"];
      const active = step.id === view.shownStepId;
      return el("button", {
        type: "button", class: `month-chip tone-${tone}${active ? " active" : ""}`, "aria-pressed": String(active),
        dataset: { step: step.id, focusKey: step.id }, onclick: () => pickMonth(step.id),
      }, [
        el("strong", { text: fmt.month(step.month) }),
        el("span", { text: `${step.done} / ${step.total} magasins` }),
        el("small", { text: label }),
      ]);
    }));
  }

  // Called after every state read: the current route, when it is the one shown, is read again.
  async function refreshShownRoute() {
    if (view.picked) {
      if (view.picked.id === view.state?.run?.id) view.picked = null;
      else {
        renderMonthTabs(view.picked);
        applyEnabling();
        return;
      }
    }
    const run = view.state?.run ?? null;
    setShownRoute(run);
    renderMonthTabs(run);
    if (!run) {
      renderNoResults();
      return;
    }
    await loadResults();
  }

  async function pickMonth(stepId) {
    view.manualMonth = true;
    view.shownStepId = stepId;
    renderMonthTabs(shownRun());
    await loadResults();
  }

  async function loadResults() {
    const routeId = view.shownRouteId;
    const stepId = view.shownStepId;
    if (!routeId) return renderNoResults();
    const seq = ++view.resultsSeq;
    try {
      const reply = await request(query("/api/route", { id: routeId, step: stepId }));
      // The user may have moved to another route or month meanwhile.
      if (seq !== view.resultsSeq || routeId !== view.shownRouteId || stepId !== view.shownStepId) return;
      if (view.picked && view.picked.id === routeId) {
        view.picked = reply.run;
        renderMonthTabs(reply.run);
      }
      renderResults(reply);
    } catch (error) {
      if (seq !== view.resultsSeq || routeId !== view.shownRouteId || stepId !== view.shownStepId) return;
      // Nothing of the month shown before may stay under the new chip, its CSV link least of all.
      const month = shownRun()?.steps?.find((st) => st.id === stepId)?.month;
      view.shownStep = null;
      setText("resultsTitle", month ? fmt.month(month) : "Aucun mois sélectionné");
      setText("resultsSubtitle", error.message);
      setDownload(null, null);
      renderRows([]);
    }
  }

  function renderNoResults() {
    view.shownStep = null;
    setText("resultsTitle", "Aucun mois sélectionné");
    setText("resultsSubtitle", "Lance une route pour afficher ses résultats.");
    setDownload(null, null);
    renderRows([]);
  }

  function renderResults(reply) {
    const step = reply.step ?? {};
    // The month counts come inside the step record (or beside it).
    const counts = step.counts ?? reply.counts ?? {};
    view.shownStep = step;
    setText("resultsTitle", `${fmt.month(step.month)} · ${counts.success ?? 0} magasin(s) OK · ${fmt.money(counts.totalValue)}`);
    setText("resultsSubtitle", `Date de stock ${fmt.date(step.date)} · ${counts.errors ?? 0} erreur(s) · ${counts.done ?? 0}/${counts.total ?? 0} terminés`);
    setDownload(reply.run?.id ?? view.shownRouteId, step.phase === "pending" ? null : step.id);
    renderRows(Array.isArray(step.results) ? step.results : []);
  }

  function setDownload(routeId, stepId) {
    const link = $("downloadBtn");
    const active = Boolean(routeId && stepId);
    link.classList.toggle("disabled", !active);
    link.setAttribute("aria-disabled", String(!active));
    link.href = active ? query("/api/download", { id: routeId, step: stepId }) : "#";
  }

  const STATUS_LABELS = {
    OK: ["OK", "green"],
    DEJA_PRESENT: ["Déjà présent", "green"],
    ERREUR: ["ERREUR", "red"],
  };

  function renderRows(rows) {
    const body = $("resultRows");
    if (!rows.length) {
      replaceIfChanged(body, [el("tr", { class: "empty-row" }, el("td", { colspan: "8", text: "Aucun résultat disponible." }))]);
      return;
    }
    replaceIfChanged(body, rows.map((row) => {
      const [label, tone] = STATUS_LABELS[row.status] ?? [String(row.status ?? ""), "grey"];
      const observation = row.detail || row.verification || "—";
      return el("tr", { class: `status-${tone}` }, [
        el("td", { class: "store-cell" }, [el("strong", { text: String(row.name ?? row.id ?? "") }), el("small", { text: String(row.id ?? "") })]),
        el("td", { text: fmt.date(row.date) }),
        el("td", { class: "num", text: typeof row.products === "number" ? String(row.products) : "—" }),
        el("td", { class: "num money", text: row.status === "OK" ? fmt.money(row.value) : "—" }),
        el("td", {}, el("span", { class: `tag tag-small tone-${tone}`, text: label })),
        el("td", { text: typeof row.worker === "number" ? `W${row.worker}` : "—" }),
        el("td", { class: "mono", text: fmt.duration(row.durationMs) }),
        el("td", { class: "observation", title: observation, text: observation }),
      ]);
    }));
  }

  async function downloadMonth(event) {
    event.preventDefault();
    const link = $("downloadBtn");
    if (link.classList.contains("disabled")) return;
    try {
      const response = await call(link.getAttribute("href"));
      if (!response.ok) {
        let message = `Erreur HTTP ${response.status}`;
        try {
          const data = await response.json();
          if (data && typeof data.error === "string" && data.error) message = data.error;
        } catch { /* the status says enough */ }
        throw new Error(message);
      }
      const blob = await response.blob();
      const disposition = response.headers.get("Content-Disposition") ?? "";
      const name = /filename="([^"]+)"/.exec(disposition)?.[1] ?? view.shownStep?.filename ?? "export.csv";
      const url = URL.createObjectURL(blob);
      const anchor = el("a", { href: url, download: name });
      document.body.append(anchor);
      anchor.click();
      anchor.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    } catch (error) {
      toastError(error);
    }
  }

  // ---- History ----------------------------------------------------------------------------

  async function readHistory() {
    try {
      renderHistory(await request("/api/history"));
    } catch (error) {
      toastError(error);
    }
  }

  function renderHistory(entries) {
    const list = $("historyList");
    if (!Array.isArray(entries) || !entries.length) {
      replaceIfChanged(list, [el("p", { class: "empty", text: "Aucune route enregistrée." })]);
      return;
    }
    replaceIfChanged(list, entries.map((entry) => {
      const type = entry.kind === "catchup" ? "RATTRAPAGE" : entry.kind === "monthly" ? "ROUTE" : "DATE";
      const [status, tone] = entry.phase === "done" ? ["TERMINÉ", "green"]
        : entry.phase === "interrupted" ? ["À REPRENDRE", "amber"] : ["EN COURS", "grey"];
      const period = entry.from !== entry.to ? `${fmt.month(entry.from)} → ${fmt.month(entry.to)}` : fmt.month(entry.from);
      return el("button", { type: "button", class: "history-entry", dataset: { id: entry.id, focusKey: entry.id }, onclick: () => pickHistory(entry.id) }, [
        el("span", { class: "history-top" }, [
          el("span", { class: "history-type", text: `${type} · ${entry.workers} workers` }),
          el("span", { class: `tag tag-small tone-${tone}`, text: status }),
        ]),
        el("strong", { class: "history-name", text: String(entry.groupName ?? "") }),
        el("small", { class: "history-line", text: `${period} · ${entry.completed}/${entry.total} traités` }),
      ]);
    }));
  }

  async function pickHistory(id) {
    const seq = ++view.historySeq;
    try {
      const reply = await request(query("/api/route", { id }));
      // Only the last pick counts: an earlier one answered late would show, and Resume act on, the wrong route.
      if (seq !== view.historySeq) return;
      const run = reply.run;
      view.picked = run.id === view.state?.run?.id ? null : run;
      view.shownRouteId = null;  // a new shown route: the manual month is forgotten
      setShownRoute(run);
      renderMonthTabs(run);
      applyEnabling();
      $("resultats").scrollIntoView({ behavior: "smooth", block: "start" });
      toast(`Historique chargé : ${run.groupName}`, "success");
      await loadResults();
    } catch (error) {
      if (seq === view.historySeq) toastError(error);
    }
  }

  // ---- Commands ---------------------------------------------------------------------------

  function routeIdForCommand() {
    const id = shownRun()?.id;
    if (!id) throw new Error("Aucune route.");
    return id;
  }

  const commands = {
    async connect() {
      const reply = await request("/api/connect", {});
      toast(reply.message, "success");
    },
    async discover() {
      const reply = await request("/api/discover", {});
      applyDiscovery(reply, reply.groups, { keepChoice: true });
      clearCatchAnalysis();
      applyEnabling();
      toast(`${view.stores.length} magasins détectés, groupes disponibles.`, "success");
    },
    async test() {
      const input = planInput();
      const reply = await request("/api/test", input);
      const p = reply.preview ?? {};
      toast(`Test : ${p.store} · ${fmt.money(p.amount)} · ${p.products} produits`, "success");
    },
    async start() {
      const input = planInput();
      if (!input.storeIds.length) throw new Error("Sélectionne des magasins.");
      const reply = await request("/api/start", input);
      showCurrentRoute();
      toast(reply.message, "success");
      await readHistory();
    },
    async stop() {
      const reply = await request("/api/stop", {});
      toast(reply.message, "success");
    },
    async resume() {
      const reply = await request("/api/resume", { id: routeIdForCommand() });
      showCurrentRoute();
      toast(reply.message, "success");
    },
    async retry() {
      const reply = await request("/api/retry-errors", { id: routeIdForCommand() });
      showCurrentRoute();
      toast(reply.message, "success");
    },
    async openExports() {
      const reply = await request("/api/open-exports", {});
      toast(reply.message, "success");
    },
    async diagnostic() {
      const reply = await request("/api/diagnostic");
      const text = JSON.stringify(reply, null, 2);
      try {
        await navigator.clipboard.writeText(text);
        toast("Diagnostic copié (aucun cookie ou mot de passe).", "success");
      } catch {
        toast(`Diagnostic : ${text.slice(0, 180)}`);
      }
    },
  };

  // ---- Group editor -----------------------------------------------------------------------

  const NEW_GROUP = "";
  const editor = { id: NEW_GROUP, selection: new Set() };

  function openGroupEditor() {
    if (!view.stores.length) {
      toast("Analyse Hiboutik avant de gérer les groupes.", "error");
      return;
    }
    if (view.groupChoice === CUSTOM || !groupById(view.groupChoice)) editGroup(NEW_GROUP, new Set(view.selection));
    else editGroup(view.groupChoice);
    $("groupFilter").value = "";
    renderEditorStores();
    const modal = $("groupModal");
    if (!modal.open) modal.showModal();
  }

  function closeGroupEditor() {
    const modal = $("groupModal");
    if (modal.open) modal.close();
  }

  function editGroup(id, selection) {
    const group = groupById(id);
    editor.id = group ? group.id : NEW_GROUP;
    editor.selection = selection ?? new Set(group ? group.storeIds : []);
    $("groupName").value = group ? group.name : "";
    renderEditor();
  }

  function renderEditor() {
    const readOnly = editor.id === "global";
    const items = [{ id: NEW_GROUP, name: "+ Nouveau groupe" }, ...view.groups];
    $("groupEditorList").replaceChildren(...items.map((g) => el("button", {
      type: "button", role: "option", class: `group-item${g.id === editor.id ? " active" : ""}`,
      "aria-selected": String(g.id === editor.id), onclick: () => { editGroup(g.id); renderEditorStores(); },
    }, [el("span", { text: g.name }), g.storeIds ? el("small", { text: String(g.storeIds.length) }) : null])));
    $("groupName").disabled = readOnly;
    $("groupSave").disabled = readOnly;
    $("groupDelete").disabled = readOnly || editor.id === NEW_GROUP;
    renderEditorStores();
  }

  function renderEditorStores() {
    const readOnly = editor.id === "global";
    const needle = fmt.fold($("groupFilter").value.trim());
    const shown = needle ? view.stores.filter((s) => fmt.fold(s.name).includes(needle)) : view.stores;
    $("groupStores").replaceChildren(...shown.map((store) => {
      const box = el("input", { type: "checkbox", value: store.id });
      box.checked = editor.selection.has(store.id);
      box.disabled = readOnly;
      return el("label", { class: `store${box.checked ? " checked" : ""}` }, [box, el("span", { class: "store-name", text: store.name })]);
    }));
    setText("groupCount", `${editor.selection.size} sélectionné(s)`);
  }

  async function saveGroup() {
    const name = $("groupName").value.trim();
    if (!name) throw new Error("Donne un nom à ce groupe.");
    const storeIds = orderedIds(editor.selection);
    const reply = await request("/api/groups", {
      action: editor.id === NEW_GROUP ? "create" : "update", id: editor.id, name, storeIds,
    });
    setGroups(reply.groups);
    const saved = groupById(reply.id ?? reply.group?.id ?? editor.id) ?? view.groups.find((g) => g.name === name);
    if (saved) applyGroup(saved.id);
    renderCatalogue();
    closeGroupEditor();
    toast("Groupe enregistré et conservé pour les prochains lancements.", "success");
  }

  async function deleteGroup() {
    if (editor.id === NEW_GROUP || editor.id === "global") return;
    if (!window.confirm("Supprimer ce groupe enregistré ? Les CSV existants resteront conservés.")) return;
    const reply = await request("/api/groups", { action: "delete", id: editor.id, storeIds: [] });
    setGroups(reply.groups);
    applyGroup("global");
    renderCatalogue();
    closeGroupEditor();
    toast("Groupe supprimé.", "success");
  }

  function orderedIds(set) {
    const order = new Map(view.stores.map((s, i) => [s.id, i]));
    return [...set].sort((a, b) => (order.get(a) ?? Infinity) - (order.get(b) ?? Infinity));
  }

  // ---- Wiring -----------------------------------------------------------------------------

  function bind(id, work) {
    const button = $(id);
    button.addEventListener("click", () => action(button, work));
  }

  function wire() {
    bind("connectBtn", commands.connect);
    bind("discoverBtn", commands.discover);
    bind("testBtn", commands.test);
    bind("startBtn", commands.start);
    $("stopBtn").addEventListener("click", () => stopAction($("stopBtn")));
    bind("resumeBtn", commands.resume);
    bind("retryBtn", commands.retry);
    bind("openExportsBtn", commands.openExports);
    bind("diagnosticBtn", commands.diagnostic);
    bind("groupSave", saveGroup);
    bind("groupDelete", deleteGroup);

    $("refreshHistoryBtn").addEventListener("click", () => readHistory());
    $("downloadBtn").addEventListener("click", downloadMonth);

    $("groupSelect").addEventListener("change", (event) => {
      if (event.target.value === CUSTOM) return;
      applyGroup(event.target.value);
      renderCatalogue();
    });
    $("searchStores").addEventListener("input", renderStores);
    $("storesList").addEventListener("change", (event) => {
      const box = event.target;
      if (box.type !== "checkbox") return;
      if (box.checked) view.selection.add(box.value);
      else view.selection.delete(box.value);
      selectionChangedByHand();
    });
    $("selectVisible").addEventListener("click", () => {
      for (const store of filteredStores()) view.selection.add(store.id);
      selectionChangedByHand();
    });
    $("clearStores").addEventListener("click", () => {
      view.selection.clear();
      selectionChangedByHand();
    });

    $("modeMonthly").addEventListener("click", () => setMode("monthly"));
    $("modeSingle").addEventListener("click", () => setMode("single"));
    for (const id of ["fromMonth", "toMonth", "valuationDate", "methodSelect", "hideSelect"]) {
      $(id).addEventListener("input", formChanged);
      $(id).addEventListener("change", formChanged);
    }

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
      const known = new Set(view.stores.map((s) => s.id));
      catchup.choice = new Set(group.storeIds.filter((id) => known.has(id)));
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

    $("manageGroupsBtn").addEventListener("click", openGroupEditor);
    $("groupClose").addEventListener("click", closeGroupEditor);
    $("groupCancel").addEventListener("click", closeGroupEditor);
    $("groupModal").addEventListener("click", (event) => {
      if (event.target === event.currentTarget) closeGroupEditor();  // the backdrop
    });
    $("groupModal").addEventListener("close", () => document.body.append($("toast")));
    // A tap puts the bubble away at once, for whoever needs what lies under it.
    $("toast").addEventListener("click", () => { $("toast").hidden = true; });
    $("groupFilter").addEventListener("input", renderEditorStores);
    $("groupStores").addEventListener("change", (event) => {
      const box = event.target;
      if (box.type !== "checkbox") return;
      if (box.checked) editor.selection.add(box.value);
      else editor.selection.delete(box.value);
      box.closest("label").classList.toggle("checked", box.checked);
      setText("groupCount", `${editor.selection.size} sélectionné(s)`);
    });
  }

  // The shops' months are those of Paris, whatever the time zone of the PC's browser.
  function parisToday() {
    const parts = new Intl.DateTimeFormat("en-CA", { timeZone: PARIS, year: "numeric", month: "2-digit", day: "2-digit" })
      .formatToParts(new Date());
    const part = (type) => parts.find((p) => p.type === type)?.value;
    return `${part("year")}-${part("month")}-${part("day")}`;
  }

  function setInitialDates() {
    const today = parisToday();
    $("fromMonth").value = today.slice(0, 7);
    $("toMonth").value = today.slice(0, 7);
    $("valuationDate").value = today;
    setInitialCatchup(today);
  }

  async function start() {
    wire();
    watchLayout();
    setInitialDates();
    setMode("monthly");
    renderCatalogue();
    catchChanged();
    renderNoResults();
    renderMonthTabs(null);
    renderWorkers(Date.now());
    try {
      const setup = await request("/api/setup");
      applyDiscovery(setup.discovery, setup.groups, { keepChoice: false });
      await readState();
      await readHistory();
    } catch (error) {
      toastError(error);
    }
    setInterval(() => readState(), STATE_EVERY_MS);
    setInterval(readHistory, HISTORY_EVERY_MS);
    setInterval(renderClocks, 1000);
  }

  // Exposed for the page tests of the formatting rules.
  window.tolvenarFormat = fmt;

  start();
})();
