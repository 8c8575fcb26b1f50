// Time from the dashboard window showing to its first data on screen, in the
// real desktop program (Qt WebEngine, read over its DevTools endpoint) and,
// as the reference in the same run, in Debian's chromium over the dispatch
// harness with the same built pages. The data is an outage notice that only
// the first refresh after the window shows can bring; both clocks are the
// page's own (performance.now()), from the "window-visibility-change" the
// program sends when it shows the window to the notice's card appearing.
//
// usage (from web/, under a display):
//   NODE_OPTIONS=--experimental-websocket xvfb-run -a -s "-screen 0 1280x1024x24" \
//     npx vite-node ../bench/page_start_bench.ts -- [build dir] [runs]
// The build folder (default ../build-rel, else ../build-test) must hold the
// desktop program, brolt-service, brolt-dispatch-harness and web-dist/.
// Figures from a sanitized build (build-test) are slower than a user sees.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { Bench } from "../web/e2e/bench";

const args = process.argv.slice(2).filter((a) => a !== "--");
const webDir = process.cwd();
const build = resolve(
  args[0] ?? (existsSync(resolve(webDir, "../build-rel/desktop/shell/desktop")) ? "../build-rel" : "../build-test"),
);
const runs = Number(args[1] ?? 5);
const desktopBin = join(build, "desktop/shell/desktop");
const serviceBin = join(build, "brolt-service");
const dist = join(build, "web-dist");
for (const f of [desktopBin, serviceBin, join(dist, "index.html")]) {
  if (!existsSync(f)) throw new Error(`missing ${f}: build ${build} first`);
}
process.env.BROLT_HARNESS ??= join(build, "brolt-dispatch-harness");

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
async function until<T>(what: string, fn: () => Promise<T | null | undefined | false>, limitMs = 60_000): Promise<T> {
  const end = Date.now() + limitMs;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      // not there yet
    }
    if (Date.now() > end) throw new Error(`gave up waiting: ${what}`);
    await sleep(50);
  }
}

// A usage database with one fresh, undismissed outage report.
function seed(dataDir: string): void {
  execFileSync(serviceBin, ["prune-retention"], { env: { ...process.env, BROLT_DATA_DIR: dataDir }, stdio: "ignore" });
  const now = Math.floor(Date.now() / 1000);
  execFileSync("sqlite3", [
    join(dataDir, "usage.db"),
    `CREATE TABLE IF NOT EXISTS outage_reports_history (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL,
       isp TEXT, city TEXT, district TEXT, country TEXT, issue_type TEXT NOT NULL, reported_at INTEGER NOT NULL,
       response_status TEXT NOT NULL, dismissed INTEGER NOT NULL DEFAULT 0);
     INSERT INTO outage_reports_history (device_id, isp, city, issue_type, reported_at, response_status)
       VALUES ('brolt_anon_00000000000000000000000000000000', 'TE Data', 'Cairo', 'Total Blackout', ${now}, 'SUCCESS');`,
  ]);
}

// Installed in the dashboard page before it is shown; resolves once the
// listener is registered with the program.
const RECORDER = `(() => {
  const r = (window.__benchStart = { shown: null, data: null });
  const card = () => document.querySelector('[data-testid="outage-card"]');
  new MutationObserver(() => {
    if (r.shown !== null && r.data === null && card()) r.data = performance.now();
  }).observe(document, { subtree: true, childList: true });
  return window.__BROLT__.listen("window-visibility-change", (e) => {
    if (e.payload === true && r.shown === null) r.shown = performance.now();
  }).then(() => !card());
})()`;
const RESULT = `JSON.stringify(window.__benchStart)`;

interface Page {
  eval(expr: string): Promise<unknown>;
  close(): void;
}

// One page's DevTools websocket: Runtime.evaluate, awaiting promises.
async function devtoolsPage(url: string): Promise<Page> {
  const ws = new WebSocket(url);
  await new Promise((r, j) => {
    ws.onopen = r;
    ws.onerror = j;
  });
  let next = 1;
  const waiting = new Map<number, (m: any) => void>();
  ws.onmessage = (m) => {
    const msg = JSON.parse(String(m.data));
    waiting.get(msg.id)?.(msg);
    waiting.delete(msg.id);
  };
  return {
    eval(expression) {
      const id = next++;
      ws.send(JSON.stringify({ id, method: "Runtime.evaluate", params: { expression, awaitPromise: true, returnByValue: true } }));
      return new Promise((resolveEval, reject) =>
        waiting.set(id, (msg) => {
          if (msg.result?.exceptionDetails) reject(new Error(msg.result.exceptionDetails.text));
          else resolveEval(msg.result?.result?.value);
        }),
      );
    },
    close: () => ws.close(),
  };
}

function freePort(): Promise<number> {
  return new Promise((r) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address() as { port: number };
      s.close(() => r(port));
    });
  });
}

