// The speed and latency tabs over the real program: a manual speed test
// against the speed-test stand-in, the speed report written and opened, the
// region and resolver benchmarks against loopback stand-ins, and both tabs
// in Arabic.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createServer, type Socket } from "node:net";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import type { TestContext } from "vitest";
import ar from "../src/i18n/ar.json";
import en from "../src/i18n/en.json";
import { chooseLang } from "./bench";
import { it, type Flow } from "./flow";
import { harnessBinary } from "./harness";

const buildDir = dirname(harnessBinary());
const now = Math.floor(Date.now() / 1000);

type Context = Pick<TestContext & Flow, "openBench" | "onTestFinished">;

// A stand-in program that prints its port on its first line; it ends with the test.
async function standIn(program: string, { onTestFinished }: Context): Promise<number> {
  const child = spawn(join(buildDir, program), [], { stdio: ["ignore", "pipe", "inherit"] });
  onTestFinished(() => void child.kill("SIGKILL"));
  const first = await new Promise<string>((resolve, reject) => {
    createInterface({ input: child.stdout! }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`${program} ended with ${code}`)));
  });
  return Number(first);
}

function sql(db: string, statements: string) {
  execFileSync("sqlite3", [db, statements]);
}

// A bench of the test's own over a seeded history, with the speed-test and
// resolver stand-ins and a region "server" that counts its connections.
async function openMeasured(context: Context, moreSql = "") {
  const speedPort = await standIn("testing/servers/brolt-test-speed-test", context);
  const dohPort = await standIn("testing/servers/brolt-test-doh", context);
  let tcpConnections = 0;
  const tcp = createServer((s: Socket) => {
    tcpConnections++;
    s.destroy();
  });
  context.onTestFinished(() => void tcp.close());
  await new Promise<void>((r) => tcp.listen(0, "127.0.0.1", r));
  const tcpPort = (tcp.address() as { port: number }).port;
  const speed = `http://127.0.0.1:${speedPort}`;

  const bench = await context.openBench({
    seed: (dataDir) => {
      // The service's schema, as its own start creates it.
      execFileSync(join(buildDir, "brolt-service"), ["prune-retention"], {
        env: { ...process.env, BROLT_DATA_DIR: dataDir },
        stdio: "ignore",
      });
      const db = join(dataDir, "usage.db");
      const autoRows = [61.2, 74.9, 80.4, 88.1, 92.3]
        .map((d, i) => `(${d}, 18.5, ${20 + i}, 3, 'none', ${now - (5 - i) * 3600}, 'auto-app')`)
        .join(", ");
      const pings = Array.from(
        { length: 24 },
        (_, i) => `(${28 + ((i * 7) % 23)}, ${2 + (i % 4)}, ${now - (24 - i) * 300})`,
      );
      sql(
        db,
        "ALTER TABLE speed_test_results ADD COLUMN source TEXT DEFAULT 'auto-app';" +
          "INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, " +
          `recorded_at, source) VALUES ${autoRows};` +
          `INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES ${pings.join(", ")};` +
          moreSql,
      );
      mkdirSync(join(dataDir, "..", "home", "Downloads"), { recursive: true });
    },
    env: {
      BROLT_SPEEDTEST_URL: speed,
      BROLT_SPEEDTEST_FALLBACK_URL: `${speed}/`,
      BROLT_REGION_PING_URL: `http://127.0.0.1:${tcpPort}/ping?region={region}`,
      BROLT_DOH_RESOLVER_URL: `http://127.0.0.1:${dohPort}/dns-query`,
    },
  });
  const testId = (id: string) => bench.dashboard.locator(`[data-testid="${id}"]`);
  return { bench, testId, tcpConnections: () => tcpConnections };
}

