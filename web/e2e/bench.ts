// The real-browser bench: Debian's chromium shows the built pages in two
// pages of one context, labelled `main` and `dashboard` like the program's
// windows, so they share local storage, storage events and BroadcastChannel.
// The program's own page API (desktop/shell/page_api.js) is injected as the
// program injects it; its web channel is replaced by a binding that sends
// every call to brolt-dispatch-harness over a temporary data folder, and the
// backend stand-in answers on loopback. See README.md beside this file.
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import type { ExpectStatic } from "vitest";
import { startBackendStandIn } from "../../testing/servers/backend_stand_in.mjs";
import { Harness, type HarnessAnswer } from "./harness";

export type Backend = Awaited<ReturnType<typeof startBackendStandIn>>;
export type Label = "main" | "dashboard";

export interface Call {
  window: Label;
  command: string;
  args: unknown;
  answer: HarnessAnswer;
  sentAt: number; // Date.now() when the page's call reached the bench
  ms: number; // until its answer
}

export interface BenchOptions {
  // Fills the data folder before the program's set-up runs (usage.db, config.json...).
  seed?: (dataDir: string) => void;
  // Whether the program starts with a monthly plan (default true). Without
  // one the dashboard opens the quota set-up at start, over every tab.
  plan?: boolean;
  // Arguments of the program's start (for example "--autostart").
  args?: string[];
  // Playwright's clock in both pages, installed before they load, so tests
  // can run the pages' timers forward instead of waiting.
  fakeClock?: boolean;
  // Extra environment for the harness (outside hosts are closed by default).
  env?: Record<string, string>;
  // Every command fails with this text from the pages' first call on (see
  // failCommands); the window and event plumbing still works.
  failCommands?: string;
  // The built pages (default: the browser project's build).
  dist?: string;
  // The page both windows load, a path in the build (default: the program's index.html).
  page?: string;
  // The testing agreement is on record unless a flow asks for a first start
  // (false), when every window asks for it.
  consentGiven?: boolean;
}

// Records the agreement in config.json as the program does, keeping what a
// seed wrote there.
function recordConsent(dataDir: string) {
  const file = join(dataDir, "config.json");
  const config = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
  config.beta_consent_acknowledged_at ??= "2026-01-01T00:00:00.000Z";
  writeFileSync(file, JSON.stringify(config, null, 2));
}

// A finished quota set-up, over what the seed left (the service's one-shot
// verbs write defaults without one).
function recordPlan(dataDir: string) {
  const file = join(dataDir, "config.json");
  const config = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
  if (config.quota_setup_completed === true) return;
  config.broadband_mode = "capped";
  config.quota_setup_completed = true;
  config.quota_bytes ||= 250 * 2 ** 30;
  config.reset_day ??= 1;
  writeFileSync(file, JSON.stringify(config, null, 2));
}

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));
const PAGE_API = readFileSync(here("../../desktop/shell/page_api.js"), "utf8");

// What replaces Qt's web channel in the page: the same object shape
// (label, call, reply and event signals) over a Playwright binding.
const CHANNEL_STAND_IN = `(() => {
  const replies = [], events = [];
  const brolt = {
    label: window.__BROLT_WINDOW_LABEL__,
    call: (name, args, id) => window.__broltBenchCall(name, args, id),
    reply: { connect: (fn) => replies.push(fn) },
    event: { connect: (fn) => events.push(fn) },
  };
  window.__broltBenchReply = (id, ok, json) => replies.forEach((fn) => fn(id, ok, json));
  window.__broltBenchEvent = (name, json) => events.forEach((fn) => fn(name, json));
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function (transport, ready) { ready({ objects: { brolt } }); };
})();`;

const MIME: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};

