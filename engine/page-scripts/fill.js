// Sets the analysed Stock form's controls to a valuation request, the way a person would:
// through the date picker when there is one, otherwise through the element's native value
// setter followed by input and change events, so that Hiboutik's own scripts see a change.
// Answers {refusal}, in the user's words, on a control that is gone or a value the control refuses.
(fields, request) => {
  const locate = (d) => {
    const all = Array.from(document.getElementsByTagName(d.tag));
    return (d.id && all.find((el) => el.id === d.id)) || (d.name && all.find((el) => el.getAttribute('name') === d.name)) ||
      all[d.index] || null;
  };
  const pairs = [['stock', 'storeId'], ['date', 'date'], ['method', 'method'], ['hide', 'hide']];
  for (const [key, field] of pairs) {
    const d = fields[key];
    const value = request[field];
    if (!d || value === undefined || value === null) continue;
    const text = String(value);
    const el = locate(d);
    if (!el) return { refusal: 'Champ Hiboutik absent : ' + (d.label || d.name || d.id) };
    if (key === 'date' && el._flatpickr) {
      el._flatpickr.setDate(text, true, 'Y-m-d');
    } else {
      const proto = el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
    }
    if (String(el.value) !== text) return { refusal: 'Champ ' + (d.label || d.name) + ' non modifié.' };
  }
  return true;
}
