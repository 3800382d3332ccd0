// Presses the Stock form's validate button, found by its text the way the analysis found it.
// Answers {refusal} when there is none.
() => {
  const button = Array.from(document.querySelectorAll('button, input[type="submit"], a.btn')).find((el) => {
    const text = (el.textContent || '').trim() || String(el.value || '');
    return /valider|validate|apply|afficher/i.test(text);
  });
  if (!button) return { refusal: 'Bouton Valider introuvable.' };
  button.click();
  return true;
}
