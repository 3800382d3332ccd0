// Reads the Stock form of the current document and picks out the store, date, method and
// hide controls by scoring every enabled select and input. Returns the scan record.
() => {
  const norm = (text) => String(text || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().trim();
  const clean = (text) => String(text || '').trim();
  const GROUPS = ['form-group', 'col-md-3', 'col-md-4', 'col-lg-3', 'col-lg-4', 'control-group', 'row'];

  const labelOf = (el) => {
    const attached = Array.from(el.labels || []).map((l) => l.textContent).join(' ');
    if (attached.trim()) return attached.trim();
    let group = el.parentElement;
    while (group && !GROUPS.some((c) => group.classList && group.classList.contains(c))) group = group.parentElement;
    const box = group || el.parentElement;
    const first = box ? box.querySelector('label') : null;
    if (first && first.textContent.trim()) return first.textContent.trim();
    const before = el.parentElement ? el.parentElement.previousElementSibling : null;
    if (before && before.textContent.trim()) return before.textContent.trim();
    return '';
  };

  const describe = (el) => {
    const tag = el.tagName.toLowerCase();
    return {
      tag,
      name: el.getAttribute('name') || '',
      id: el.getAttribute('id') || '',
      index: Array.from(document.getElementsByTagName(tag)).indexOf(el),
      type: el.type || '',
      label: labelOf(el),
      value: el.value == null ? '' : String(el.value),
      options: tag === 'select' ? Array.from(el.options).map((o) => ({ value: String(o.value), text: clean(o.text) })) : [],
    };
  };

  const best = (items, score) => {
    let top = null;
    let topScore = -Infinity;
    for (const item of items) {
      const s = score(item);
      if (s > topScore) {
        top = item;
        topScore = s;
      }
    }
    return { item: top, score: topScore };
  };

  const controls = Array.from(document.querySelectorAll('select, input')).filter((el) => !el.disabled).map(describe);
  const selects = controls.filter((c) => c.tag === 'select');
  const inputs = controls.filter((c) => c.tag === 'input' && c.type !== 'hidden');
  const labelText = (c) => norm([c.name, c.id, c.label].join(' '));
  const optionText = (c) => norm(c.options.map((o) => o.text).join(' '));

  const storeScore = (c) => {
    const L = labelText(c);
    const V = optionText(c);
    let s = 0;
    if (L.includes('mon_emp_stock_physique')) s += 28;
    if (/\bstock\b/.test(L)) s += 10;
    if (V.includes('en transit')) s += 19;
    if (['lissombre', 'ostrel 1', 'tavrole stock'].some((n) => V.includes(n))) s += 14;
    if (c.options.length > 8) s += 5;
    return s;
  };
  const store = best(selects, storeScore);

  const dateScore = (c) => {
    const L = labelText(c);
    let s = 0;
    if (c.type === 'date') s += 20;
    if (['jour', 'date', 'inventaire'].some((w) => L.includes(w))) s += 15;
    if (/^\d{4}-\d{2}-\d{2}$/.test(c.value)) s += 12;
    return s;
  };
  const date = best(inputs, dateScore);

  const remaining = selects.filter((c) => c !== store.item);
  const methodScore = (c) =>
    ['method', 'methode', 'price', 'purchase', 'prix', 'fifo'].some((w) => norm([c.name, c.id, c.label, ...c.options.map((o) => o.text)].join(' ')).includes(w)) ? 15 : 0;
  const method = best(remaining, methodScore);

  const hideScore = (c) => {
    const L = labelText(c);
    let s = 0;
    if (['masqu', 'hors stock', 'out of stock', 'hide'].some((w) => L.includes(w))) s += 24;
    if (c.options.length === 2 && c.options.some((o) => /oui|yes/i.test(o.text))) s += 3;
    return s;
  };
  const hide = best(remaining.filter((c) => c !== method.item), hideScore);

  const submits = Array.from(document.querySelectorAll('button, input[type="submit"], a.btn')).filter((el) => {
    const text = (el.textContent || '').trim() || String(el.value || '');
    return /valider|validate|apply|afficher/i.test(text);
  });

  return {
    url: location.href,
    title: document.title,
    stock: store.item && store.score >= 15 ? store.item : null,
    date: date.item && date.score >= 12 ? date.item : null,
    method: method.item && method.score > 0 ? method.item : null,
    hide: hide.item && hide.score > 0 ? hide.item : null,
    canSubmit: submits.length > 0,
  };
}
