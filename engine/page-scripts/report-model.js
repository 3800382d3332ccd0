// The report model of a document: the tab's own, or, given a text, one parsed from it with
// DOMParser (no script runs, nothing loads). The engine certifies the report from this alone.
(text) => {
  const doc = typeof text === 'string' ? new DOMParser().parseFromString(text, 'text/html') : document;

  // Rows holding an element with colspan: every tr above each such element.
  const spanned = new Set();
  for (const el of doc.querySelectorAll('[colspan]')) {
    for (let up = el.parentElement; up; up = up.parentElement) {
      if (up.localName === 'tr') spanned.add(up);
    }
  }

  const models = new Map();
  const rowModel = (tr) => {
    let model = models.get(tr);
    if (model) return model;
    const cells = [];
    for (const child of tr.children) {
      if (child.localName === 'td' || child.localName === 'th') cells.push(child.textContent.trim());
    }
    model = { cells, tfoot: tr.closest('tfoot') !== null, colspan: spanned.has(tr) };
    models.set(tr, model);
    return model;
  };

  const tables = Array.from(doc.getElementsByTagName('table'), (table) => ({
    rows: Array.from(table.getElementsByTagName('tr'), rowModel),
  }));

  // What the lock test reads: the text outside scripts and styles, a space where tags were.
  const parts = [];
  const walker = doc.createTreeWalker(doc.documentElement || doc, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentNode && node.parentNode.localName;
    if (parent !== 'script' && parent !== 'style') parts.push(node.data);
  }

  return {
    tables,
    password: doc.querySelector('input[type="password"]') !== null,
    bodyText: doc.body ? doc.body.textContent : '',
    pageText: parts.join(' '),
  };
}