function serveFolder(root: string): Promise<Server> {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(
      /^(\.\.[/\\])+/,
      "",
    );
    const file = join(root, path === "/" ? "index.html" : path);
    try {
      const body = readFileSync(file);
      res.writeHead(200, { "Content-Type": MIME[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}

// Flags for Debian's chromium as root, on a machine without outside network.
// The language as the settings tab chooses it, sent again until the page
// shows it: a page just (re)loaded listens only once its app has mounted.
export async function chooseLang(page: Page, lang: "en" | "ar", expect: ExpectStatic): Promise<void> {
  await expect
    .poll(() =>
      page.evaluate((l) => {
        window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: l }));
        return `${document.documentElement.lang} ${document.documentElement.dir}`;
      }, lang),
    )
    .toBe(`${lang} ${lang === "ar" ? "rtl" : "ltr"}`);
}

export const CHROMIUM_ARGS = [
  "--headless=new",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export class Bench {
  readonly calls: Call[] = [];
  main!: Page;
  dashboard!: Page;
  private failing: ((command: string) => string | null) | null = null;
  // Commands whose answers wait for a release (see hold).
  private held = new Map<string, Promise<void>>();
  // Where each page's current document begins in `calls`.
  private loadedAt: Record<Label, number> = { main: 0, dashboard: 0 };
  // Counts each page's documents: an answer goes only to the document that asked.
  private documents: Record<Label, number> = { main: 0, dashboard: 0 };
  private closing: Promise<void> | null = null;

  private constructor(
    readonly browser: Browser,
    readonly context: BrowserContext,
    readonly harness: Harness,
    readonly backend: Backend,
    readonly dataDir: string,
    private readonly root: string,
    private readonly pagesServer: Server,
  ) {}

  static async open(options: BenchOptions = {}): Promise<Bench> {
    // What has started is stopped again, last first, when a later step fails.
    const started: Array<() => unknown> = [];
    try {
      return await Bench.start(options, started);
    } catch (e) {
      for (const stop of started.reverse())
        await Promise.resolve()
          .then(stop)
          .catch(() => {});
      throw e;
    }
  }

  private static async start(options: BenchOptions, started: Array<() => unknown>): Promise<Bench> {
    // Loaded here only: the page-start benchmark runs outside vitest.
    const dist = options.dist ?? (await import("vitest")).inject("benchDist");
    const root = mkdtempSync(join(tmpdir(), "brolt-bench-"));
    started.push(() => rmSync(root, { recursive: true, force: true }));
    const dirs = Object.fromEntries(["data", "config", "share", "home", "runtime"].map((d) => [d, join(root, d)]));
    Object.values(dirs).forEach((d) => mkdirSync(d, { recursive: true, mode: 0o700 }));
    options.seed?.(dirs.data);
    if (options.consentGiven !== false) recordConsent(dirs.data);
    if (options.plan !== false) recordPlan(dirs.data);
    // The network helper's stand-in: it records the changes it is asked for
    // and makes none, so no page test can touch this machine's settings; it
    // reports each one done, as the helper does for a change that took effect.
    const helper = join(root, "netops-helper");
    const ops = "congestion|autotuning|rss|ecn|eee|dns|dns-reset|mtu|flush-dns|winsock-reset|ip-reset|metered";
    writeFileSync(
      helper,
      `#!/bin/sh\nprintf '%s\\n' "$*" >> '${join(root, "netops-calls.txt")}'\n` +
        `i=0\nfor a in "$@"; do case "$a" in ${ops}) echo "op $i done"; i=$((i + 1));; esac; done\n`,
      { mode: 0o755 },
    );

    const backend = await startBackendStandIn();
    started.push(() => backend.close());
    const closed = "http://127.0.0.1:9";
    const harness = await Harness.start(
      {
        PATH: process.env.PATH,
        LANG: "C.UTF-8",
        TZ: process.env.TZ ?? "UTC",
        // The programs take their zone from this file, not from TZ.
        BROLT_LOCALTIME_FILE: `/usr/share/zoneinfo/${process.env.TZ ?? "UTC"}`,
        HOME: dirs.home,
        BROLT_DATA_DIR: dirs.data,
        XDG_CONFIG_HOME: dirs.config,
        XDG_DATA_HOME: dirs.share,
        XDG_RUNTIME_DIR: dirs.runtime,
        DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/brolt-bench-bus",
        BROLT_BACKEND_URL: backend.url,
        BROLT_BACKEND_ANON_KEY: backend.anonKey,
        BROLT_SPEEDTEST_URL: closed,
        BROLT_EOL_URL: `${closed}/api/windows.json`,
        BROLT_OUTAGE_PROBE_URLS: `${closed}/a,${closed}/b,${closed}/c`,
        BROLT_MTU_PROBE_ADDRESS: "127.0.0.1",
        BROLT_NETOPS_HELPER: helper,
        ASAN_OPTIONS: "detect_leaks=0",
        ...(options.env ?? {}),
      },
      options.args ?? [],
    );
    started.push(() => harness.close());

    const pagesServer = await serveFolder(dist);
    started.push(() => new Promise((r) => pagesServer.close(r)));
    const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS });
    started.push(() => browser.close());
    const context = await browser.newContext({ viewport: { width: 980, height: 680 } });
    const bench = new Bench(browser, context, harness, backend, dirs.data, root, pagesServer);
    if (options.failCommands !== undefined) bench.failCommands(options.failCommands);

    await context.exposeBinding("__broltBenchCall", async ({ page }, name: string, argsJson: string, id: number) => {
      const label = bench.labelOf(page);
      let args: unknown;
      try {
        args = JSON.parse(argsJson);
      } catch {
        args = {};
      }
      const asking = bench.documents[label];
      const injected = name.startsWith("plugin:") ? null : (bench.failing?.(name) ?? null);
      const sentAt = Date.now();
      const answer: HarnessAnswer =
        injected !== null ? { ok: false, error: injected } : await harness.call(label, name, args);
      bench.calls.push({ window: label, command: name, args, answer, sentAt, ms: Date.now() - sentAt });
      await bench.held.get(name);
      // A page loaded again meanwhile numbers its calls afresh: an answer for
      // the one before could settle another of its calls.
      if (bench.documents[label] !== asking) return;
      const json = JSON.stringify(answer.ok ? (answer.value ?? null) : answer.error);
      await page
        .evaluate(([i, ok, j]) => (window as any).__broltBenchReply(i, ok, j), [id, answer.ok, json] as const)
        .catch(() => {});
    });
    harness.onEvent((e) => {
      const json = JSON.stringify(e.payload ?? null);
      const targets = e.window ? [bench.page(e.window as Label)] : [bench.main, bench.dashboard];
      for (const p of targets) {
        p?.evaluate(([n, j]) => (window as any).__broltBenchEvent?.(n, j), [e.event, json] as const).catch(() => {});
      }
    });

    const url = `http://127.0.0.1:${(pagesServer.address() as { port: number }).port}/${options.page ?? "index.html"}`;
    for (const label of ["main", "dashboard"] as const) {
      const page = await context.newPage();
      if (label === "main") bench.main = page;
      else bench.dashboard = page;
      // A new document listens afresh: what the one before it did no longer counts.
      page.on("framenavigated", (frame) => {
        if (frame !== page.mainFrame()) return;
        bench.loadedAt[label] = bench.calls.length;
        bench.documents[label]++;
      });
      if (options.fakeClock) await page.clock.install();
      // As the program does: the window's label, the page settings, the page API.
      await page.addInitScript((l) => Object.defineProperty(window, "__BROLT_WINDOW_LABEL__", { value: l }), label);
      await page.addInitScript(harness.pageScript);
      await page.addInitScript(CHANNEL_STAND_IN);
      await page.addInitScript(PAGE_API);
    }
    await Promise.all([bench.main.goto(url), bench.dashboard.goto(url)]);
    // The windows' own events (shown, hidden, a tab to open) find the pages listening.
    if (!options.page)
      for (const label of ["main", "dashboard"] as const)
        await bench.listening(label, ["window-visibility-change", "set-active-tab"]);
    return bench;
  }

  // Waits until a page's current document listens for these events. The
  // program's events reach a page only once it listens, which in the program
  // it does long before a person's first click; a page that has just loaded
  // on a busy machine may not have run its effects yet.
  async listening(label: Label, events: string[]): Promise<void> {
    const missing = () =>
      events.filter(
        (e) =>
          !this.calls
            .slice(this.loadedAt[label])
            .some(
              (c) =>
                c.window === label &&
                c.command === "plugin:event|listen" &&
                (c.args as { event?: string }).event === e &&
                c.answer.ok,
            ),
      );
    for (const deadline = Date.now() + 60_000; missing().length > 0;) {
      if (Date.now() > deadline) throw new Error(`the ${label} page never listened for ${missing().join(", ")}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    // The answer's own evaluation has run (evaluations keep their order), so
    // the listener is in place.
    await this.page(label).evaluate(() => 0);
  }

  page(label: Label): Page {
    return label === "main" ? this.main : this.dashboard;
  }

  private labelOf(page: Page): Label {
    return page === this.dashboard ? "dashboard" : "main";
  }

  // Every later command (not the window and event plumbing) fails with
  // `message`, as a body's failure reaches the page; `only` narrows it.
  failCommands(message = "Database file not found", only?: (command: string) => boolean): void {
    this.failing = (command) => (!only || only(command) ? message : null);
  }

  stopFailing(): void {
    this.failing = null;
  }

  // Stops both pages' clocks (one clock: the pages share their context), so
  // no timer fires until a test moves it. A moment the pages' clock has
  // already passed on a busy machine is refused; the refusal leaves it
  // stopped, and the next try from the new now takes.
  async pauseClocks(): Promise<void> {
    for (let attempt = 0; ; attempt++) {
      try {
        await this.main.clock.pauseAt(Date.now() + 1_000);
        return;
      } catch (e) {
        if (attempt >= 3 || !String(e).includes("to the past")) throw e;
      }
    }
  }

  // From now on the program runs `command` at once (it shows in `calls`) but
  // the page gets the answer only after the returned release: a slow change.
  hold(command: string): () => void {
    let release!: () => void;
    this.held.set(command, new Promise<void>((r) => (release = r)));
    return () => {
      this.held.delete(command);
      release();
    };
  }

  // The argument lines the network helper's stand-in was started with.
  netopsCalls(): string[] {
    const file = join(this.root, "netops-calls.txt");
    return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
  }

  // Calls of one command, optionally from one window.
  callsOf(command: string, window?: Label): Call[] {
    return this.calls.filter((c) => c.command === command && (!window || c.window === window));
  }

  // Signs the user in on one page as the backend library keeps a session:
  // in the page's storage, taken up when the page loads again.
  async signInAs(label: Label, userId: string): Promise<void> {
    const page = this.page(label);
    const key = `sb-${new URL(this.backend.url).hostname.split(".")[0]}-auth-token`;
    await page.evaluate(([k, v]) => localStorage.setItem(k, v), [key, JSON.stringify(this.backend.sessionFor(userId))]);
    await page.reload();
    await this.listening(label, ["window-visibility-change", "set-active-tab"]);
  }

  // Opens the dashboard the way the widget does.
  async showDashboard(tab?: string): Promise<void> {
    // The tab reaches the dashboard as an event (see listening).
    if (tab) await this.listening("dashboard", ["set-active-tab"]);
    await this.main.evaluate((t) => window.__BROLT__!.invoke("open_dashboard", t ? { tab: t } : {}), tab ?? null);
  }

  // A screenshot of a page into the run's screenshot folder
  // ($BROLT_SCREENSHOT_DIR, else screenshots/ in the build folder), with the
  // moving background stopped so two runs of the same page can be compared.
  async screenshot(page: Page, name: string): Promise<string> {
    const dir =
      process.env.BROLT_SCREENSHOT_DIR ?? join(process.env.BROLT_BUILD_DIR ?? here("../../build-test"), "screenshots");
    mkdirSync(dir, { recursive: true });
    const path = join(dir, `${name}.png`);
    await page.screenshot({ path, animations: "disabled", caret: "hide" });
    return path;
  }

  // Once, however often it is asked: a test and its teardown may both close.
  close(): Promise<void> {
    this.closing ??= (async () => {
      await this.browser.close().catch(() => {});
      await this.harness.close();
      await this.backend.close();
      await new Promise((r) => this.pagesServer.close(r));
      rmSync(this.root, { recursive: true, force: true });
    })();
    return this.closing;
  }
}
