// The report model of a document: the tab's own, or, given a text, one parsed from it with
// DOMParser (no script runs, nothing loads). The engine certifies the report from this alone.
// It comes back as JSON text, which crosses the DevTools connection much faster than an object:
//   { tables: [ [row, …], … ], password, pageText, bodyText? }
// each row being [flags, cell texts…] with flags 1 = inside a tfoot, 2 = holds an element with
// colspan, 4 = its table is still the one marked before the submission (mark-page.js). The
// body's text, as large as the page, comes only with `withBody` or a password field.
// `scope`, for the tab's own document: `marked` leaves what the mark still holds out of the
// lock test's text and flags the marked tables; `tables` false reads no table (a lock test).
(text, withBody, scope) => {
  const doc = typeof text === 'string' ? new DOMParser().parseFromString(text, 'text/html') : document;
  const mark = doc === document && scope && scope.marked ? window.__tolvenarMark : undefined;
  const readTables = !scope || scope.tables !== false;
  // A lone surrogate (left by a page script) would make the JSON unreadable.
  const wf = (s) => (s.isWellFormed === undefined || s.isWellFormed() ? s : s.toWellFormed());

  const IN_TFOOT = 1;
  const COLSPAN = 2;
  const MARKED = 4;
  const flags = new Map();
  for (const foot of doc.getElementsByTagName('tfoot')) {
    for (const tr of foot.getElementsByTagName('tr')) flags.set(tr, IN_TFOOT);
  }
  // Every tr above an element with colspan holds it.
  for (const el of doc.querySelectorAll('[colspan]')) {
    for (let up = el.parentElement; up; up = up.parentElement) {
      if (up.localName === 'tr') flags.set(up, (flags.get(up) || 0) | COLSPAN);
    }
  }

  // A nested table's rows are read again for each table around it: rare, and cheaper than
  // remembering every row.
  const rowModel = (tr, marked) => {
    const row = [(flags.get(tr) || 0) | marked];
    const cells = tr.cells || [];  // its direct td and th
    for (let i = 0; i < cells.length; i += 1) row.push(wf(cells[i].textContent.trim()));
    return row;
  };
  const tables = readTables
    ? Array.from(doc.getElementsByTagName('table'), (table) => {
      const marked = mark && mark.tables.has(table) ? MARKED : 0;
      return Array.from(table.getElementsByTagName('tr'), (tr) => rowModel(tr, marked));
    })
    : [];

  // What the lock test reads: the text outside scripts and styles, a space where tags were.
  // A white-space run reads as one space there, so text nodes of white space alone are left out.
  // Every lock phrase holds "already" or "cours", and only a "<" in the text can join words
  // there: without any of them the test cannot find a lock, and the text (as large as the
  // page, slow to gather and to send) is left empty.
  const parts = [];
  const root = doc.documentElement;
  if (root && /already|cours|</i.test(root.textContent)) {
    const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentNode && node.parentNode.localName;
      if (mark && mark.texts.has(node)) continue;
      if (parent !== 'script' && parent !== 'style' && /\S/.test(node.data)) parts.push(node.data);
    }
  }

  const password = doc.querySelector('input[type="password"]') !== null;
  const model = { tables, password, pageText: wf(parts.join(' ')) };
  if (withBody || password) model.bodyText = wf(doc.body ? doc.body.textContent : '');
  // Every rule reads a no-break space as a space; sent as one, the text is smaller on the wire.
  return JSON.stringify(model).replace(/[\u00a0\u202f]/g, ' ');
}
