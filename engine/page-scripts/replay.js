// Sends a replayed report request from inside the tab, with the tab's own cookies, and keeps
// its answer in the tab under the request's token. Its abort
// handle sits in the tab's registry while it runs, so that the engine's abort ends it at once,
// and it is aborted when it outlasts its time limit.
async (request) => {
  const handles = window.__ambrelotRequests || (window.__ambrelotRequests = new Set());
  const controller = new AbortController();
  handles.add(controller);
  const timer = setTimeout(() => controller.abort(), request.timeoutMs);
  try {
    const init = { method: request.method, credentials: 'include', headers: request.headers, signal: controller.signal };
    if (request.body !== null) init.body = request.body;
    const response = await fetch(request.url, init);
    const body = await response.text();
    // Kept for the report reading (report-model.js), which parses this copy rather than one
    // sent back by the engine; the next replay replaces it.
    window.__tolvenarAnswer = { token: request.token, body };
    return { ok: response.ok, status: response.status, url: response.url, body };
  } finally {
    clearTimeout(timer);
    handles.delete(controller);
  }
}