it("writes and opens the speed report from the automatic history", async ({ openBench, onTestFinished, expect }) => {
  const { bench, testId } = await openMeasured({ openBench, onTestFinished });
  await bench.showDashboard("speed");
  await expect.poll(() => testId("tab-speed").count()).toBe(1);
  await expect.poll(() => testId("speed-history-row").count()).toBe(5);
  await testId("speed-tier").selectOption("100");
  await testId("download-speed-report-btn").click();
  await expect
    .poll(() => testId("speed-report-message").textContent())
    .toBe("Report saved to Downloads and opened in browser (5 auto tests).");
  const opened = bench.harness.ops.find((o) => o.op === "open_file");
  expect(String(opened?.path)).toMatch(/\/home\/Downloads\/Brolt_Speed_Report_\d{8}_\d{6}\.html$/);
  const page = readFileSync(String(opened!.path), "utf8");
  expect(page).toContain("100 Mbps (Ultra / Fiber)");
  // 79.38 Mbps on average against 100.
  expect(page).toContain("79.38");
  // The realization panel uses the newest automatic row.
  await testId("speed-plan-toggle").click();
  await expect.poll(() => testId("speed-realization-pct").textContent()).toBe("92%");
});

it("runs a manual speed test against the stand-in and finds its row in the history", async ({
  openBench,
  onTestFinished,
  expect,
}) => {
  const { bench, testId } = await openMeasured({ openBench, onTestFinished });
  await bench.showDashboard("speed");
  await expect.poll(() => testId("tab-speed").count()).toBe(1);
  await testId("run-speed-test-btn").click();
  // Any phase will do: on a busy machine the short ping phase can pass between two reads.
  const phases = [en.speed.measuringPing, en.speed.measuringDownload, en.speed.measuringUpload, en.speed.finalizing];
  await expect.poll(async () => phases.includes((await testId("run-speed-test-btn").textContent()) ?? "")).toBe(true);
  await expect
    .poll(() => testId("speed-last-tested").textContent(), { timeout: 50_000, interval: 500 })
    .toBe(`Last tested: ${en.overview.completedJustNow}`);
  expect(await testId("speed-test-error").count()).toBe(0);
  const [call] = bench.callsOf("trigger_manual_speed_test");
  expect(call.answer.ok).toBe(true);
  const result = call.answer.value as { download_mbps: number; upload_mbps: number; status: string };
  expect(result.download_mbps).toBeGreaterThan(0);
  expect(result.upload_mbps).toBeGreaterThan(0);
  expect(result.status).toBe("none");
  // The row the program stored, shown first once the frame refreshes.
  await expect
    .poll(() => testId("speed-history-row").first().textContent(), { timeout: 15_000 })
    .toContain("App (Manual)");
  const stored = execFileSync("sqlite3", [
    join(bench.dataDir, "usage.db"),
    "SELECT source, throttle_status FROM speed_test_results ORDER BY id DESC LIMIT 1;",
  ]).toString();
  expect(stored.trim()).toBe("manual-app|none");
}, 180_000);

it("says so when the manual test's row could not be stored, in both languages", async ({
  openBench,
  onTestFinished,
  expect,
}) => {
  // A history that refuses the manual test's row (the programs fire no
  // trigger and evaluate no check of the file's own; a column that may not
  // be empty, which their insert does not fill, is the table's): the test
  // still gives its figures.
  const { bench, testId } = await openMeasured(
    { openBench, onTestFinished },
    "CREATE TABLE kept AS SELECT * FROM speed_test_results; DROP TABLE speed_test_results;" +
      "CREATE TABLE speed_test_results (id INTEGER PRIMARY KEY AUTOINCREMENT, download_mbps REAL NOT NULL, " +
      "upload_mbps REAL, ping_ms INTEGER NOT NULL, jitter_ms INTEGER NOT NULL, throttle_status TEXT NOT NULL, " +
      "recorded_at INTEGER NOT NULL, source TEXT DEFAULT 'auto-app', kept_by TEXT NOT NULL);" +
      "INSERT INTO speed_test_results SELECT *, 'a member' FROM kept; DROP TABLE kept;",
  );
  const { dashboard } = bench;
  await bench.showDashboard("overview");
  await dashboard.getByRole("button", { name: en.overview.runSpeedTest }).click();
  await expect
    .poll(() => testId("ov-speed-status").textContent(), { timeout: 50_000, interval: 500 })
    .toBe(en.overview.completedNotStored);
  const [call] = bench.callsOf("trigger_manual_speed_test");
  expect(call.answer.value).toMatchObject({ status: "none", stored: false });
  await expect.poll(() => testId("sc-speed").textContent()).toContain(en.glance.notStored);
  expect(await testId("sc-speed").getAttribute("title")).toContain(en.overview.completedNotStored);
  await bench.screenshot(dashboard, "speed-not-stored-overview-en");

  await dashboard.evaluate(() => window.__BROLT__!.emit("brolt-lang-change", "ar"));
  await expect.poll(() => testId("ov-speed-status").textContent()).toBe(ar.overview.completedNotStored);
  expect(await testId("sc-speed").textContent()).toContain(ar.glance.notStored);
  await bench.screenshot(dashboard, "speed-not-stored-overview-ar");
  expect(
    execFileSync("sqlite3", [join(bench.dataDir, "usage.db"), "SELECT COUNT(*) FROM speed_test_results;"])
      .toString()
      .trim(),
  ).toBe("5");
}, 180_000);

