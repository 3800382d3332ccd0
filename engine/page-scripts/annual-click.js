// Presses the annual report's Valider found by the reading at its recorded position, only
// while it is still an enabled Valider.
(recorded) => {
  const norm = (value) =>
    String(value || '')
      .normalize('NFD')
      .replace(/[\u0300-\u036f]/g, '')
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, ' ')
      .trim();
  const el = document.querySelectorAll('button, input[type="submit"], input[type="button"], a.btn, [role="button"]')[recorded.i];
  let label = '';
  if (el) {
    for (const candidate of [el.innerText, el.value, el.textContent, el.getAttribute('aria-label'), el.getAttribute('title')]) {
      label = norm(candidate);
      if (label) break;
    }
  }
  if (!el || el.disabled || !['valider', 'validate'].includes(label)) return { refusal: 'Bouton annuel modifié.' };
  el.click();
  return true;
}
