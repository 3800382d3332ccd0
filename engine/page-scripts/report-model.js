// The report model of a document: the tab's own, or, given a text, one parsed from it with
// DOMParser (no script runs, nothing loads). The engine certifies the report from this alone.
//   { tables: [text, …], password, pageText, bodyText? }
// Each table is one text, its rows one per line: the row's flags (1 = inside a tfoot, 2 = holds
// an element with colspan, 4 = its table is still the one marked before the submission,
// mark-page.js), then each cell's trimmed text after a "|", with "\" written "\\", "|" "\p" and
// a line break "\n". Strings cross the DevTools connection faster than arrays of strings, and
// every byte counts: a large report takes longer to send than to read.
// `scope`, for the tab's own document: `marked` leaves what the mark still holds out of the
// lock test's text and flags the marked tables; `tables` false reads no table (a lock test).
// `elide` {headerRows, phrases, labels}: a cell the rules cannot read is sent empty. Past the
// first `headerRows` rows of a table (where its header may be), the rules read a row's cells as
// numbers (a text without a digit is no number, as an empty one) and nothing else, unless the
// row sits in a tfoot, its cells might hold one of the `phrases` (a row without data) or its
// first cell might start with one of the `labels` (a footer's): such rows are sent whole. "Might"
// is judged on the raw text, where each letter of a phrase may also be any character from U+00C0
// on (an accented letter, before the rules fold it) followed by combining marks, and a space any
// run of white space and marks: that can keep too much, never too little.
(text, withBody, scope, elide) => {
  const doc = typeof text === 'string' ? new DOMParser().parseFromString(text, 'text/html') : document;
  const mark = doc === document && scope && scope.marked ? window.__tolvenarMark : undefined;
  const readTables = !scope || scope.tables !== false;
  // A lone surrogate (left by a page script) would make the answer unreadable.
  const wf = (s) => (s.isWellFormed === undefined || s.isWellFormed() ? s : s.toWellFormed());
  // Every rule reads a no-break space as a space and the euro sign as the dollar sign (a
  // currency sign that numbers drop, no letter for the words): sent as ASCII, the text is much
  // smaller on the wire.
  const ascii = (s) => s.replace(/[\u00a0\u202f\u20ac]/g, (c) => (c === '\u20ac' ? '$' : ' '));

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

  const headerRows = elide ? elide.headerRows : Infinity;
  const MARKS = '[\\u0300-\\u036f]';
  const inClass = (c) => c.replace(/[\\\]^-]/g, '\\$&');
  const loose = (words) => words.map((w) => Array.from(w, (c) => (c === ' '
    ? '[\\s\\u0300-\\u036f]+'
    : `[${inClass(c)}${inClass(c.toUpperCase())}\\u00c0-\\uffff]${MARKS}*`)).join('')).join('|');
  const phrase = elide ? new RegExp(loose(elide.phrases)) : null;
  const label = elide ? new RegExp(`^[\\s\\u0300-\\u036f]*(?:${loose(elide.labels)})`) : null;
  const escape = (s) => (/[\\|\n]/.test(s) ? s.replace(/[\\|\n]/g, (c) => (c === '\\' ? '\\\\' : c === '|' ? '\\p' : '\\n')) : s);

  // A nested table's rows are read again for each table around it: rare, and cheaper than
  // remembering every row.
  const tableText = (table) => {
    const marked = mark && mark.tables.has(table) ? MARKED : 0;
    const trs = table.getElementsByTagName('tr');
    const rows = new Array(trs.length);
    for (let r = 0; r < trs.length; r += 1) {
      const cells = trs[r].cells || [];  // its direct td and th; none for an SVG element named tr
      const texts = new Array(cells.length);
      for (let i = 0; i < cells.length; i += 1) texts[i] = cells[i].textContent.trim();
      rows[r] = texts;
    }
    // One search through the whole table first: a phrase is rare, its rows are then looked for.
    const phraseRows = elide && phrase.test(rows.map((texts) => texts.join(' ')).join('\n'));
    const lines = new Array(trs.length);
    for (let r = 0; r < trs.length; r += 1) {
      const texts = rows[r];
      const rowFlags = (flags.get(trs[r]) || 0) | marked;
      const whole = !elide || r < headerRows || (rowFlags & IN_TFOOT) !== 0 ||
        (texts.length > 0 && label.test(texts[0])) || (phraseRows && phrase.test(texts.join(' ')));
      let line = String(rowFlags);
      for (let i = 0; i < texts.length; i += 1) {
        const t = texts[i];
        line += whole || /[0-9]/.test(t) ? `|${escape(t)}` : '|';
      }
      lines[r] = line;
    }
    return wf(ascii(lines.join('\n')));
  };
  const tables = readTables ? Array.from(doc.getElementsByTagName('table'), tableText) : [];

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
  const model = { tables, password, pageText: wf(parts.join(' ')).replace(/[\u00a0\u202f]/g, ' ') };
  if (withBody || password) model.bodyText = wf(doc.body ? doc.body.textContent : '').replace(/[\u00a0\u202f]/g, ' ');
  return model;
}