async function qtRun(): Promise<number> {
  const root = mkdtempSync(join(tmpdir(), "brolt-start-bench-"));
  const dirs = Object.fromEntries(["data", "config", "share", "runtime"].map((d) => [d, join(root, d)]));
  Object.values(dirs).forEach((d) => mkdirSync(d, { recursive: true, mode: 0o700 }));
  seed(dirs.data);
  const port = await freePort();
  const closed = "http://127.0.0.1:9";
  const desktop = spawn(desktopBin, [], {
    env: {
      ...process.env,
      BROLT_DATA_DIR: dirs.data,
      XDG_CONFIG_HOME: dirs.config,
      XDG_DATA_HOME: dirs.share,
      XDG_RUNTIME_DIR: dirs.runtime,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QT_QPA_PLATFORM: "xcb",
      ASAN_OPTIONS: "detect_leaks=0",
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/brolt-bench-bus",
      BROLT_BACKEND_URL: closed,
      BROLT_SPEEDTEST_URL: closed,
      BROLT_EOL_URL: `${closed}/api/windows.json`,
    },
    stdio: "ignore",
  });
  try {
    const pages = await until("both pages", async () => {
      const list = (await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()) as any[];
      const ours = list.filter((p) => p.type === "page" && p.url.startsWith("brolt-app://localhost/"));
      return ours.length === 2 ? ours : null;
    });
    const byLabel: Record<string, Page> = {};
    for (const p of pages) {
      const page = await devtoolsPage(p.webSocketDebuggerUrl);
      await until("page with its bridge", () => page.eval(`document.readyState === "complete" && !!window.__BROLT__`));
      byLabel[String(await page.eval("window.__BROLT__.label"))] = page;
    }
    const { main, dashboard } = byLabel;
    if (!(await dashboard.eval(RECORDER))) throw new Error("the notice showed before the window did");
    await main.eval(`window.__BROLT__.invoke("open_dashboard", {})`);
    const r = await until("first data", async () => {
      const v = JSON.parse(String(await dashboard.eval(RESULT)));
      return v.data !== null ? v : null;
    });
    Object.values(byLabel).forEach((p) => p.close());
    return r.data - r.shown;
  } finally {
    desktop.kill("SIGKILL");
    rmSync(root, { recursive: true, force: true });
  }
}

interface Reference {
  total: number;
  refreshSent: number; // the program showing the window -> the refresh's first call reaching it
  slowest: number; // the refresh's slowest command
}

// The same measurement in chromium, where the bench also sees when the
// refresh's calls reach the program and how long they take there.
async function chromiumRun(): Promise<Reference> {
  const bench = await Bench.open({ dist, seed });
  try {
    await until("dashboard page ready", () => bench.dashboard.evaluate(() => !!window.__BROLT__));
    if (!(await bench.dashboard.evaluate(RECORDER))) throw new Error("the notice showed before the window did");
    const asked = Date.now();
    await bench.showDashboard();
    const r = await until("first data", async () => {
      const v = JSON.parse(String(await bench.dashboard.evaluate(RESULT)));
      return v.data !== null ? v : null;
    });
    const refresh = bench.calls.filter(
      (c) => c.window === "dashboard" && c.sentAt >= asked && !c.command.startsWith("plugin:"),
    );
    const first = Math.min(...refresh.map((c) => c.sentAt));
    const shown = bench.harness.events.find((e) => e.event === "window-visibility-change" && e.payload === true && e.at >= asked);
    return {
      total: r.data - r.shown,
      refreshSent: first - (shown?.at ?? asked),
      slowest: Math.max(...refresh.filter((c) => c.sentAt - first < 100).map((c) => c.ms)),
    };
  } finally {
    await bench.close();
  }
}

const stats = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], min: s[0], max: s[s.length - 1] };
};
const fmt = (ms: number) => `${ms.toFixed(0)} ms`;

const qt: number[] = [];
const ref: Reference[] = [];
for (let i = 0; i < runs; i++) {
  qt.push(await qtRun());
  ref.push(await chromiumRun());
  const r = ref[i];
  console.log(
    `run ${i + 1}: desktop ${fmt(qt[i])}, chromium over the harness ${fmt(r.total)} ` +
      `(refresh asked ${fmt(r.refreshSent)} after the show, slowest command ${fmt(r.slowest)})`,
  );
}
const a = stats(qt);
const b = stats(ref.map((r) => r.total));
console.log(`\nwindow shown -> first data (${runs} runs, ${build}, load average ${loadavg()[0].toFixed(1)})`);
console.log(`  desktop program (Qt WebEngine): median ${fmt(a.median)} (min ${fmt(a.min)}, max ${fmt(a.max)})`);
console.log(`  Debian chromium, same pages:    median ${fmt(b.median)} (min ${fmt(b.min)}, max ${fmt(b.max)})`);
console.log(`  ratio desktop / chromium:       ${(a.median / b.median).toFixed(2)}`);
console.log(`  in chromium, the refresh is asked after ${fmt(stats(ref.map((r) => r.refreshSent)).median)};`);
console.log(`  its slowest command takes ${fmt(stats(ref.map((r) => r.slowest)).median)} (medians)`);
console.log(`  aim: within 1000 ms of the window showing: ${a.median <= 1000 ? "met" : "NOT met"}`);
