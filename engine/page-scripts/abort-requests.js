// Aborts the engine's own in-flight requests of this tab (the fast replays).
() => {
  const handles = window.__ambrelotRequests;
  if (!handles) return 0;
  let count = 0;
  for (const handle of Array.from(handles)) {
    try {
      handle.abort();
      count += 1;
    } catch (e) {
      // Already finished.
    }
  }
  handles.clear();
  return count;
}
