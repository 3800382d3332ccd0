// Sends a replayed report request from inside the tab, with the tab's own cookies, and keeps
// its answer in the tab under the request's token. Its abort
// handle sits in the tab's registry while it runs, so that the engine's abort ends it at once,
// and it is aborted when it outlasts its time limit.
// Given the report reading (report-model.js) and its elision, the tab reads the answer's report
// model as soon as the answer has left for the engine, which tests it for the lock and unwraps
// it meanwhile: a large answer takes longer to reach the engine than to read. The model is read
// from where the engine's unwrapping is expected to find the report; the reading checks that
// the engine found it there, and reads anew otherwise.
async (request, readModel, elide) => {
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
    const answer = { token: request.token, body };
    window.__tolvenarAnswer = answer;
    // An answer refused for its status is never read as a report: nothing to prepare then.
    if (typeof readModel === 'function' && response.ok) {
      answer.prepared = new Promise((resolve) => {
        setTimeout(() => {
          try {
            const path = reportPath(body);
            const model = readModel({ token: request.token, path, now: true }, false, null, elide);
            resolve({ path, elide, model });
          } catch (e) {
            resolve(null);
          }
        }, 0);
      });
    }
    return { ok: response.ok, status: response.status, url: response.url, body };
  } finally {
    clearTimeout(timer);
    handles.delete(controller);
  }

  // Where the engine's unwrapping finds the report: the body itself, or the longest text (in
  // UTF-16 units, the first on a tie) holding a table, tr or html tag, down to five levels into
  // a JSON answer.
  function reportPath(body) {
    const trimmed = body.trim();
    if (!trimmed.startsWith('{') && !trimmed.startsWith('[')) return [];
    let parsed;
    try {
      parsed = JSON.parse(trimmed);
    } catch (e) {
      return [];
    }
    const markup = /<(?:table|tr|html)(?![0-9A-Za-z_])/i;
    let best = null;
    let bestLength = -1;
    const walk = (value, depth, path) => {
      if (typeof value === 'string') {
        if (value.length > bestLength && markup.test(value)) {
          best = path.slice();
          bestLength = value.length;
        }
        return;
      }
      if (depth >= 5 || value === null || typeof value !== 'object') return;
      const keys = Array.isArray(value) ? value.keys() : Object.keys(value);
      for (const key of keys) {
        path.push(key);
        walk(value[key], depth + 1, path);
        path.pop();
      }
    };
    walk(parsed, 0, []);
    return best === null ? [] : best;
  }
}
