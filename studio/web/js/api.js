// Requests to the studio's server. Each panel has at most one request in
// flight: a newer one aborts it here, and the server stops its computation,
// so that a dragged slider never queues work.

const client = crypto.randomUUID();
const inFlight = new Map();

export async function get(path) {
  const response = await fetch(path, { headers: { 'X-Studio-Client': client } });
  return { status: response.status, ok: response.ok, body: await response.json() };
}

// The answer, or null when a newer call of the same panel replaced this one.
export async function call(panel, path, body) {
  inFlight.get(panel)?.abort();
  const controller = new AbortController();
  inFlight.set(panel, controller);
  try {
    const response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Studio-Client': client },
      body: JSON.stringify(body),
      signal: controller.signal,
    });
    const answer = await response.json();
    if (inFlight.get(panel) !== controller) return null;
    inFlight.delete(panel);
    if (response.status === 409 && answer.stopped) return null;
    return { status: response.status, ok: response.ok, body: answer };
  } catch (error) {
    if (error.name === 'AbortError') return null;
    throw error;
  }
}

export async function post(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Studio-Client': client },
    body: JSON.stringify(body),
  });
  return { status: response.status, ok: response.ok, body: await response.json() };
}
