// The report model of a document: the tab's own, or, given a text (or {token, path}: the answer
// the tab holds, replay.js), one parsed from it with DOMParser (no script runs, nothing loads).
// The engine certifies the report from this alone.
//   { tables: [text, …], password, pageText, bodyText? }
// Each table is one text, its rows one per line: the row's flags (1 = inside a tfoot, 2 = holds
// an element with colspan, 4 = its table is still the one marked before the submission,
// mark-page.js), then each cell's trimmed text after a "|", with "\" written "\\", "|" "\p" and
// a line break "\n". Strings cross the DevTools connection faster than arrays of strings, and
// every byte counts: a large report takes longer to send than to read.
// `scope`, for the tab's own document: `marked` leaves what the mark still holds out of the
// lock test's text and flags the marked tables; `tables` false reads no table (a lock test).
// `elide` {headerRows, phrases, labels, numberHeaders}: a cell the rules cannot read is sent
// empty. Past the first `headerRows` rows of a table (where its header may be), the rules read
// a row's cells as numbers (a text without a digit is no number, as an empty one), and only in
// the columns one of the first rows might name with one of the `numberHeaders` (a quantity, a
// price, a total): those are sent as the number rules reduce them, the others empty. Unless the
// row sits in a tfoot, its cells might hold one of the `phrases` (a row without data) or its
// first cell might start with one of the `labels` (a footer's): such rows are sent whole.
// "Might" is judged on the raw text, where each letter of a word may also be any character from
// U+00C0 on (an accented letter, before the rules fold it) followed by combining marks, and a
// space any run of white space and marks: that can keep too much, never too little.
// An answer the tab fetched (replay.js) may already have its model read, while the answer was on
// its way to the engine: that model is answered (once its reading ends) when it was read from the
// same place in the answer with the same elision; `text.now` reads anew whatever was prepared.
(text, withBody, scope, elide) => {
  if (text && text.token && !text.now && !withBody && !scope) {
    const answer = window.__tolvenarAnswer;
    if (answer && answer.token === text.token && answer.prepared) {
      const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
      return answer.prepared.then((p) => (p && same(p.path, text.path) && same(p.elide, elide)
        ? p.model
        : read()));
    }
  }
  return read();

  function read() {
    // An answer this tab fetched itself (replay.js), found where the engine unwrapped it.
    const held = () => {
      const answer = window.__tolvenarAnswer;
      if (!answer || answer.token !== text.token) throw new Error('Réponse Hiboutik absente de l’onglet.');
      let value = text.path.length === 0 ? answer.body : JSON.parse(answer.body);
      for (const key of text.path) value = value === null || value === undefined ? undefined : value[key];
      if (typeof value !== 'string') throw new Error('Réponse Hiboutik absente de l’onglet.');
      return value;
    };
    const source = typeof text === 'string' ? text : text && text.token ? held() : null;
    const doc = source !== null ? new DOMParser().parseFromString(source, 'text/html') : document;
    const mark = doc === document && scope && scope.marked ? window.__tolvenarMark : undefined;
    const readTables = !scope || scope.tables !== false;
    // A lone surrogate (left by a page script) would make the answer unreadable.
    const wf = (s) => (s.isWellFormed === undefined || s.isWellFormed() ? s : s.toWellFormed());
    // Every rule reads a no-break space as a space and the euro sign as the dollar sign (a
    // currency sign that numbers drop, no letter for the words): sent as ASCII, the text is much
    // smaller on the wire.
    const ascii = (s) => s.replace(/[\u00a0\u202f]/g, ' ').replace(/\u20ac/g, '$');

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
    const numberHeader = elide ? new RegExp(loose(elide.numberHeaders)) : null;
    const escape = (s) => (/[\\|\n]/.test(s) ? s.replace(/[\\|\n]/g, (c) => (c === '\\' ? '\\\\' : c === '|' ? '\\p' : '\\n')) : s);
    const DIGIT = /[0-9]/;
    // A cell read only as a number, as the number rules see it once they have dropped white
    // space and currency signs, checked for accounting parentheses, and kept digits, separators
    // and minus signs: "1 234,56 €" is sent "1234,56", "(12,50 €)" "(12,50)". It reads the same.
    const number = (t) => {
      const compact = t.replace(/[\s$\u00a3\u20ac]/g, '');
      const kept = compact.replace(/[^0-9,.-]/g, '');
      return compact.startsWith('(') && compact.endsWith(')') ? `(${kept})` : kept;
    };

    // A nested table's rows are read again for each table around it: rare, and cheaper than
    // remembering every row.
    const tableText = (table) => {
      const marked = mark && mark.tables.has(table) ? MARKED : 0;
      const trs = table.getElementsByTagName('tr');
      const count = trs.length;
      const rows = new Array(count);
      // A row's cells are its direct td and th (none for an SVG element named tr), found by
      // walking its children: cheaper than a collection per row.
      for (let r = 0; r < count; r += 1) {
        const tr = trs[r];
        const texts = [];
        if (tr instanceof HTMLTableRowElement) {
          for (let cell = tr.firstElementChild; cell; cell = cell.nextElementSibling) {
            if (cell instanceof HTMLTableCellElement) texts.push(cell.textContent.trim());
          }
        }
        rows[r] = texts;
      }
      // The columns a header row might name as a quantity, a price or a total.
      const numberColumn = [];
      for (let r = 0; elide && r < Math.min(headerRows, count); r += 1) {
        rows[r].forEach((t, i) => { if (numberHeader.test(t)) numberColumn[i] = true; });
      }
      // One search through the whole table first: a phrase is rare, its rows are then looked for.
      const phraseRows = elide && phrase.test(rows.map((texts) => texts.join(' ')).join('\n'));
      const lines = new Array(count);
      for (let r = 0; r < count; r += 1) {
        const texts = rows[r];
        const rowFlags = (flags.get(trs[r]) || 0) | marked;
        const whole = !elide || r < headerRows || (rowFlags & IN_TFOOT) !== 0 ||
          (texts.length > 0 && label.test(texts[0])) || (phraseRows && phrase.test(texts.join(' ')));
        let line = String(rowFlags);
        for (let i = 0; i < texts.length; i += 1) {
          const t = texts[i];
          if (whole) line += `|${escape(t)}`;
          else line += numberColumn[i] === true && DIGIT.test(t) ? `|${number(t)}` : '|';
        }
        lines[r] = line;
      }
      return wf(ascii(lines.join('\n')));
    };
    const tables = readTables ? Array.from(doc.getElementsByTagName('table'), tableText) : [];

    // What the lock test reads: the text outside scripts and styles, a space where tags were.
    // A white-space run reads as one space there, so text nodes of white space alone are left out.
    // Every lock phrase holds "already" or "cours" and is a few words long: only the text around
    // these words is sent, whole text nodes of at least WINDOW characters (white space and
    // no-break entities counted once) on either side, windows apart joined by " | ", which no
    // phrase holds. A menu entry "en cours" then costs a few words, not the whole page, as large
    // as the report and slow to gather and to send. A "<" in the text can make the test drop what
    // lies between it and a ">" far away: the whole text is sent then, as it is around the words.
    const WINDOW = 300;
    const MANY = 500;  // words on every line (a product named "Parcours"): one walk costs less
    const KEYWORD = /already|cours/i;
    const root = doc.documentElement;
    const kept = (node) => {
      const parent = node.parentNode && node.parentNode.localName;
      return parent !== 'script' && parent !== 'style' && !(mark && mark.texts.has(node)) && /\S/.test(node.data);
    };
    // A table whose text holds neither word nor "<" (most of a report) has no text node the
    // search below needs: it is passed over whole.
    const passedOver = new Set();
    for (const table of doc.getElementsByTagName('table')) {
      const text = table.textContent;
      if (!KEYWORD.test(text) && !text.includes('<')) passedOver.add(table);
    }
    const anchors = [];
    let angle = false;
    const look = (node) => {
      const data = node.data;
      if (KEYWORD.test(data) && kept(node)) anchors.push(node);
      if (!angle && data.includes('<') && kept(node)) angle = true;
    };
    // Every text node in document order but those passed over; a table that is not is walked
    // natively.
    const walker = doc.createTreeWalker(root || doc, NodeFilter.SHOW_TEXT);
    for (let node = root; node;) {
      let next = null;
      if (node.nodeType === Node.TEXT_NODE) look(node);
      else if (node.nodeType === Node.ELEMENT_NODE && !passedOver.has(node)) {
        if (node.localName === 'table' && node !== root) {
          const inside = doc.createTreeWalker(node, NodeFilter.SHOW_TEXT);
          for (let text = inside.nextNode(); text; text = inside.nextNode()) look(text);
        } else next = node.firstChild;
      }
      for (; !next && node && node !== root; node = node.parentNode) next = node.nextSibling;
      node = next;
    }
    // Without a word in a text node, the text holds a phrase only where a "<" may join words:
    // the whole text is then sent if the words are anywhere in it.
    let pageText = '';
    if (anchors.length > 0 || (angle && KEYWORD.test(root.textContent))) {
      if (angle || anchors.length > MANY) {
        const parts = [];
        walker.currentNode = root;
        for (let node = walker.nextNode(); node; node = walker.nextNode()) if (kept(node)) parts.push(node.data);
        pageText = parts.join(' ');
      } else {
        const weight = (node) => node.data.replace(/(?:\s|&nbsp;|&#160;)+/gi, ' ').length + 1;
        // The kept text nodes before (step -1) or after (step 1) a node, until WINDOW characters.
        const around = (node, step) => {
          const out = [];
          walker.currentNode = node;
          for (let seen = 0; seen < WINDOW;) {
            const next = step < 0 ? walker.previousNode() : walker.nextNode();
            if (!next) break;
            if (!kept(next)) continue;
            out.push(next);
            seen += weight(next);
          }
          return step < 0 ? out.reverse() : out;
        };
        const nextKept = (node) => {
          walker.currentNode = node;
          for (let next = walker.nextNode(); next; next = walker.nextNode()) if (kept(next)) return next;
          return null;
        };
        // Anchors come in document order, and so do their windows: what a window shares with the
        // last one is its beginning, and its new nodes follow that one's last node.
        const windows = [];
        const sent = new Set();
        let last = null;
        for (const anchor of anchors) {
          const nodes = [...around(anchor, -1), anchor, ...around(anchor, 1)];
          const fresh = nodes.filter((n) => !sent.has(n));
          if (fresh.length === 0) continue;
          const words = fresh.map((n) => n.data).join(' ');
          const continues = last !== null && (fresh[0] !== nodes[0] || nextKept(last) === fresh[0]);
          if (continues) windows[windows.length - 1] += ` ${words}`;
          else windows.push(words);
          for (const n of fresh) sent.add(n);
          last = fresh[fresh.length - 1];
        }
        pageText = windows.join(' | ');
      }
    }

    const password = doc.querySelector('input[type="password"]') !== null;
    const model = { tables, password, pageText: wf(pageText).replace(/[\u00a0\u202f]/g, ' ') };
    if (withBody || password) model.bodyText = wf(doc.body ? doc.body.textContent : '').replace(/[\u00a0\u202f]/g, ' ');
    return model;
  }
}
