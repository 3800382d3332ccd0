// Marks what the page shows before the form is submitted: every table and every text node.
// A mark stays while its node is untouched; a node replaced, or changed in place, loses it.
// Readings after the click then tell the report and the lock that this submission brought
// from the ones an earlier submission left on screen (equal amounts are not a proof).
() => {
  const previous = window.__tolvenarMark;
  if (previous && previous.observer) previous.observer.disconnect();
  const mark = { tables: new WeakSet(), texts: new WeakSet(), observer: null };
  for (const table of document.getElementsByTagName('table')) mark.tables.add(table);
  if (document.documentElement) {
    const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) mark.texts.add(node);
  }
  const unmark = (node) => {
    mark.texts.delete(node);
    for (let up = node; up; up = up.parentNode) mark.tables.delete(up);
  };
  mark.observer = new MutationObserver((records) => {
    for (const record of records) unmark(record.target);
  });
  mark.observer.observe(document, { subtree: true, childList: true, characterData: true });
  window.__tolvenarMark = mark;
  return true;
}
