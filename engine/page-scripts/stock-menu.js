// Opens Synthèses > Stock the way Hiboutik's own menu does: by posting show_tab to the
// account root, through the browser's native submission so no page script intercepts it.
// Only the section is posted; no stock field changes and no valuation starts. Answers
// {refusal} off the Hiboutik origin.
(origin) => {
  if (location.origin !== origin) return { refusal: 'Origine Hiboutik inattendue.' };
  const submit = HTMLFormElement.prototype.submit;
  const menu = Array.from(document.querySelectorAll('form')).find((form) =>
    Array.from(form.querySelectorAll('input')).some((i) => i.name === 'show_tab' && i.value === 'synthese_inventaire'));
  if (menu) {
    const action = new URL(menu.getAttribute('action') || location.href, location.href);
    if (action.origin !== origin) return { refusal: 'Menu Stock hors domaine Hiboutik.' };
    submit.call(menu);
    return 'menu';
  }
  const form = document.createElement('form');
  form.method = 'POST';
  form.action = origin + '/';
  form.style.display = 'none';
  const field = document.createElement('input');
  field.type = 'hidden';
  field.name = 'show_tab';
  field.value = 'synthese_inventaire';
  form.appendChild(field);
  document.body.appendChild(form);
  submit.call(form);
  return 'formulaire';
}
