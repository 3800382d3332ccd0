// Selects the wanted option of each annual filter in the list at its recorded position, and
// touches nothing else. Every list is checked before any is changed, so that a form replaced
// since the reading is left as it was.
(filters) => {
  const all = Array.from(document.querySelectorAll('select'));
  const found = filters.map((f) => all[f.i]);
  for (let k = 0; k < filters.length; k += 1) {
    const el = found[k];
    if (!el || (el.getAttribute('name') || '') !== filters[k].name || (el.id || '') !== filters[k].id) {
      return { refusal: 'Formulaire modifié.' };
    }
  }
  for (let k = 0; k < filters.length; k += 1) {
    const el = found[k];
    for (const option of Array.from(el.options)) option.selected = option.value === filters[k].value;
    const selected = Array.from(el.selectedOptions || []);
    if (selected.length !== 1 || selected[0].value !== filters[k].value) return { refusal: 'Filtre non appliqué.' };
  }
  return true;
}