it("pings the regions and benchmarks the resolvers over loopback, and sends their telemetry", async ({
  openBench,
  onTestFinished,
  expect,
}) => {
  const { bench, testId, tcpConnections } = await openMeasured({ openBench, onTestFinished });
  const telemetry: unknown[] = [];
  bench.backend.rpc("submit_latency_telemetry", (_req: unknown, args: unknown) => {
    telemetry.push(args);
    return 6;
  });
  await bench.showDashboard("latency");
  await expect.poll(() => testId("tab-latency").count()).toBe(1);
  await expect.poll(() => testId("latency-ping").textContent()).toMatch(/^\d+ms$/);

  await testId("latency-ping-regions").click();
  await expect
    .poll(() => testId("latency-ping-regions").textContent(), { timeout: 30_000 })
    .toContain(en.quota.pingAllRegions);
  const regions = bench.dashboard.locator('[data-testid^="region-"][data-status]');
  expect(await regions.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.status))).toEqual(
    Array(6).fill("done"),
  );
  // A warm-up and five timed connects per region.
  expect(tcpConnections()).toBe(36);
  await expect.poll(() => telemetry.length).toBe(1);
  const sent = telemetry[0] as { p_samples: Array<{ target_id: string; target_type: string }> };
  expect(sent.p_samples.map((s) => s.target_id)).toEqual([
    "me-central-1",
    "eu-central-1",
    "eu-west-2",
    "eu-west-3",
    "us-east-1",
    "us-west-2",
  ]);

  await testId("latency-view-dns").click();
  await testId("latency-run-dns").click();
  await expect
    .poll(() => testId("latency-run-dns").textContent(), { timeout: 30_000 })
    .toContain(en.quota.runDnsBenchmark);
  const dnssec = bench.dashboard.locator('[data-testid="resolver-dnssec"]');
  expect(await dnssec.allTextContents()).toEqual(Array(4).fill("Verified ✓"));
  expect(await testId("resolver-fastest").count()).toBe(1);
  await expect.poll(() => telemetry.length).toBe(2);
  const resolvers = telemetry[1] as { p_samples: Array<{ target_type: string }> };
  expect(resolvers.p_samples.map((s) => s.target_type)).toEqual(Array(4).fill("dns_resolver"));
}, 180_000);

it("keeps both tabs laid out in Arabic, right to left, without raw keys", async ({
  openBench,
  onTestFinished,
  expect,
}) => {
  const { bench, testId } = await openMeasured({ openBench, onTestFinished });
  const shots = join(buildDir, "screenshots");
  if (!existsSync(shots)) mkdirSync(shots, { recursive: true });
  for (const [lang, table] of [
    ["en", en],
    ["ar", ar],
  ] as const) {
    await chooseLang(bench.dashboard, lang, expect);
    for (const tab of ["speed", "latency"] as const) {
      await bench.showDashboard(tab);
      await expect.poll(() => testId(`tab-${tab}`).locator("h1").textContent()).toBe(table[tab].title);
      const text = await testId(`tab-${tab}`).innerText();
      expect(text).not.toMatch(/\b(speed|latency|quota|overview|common)\.[a-zA-Z]+\b/);
      // Nothing spills out of the main area sideways.
      const overflow = await bench.dashboard.evaluate(() => {
        const main = document.querySelector('[data-testid="main-area"]')!;
        return main.scrollWidth - main.clientWidth;
      });
      expect(overflow).toBeLessThanOrEqual(0);
      expect(await testId("dashboard").getAttribute("dir")).toBe(lang === "ar" ? "rtl" : "ltr");
      await bench.dashboard.screenshot({
        path: join(shots, `browser-${tab}-${lang}.png`),
        animations: "disabled",
        caret: "hide",
      });
    }
  }
}, 180_000);
