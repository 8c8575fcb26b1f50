// What the desktop test and the memory benchmark both need to drive the
// program's pages: waiting on a condition, a free loopback port, and a
// DevTools connection to one page.
import { createServer } from "node:net";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Calls `fn` every 100 ms until it gives a true value (errors count as not
// yet), at most `tries` times.
export async function until(what, fn, tries = 600) {
  for (let i = 0; i < tries; i++) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {}
    await sleep(100);
  }
  throw new Error(`gave up waiting: ${what}`);
}

// A port the system just handed out.
export const freePort = () =>
  new Promise((resolve) => {
    const probe = createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

// One page's DevTools socket: `send` a protocol method, `eval` an expression
// in the page (awaiting a promise, the value returned as JSON).
export async function connect(url) {
  const ws = new WebSocket(url);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  let next = 1;
  const waiting = new Map();
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.id && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  };
  ws.onclose = () => {
    for (const done of waiting.values()) done({ error: "page connection closed" });
    waiting.clear();
  };
  // Generous: on a loaded machine a page may take long to answer.
  const send = (method, params = {}, timeoutMs = 60000) =>
    new Promise((resolve, reject) => {
      const id = next++;
      const timer = setTimeout(() => {
        waiting.delete(id);
        reject(new Error(`${method}: no answer`));
      }, timeoutMs);
      waiting.set(id, (msg) => {
        clearTimeout(timer);
        msg.error ? reject(new Error(JSON.stringify(msg.error))) : resolve(msg.result);
      });
      ws.send(JSON.stringify({ id, method, params }));
    });
  return {
    send,
    close: () => ws.close(),
    async eval(expression) {
      const r = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
      if (r.exceptionDetails) throw new Error(`${expression}: ${JSON.stringify(r.exceptionDetails)}`);
      return r.result.value;
    },
  };
}
