// Reads Synthèses > Annuelle as it is shown: the four filters and Valider recognised from the
// visible controls (never from Hiboutik's field names), the one report table with every row of
// every DataTables page, and what says that the page is not usable yet. With an array of texts
// as argument it answers their normalised forms instead, so that the engine can check that this
// normalisation is its own.
(probe) => {
  const norm = (value) =>
    (value === null || value === undefined ? '' : String(value))
      .normalize('NFD')
      .replace(/[\u0300-\u036f]/g, '')
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, ' ')
      .trim();
  if (Array.isArray(probe)) return probe.map(norm);

  const BUTTONS = 'button, input[type="submit"], input[type="button"], a.btn, [role="button"]';
  const visible = (el) => {
    if (!(el.offsetWidth || el.offsetHeight || el.getClientRects().length)) return false;
    return getComputedStyle(el).visibility !== 'hidden';
  };
  const text = (el) => (el ? String(el.innerText !== undefined ? el.innerText : el.textContent || '') : '');

  const allSelects = Array.from(document.querySelectorAll('select'));
  const selects = allSelects.filter((el) => visible(el) && !el.disabled);

  const labelOf = (el) => {
    const attached = Array.from(el.labels || []).map((l) => text(l)).join(' ');
    if (attached.trim()) return norm(attached);
    const aria = el.getAttribute('aria-label');
    if (aria && aria.trim()) return norm(aria);
    let node = el.parentElement;
    for (let depth = 0; node && depth < 4; depth += 1, node = node.parentElement) {
      const lists = Array.from(node.querySelectorAll('select')).filter(visible);
      if (lists.length > 1) break;
      const label = Array.from(node.querySelectorAll('label')).find((l) => text(l).trim());
      if (label) return norm(text(label));
    }
    const before = el.previousElementSibling || (el.parentElement && el.parentElement.previousElementSibling);
    return before ? norm(text(before)) : '';
  };

  const record = (el) => ({
    i: allSelects.indexOf(el),
    label: labelOf(el),
    name: el.getAttribute('name') || '',
    id: el.id || '',
    selected: Array.from(el.selectedOptions || []).map((o) => o.value),
    options: Array.from(el.options)
      .filter((o) => !o.disabled)
      .map((o) => ({ value: o.value, text: String(o.text || '').trim() })),
    visible: true,
  });
  const lists = selects.map((el) => ({ el, rec: record(el) }));
  const optionNorms = (l) => l.rec.options.map((o) => norm(o.text));
  const single = (candidates) => (candidates.length === 1 ? candidates[0] : null);

  const headingRe = /^(?:syntheses? )?annuelle$/;
  const annualHeading =
    Array.from(document.querySelectorAll('h1, h2, h3, h4, .page-header, .page-title')).some(
      (el) => visible(el) && headingRe.test(norm(text(el))),
    ) || text(document.body).split(/\r?\n/).some((line) => /^syntheses? annuelle$/.test(norm(line)));

  const yearCandidates = lists.filter((l) => optionNorms(l).filter((t) => /^20\d\d$/.test(t)).length >= 2);
  const monthCandidates = lists.filter((l) => {
    const texts = optionNorms(l);
    return texts.includes('janvier') && texts.includes('decembre');
  });
  const year = single(yearCandidates);
  const month = single(monthCandidates);

  const rest = lists.filter((l) => !yearCandidates.includes(l) && !monthCandidates.includes(l));
  const typeCandidates = rest.filter((l) => optionNorms(l).includes('total'));
  const type =
    single(typeCandidates.filter((l) => l.rec.label === 'type')) ||
    single(typeCandidates.filter((l) => optionNorms(l).some((t) => ['categories', 'marques', 'fournisseurs'].includes(t)))) ||
    single(typeCandidates);

  const remaining = rest.filter((l) => l !== type);
  const byLabel = remaining.filter((l) => /(?:^| )points? de vente(?: |$)/.test(l.rec.label));
  const byOptions = remaining.filter((l) =>
    l.rec.options.some((o) => /\b(?:QRN|QZL)\b\s*\|/i.test(o.text) || /^licence /.test(norm(o.text))),
  );
  let store = single(byLabel) || single(byOptions);
  if (!store && annualHeading && year && month && type) store = single(remaining.filter((l) => l.rec.options.length > 1));

  const buttonEls = Array.from(document.querySelectorAll(BUTTONS));
  const buttonText = (el) => {
    for (const candidate of [text(el), el.value, el.textContent, el.getAttribute('aria-label'), el.getAttribute('title')]) {
      const value = norm(candidate);
      if (value) return value;
    }
    return '';
  };
  const matching = buttonEls
    .map((el, i) => ({ el, rec: { i, visible: true, text: buttonText(el), matches: true } }))
    .filter((b) => visible(b.el) && !b.el.disabled && ['valider', 'validate'].includes(b.rec.text));
  const storeForm = store && store.el.form;
  const inForm = storeForm ? matching.filter((b) => b.el.form === storeForm || storeForm.contains(b.el)) : [];
  const button = single(inForm) || single(matching);

  const isRed = (el) => {
    if (['text-danger', 'bg-danger', 'btn-danger', 'danger'].some((c) => el.classList.contains(c))) return true;
    const m = /rgba?\(\s*(\d+)[,\s]+(\d+)[,\s]+(\d+)/.exec(getComputedStyle(el).color || '');
    return !!m && +m[1] > 150 && +m[2] < 80 && +m[3] < 100;
  };
  const stale = (tr) => {
    const first = tr.cells[0];
    return !!first && (isRed(first) || Array.from(first.querySelectorAll('*')).some(isRed));
  };

  // Rows of a DataTables table are read while attached: every page drawn at once with no
  // search, then the user's length, search and page put back. Detached rows have no computed
  // colour, and deferred rendering leaves rows without a node.
  const readRows = (table) => {
    const $ = window.jQuery;
    const managed = $ && $.fn && $.fn.dataTable && $.fn.dataTable.isDataTable(table);
    // Texts and colours now, while the rows are in the document.
    const fromBody = () =>
      Array.from(table.tBodies)
        .flatMap((body) => Array.from(body.rows))
        .filter((tr) => !tr.querySelector('td.dataTables_empty'))
        .map((tr) => ({
          cells: Array.from(tr.cells).filter((c) => c.tagName === 'TD').map((c) => text(c).trim()),
          stale: stale(tr),
        }));
    if (!managed) return fromBody();
    const api = $(table).DataTable();
    const settings = api.settings()[0];
    if (settings && settings.oFeatures && settings.oFeatures.bServerSide) return null;
    const expected = api.rows().count();
    const length = api.page.len();
    const page = api.page();
    const search = api.search();
    const columnSearches = api.columns().search().toArray();
    let rows;
    try {
      api.search('');
      api.columns().search('');
      api.page.len(-1).draw(false);
      rows = fromBody();
    } finally {
      api.search(search);
      columnSearches.forEach((value, index) => api.column(index).search(value));
      api.page.len(length).draw(false);
      api.page(page).draw(false);
    }
    return rows.length < expected ? null : rows;
  };

  let reportLike = 0;
  const complete = [];
  let unreadable = false;
  for (const table of Array.from(document.querySelectorAll('table'))) {
    const head = table.tHead;
    const lastRow = head && head.rows.length ? head.rows[head.rows.length - 1] : null;
    const headers = lastRow ? Array.from(lastRow.querySelectorAll('th')).map((th) => text(th).trim()) : [];
    if (!headers.length) continue;
    const normalised = headers.map(norm);
    const money = ['ca ht', 'pa ht', 'marge ht', 'ca ttc'].filter((c) => normalised.includes(c)).length;
    if (money >= 2) reportLike += 1;
    if (money < 4) continue;
    const rows = readRows(table);
    if (!rows) {
      unreadable = true;
      continue;
    }
    complete.push({ headers, rows });
  }

  const loading =
    document.readyState !== 'complete' ||
    Array.from(document.querySelectorAll('.dataTables_processing, .dt-processing, [aria-busy="true"], .loading-overlay')).some(visible);
  // Cut by characters, not UTF-16 units, so that no half of a character is left.
  const alertText = Array.from(
    Array.from(document.querySelectorAll('.alert-danger, .alert-error, [role="alert"]'))
      .filter(visible)
      .map((el) => text(el).trim())
      .filter((t) => t)
      .join(' '),
  )
    .slice(0, 600)
    .join('');
  // The rendered text: a script or a style holding the sentence is no lock.
  const busy = /an\s+inventory\s+process\s+is\s+already\s+running/i.exec(text(document.body));

  return {
    loading,
    reportLike,
    alertText,
    url: location.href,
    annualHeading,
    login: Array.from(document.querySelectorAll('input[type="password"]')).some(visible),
    store: store ? store.rec : null,
    year: year ? year.rec : null,
    month: month ? month.rec : null,
    type: type ? type.rec : null,
    button: button ? button.rec : null,
    table: complete.length === 1 && !unreadable ? complete[0] : null,
    busyMessage: busy ? busy[0] : '',
    diagnostics: {
      selects: selects.length,
      year: yearCandidates.length,
      month: monthCandidates.length,
      type: typeCandidates.length,
      store: byLabel.length || byOptions.length,
      buttons: matching.length,
    },
  };
}
