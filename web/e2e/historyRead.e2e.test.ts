// The speed tests and ping samples over the real program when usage.db is
// there but cannot be read: the speed and latency tabs and the widget say so,
// in English and in Arabic, and never that nothing was recorded. A list read
// before stays on show, marked as the last one read; a history read again
// drops the notice.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, renameSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { ExpectStatic } from "vitest";
import ar from "../src/i18n/ar.json";
import en from "../src/i18n/en.json";
import type { Bench } from "./bench";
import { it } from "./flow";
import { damageTable, writeUsageDb, type PingRow, type SpeedRow } from "./usageDb";

type Table = typeof en;

const now = Math.floor(Date.now() / 1000);
const pings: PingRow[] = Array.from({ length: 24 }, (_, i) => ({
  ping: 28 + (i % 9),
  jitter: 2,
  at: now - (24 - i) * 300,
}));
const speeds: SpeedRow[] = [61.2, 74.9, 80.4].map((download, i) => ({
  download,
  upload: 18.5,
  ping: 20 + i,
  jitter: 3,
  at: now - (3 - i) * 3600,
}));

// A database as the service and the desktop's start leave it, with the
// histories' rows.
function soundDb(dir: string): string {
  const db = writeUsageDb(dir, { pings, speeds });
  execFileSync("sqlite3", [db, "ALTER TABLE speed_test_results ADD COLUMN source TEXT DEFAULT 'auto-app';"]);
  return db;
}

const byId = (id: string) => `[data-testid="${id}"]`;
const text = (page: Page, id: string) => page.locator(byId(id)).first().textContent();
const has = async (page: Page, id: string) => (await page.locator(byId(id)).count()) > 0;

async function toLang(bench: Bench, code: "en" | "ar", expect: ExpectStatic) {
  await bench.dashboard.evaluate((c) => window.__BROLT__!.emit("brolt-lang-change", c), code);
  for (const page of [bench.dashboard, bench.main]) {
    await expect.poll(() => page.evaluate(() => document.documentElement.dir)).toBe(code === "ar" ? "rtl" : "ltr");
  }
}

// What the speed and latency tabs and the widget say of histories that
// cannot be read, with (`held`) or without the lists read before, in one
// language; the views are saved as `<shots>-<view>-<lang>`.
async function unreadShown(bench: Bench, t: Table, code: string, held: boolean, shots: string, expect: ExpectStatic) {
  const { dashboard, main } = bench;
  const desc = held ? t.speed.historyUnreadHeld : t.common.nothingReadYet;
  await dashboard.locator('[data-tab="speed"]').click();
  await expect
    .poll(() => text(dashboard, "speed-history-unread"), { timeout: 30_000 })
    .toContain(t.speed.historyUnread);
  expect(await text(dashboard, "speed-history-unread")).toContain(desc);
  expect(await dashboard.locator(byId("speed-history-row")).count()).toBe(held ? speeds.length : 0);
  expect(await text(dashboard, "tab-speed")).not.toContain(t.speed.emptyHistory);
  await dashboard.locator(byId("speed-history-unread")).scrollIntoViewIfNeeded();
  await bench.screenshot(dashboard, `${shots}-speed-${code}`);

  await dashboard.locator('[data-tab="latency"]').click();
  await expect.poll(() => text(dashboard, "latency-unread")).toContain(t.latency.samplesUnread);
  expect(await text(dashboard, "latency-unread")).toContain(
    held ? t.latency.samplesUnreadHeld : t.common.nothingReadYet,
  );
  expect(await has(dashboard, "latency-no-samples")).toBe(false);
  expect(await text(dashboard, "tab-latency")).not.toContain(t.speed.noPingSamples);
  await bench.screenshot(dashboard, `${shots}-latency-${code}`);

  await expect.poll(() => text(main, "cv-ping-unread")).toBe(t.latency.samplesUnread);
  expect(await has(main, "cv-baseline")).toBe(false);
  expect(await has(main, "cv-sparkline")).toBe(held);
  await bench.screenshot(main, `${shots}-widget-${code}`);
}

it("says the speed tests and ping samples cannot be read over damaged tables, in both languages", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench({
    seed: (dataDir) => {
      const db = soundDb(dataDir);
      damageTable(db, "speed_test_results");
      damageTable(db, "ping_samples");
    },
  });
  await bench.main.setViewportSize({ width: 360, height: 620 }); // the widget's own size
  await bench.showDashboard("speed");
  for (const [t, code] of [
    [en, "en"],
    [ar, "ar"],
  ] as const) {
    await toLang(bench, code, expect);
    await unreadShown(bench, t, code, false, "history-damaged", expect);
  }
  for (const command of ["get_speed_test_history", "get_latency_history"]) {
    const answers = bench.callsOf(command).map((c) => c.answer);
    expect(answers.length, command).toBeGreaterThan(0);
    expect(
      answers.every((a) => !a.ok && a.error?.endsWith("database disk image is malformed")),
      command,
    ).toBe(true);
  }
}, 240_000);

it("keeps the lists read before, marked as the last ones read, while a link planted at usage.db is refused", async ({
  openBench,
  onTestFinished,
  expect,
}) => {
  const elsewhere = mkdtempSync(join(tmpdir(), "brolt-elsewhere-"));
  onTestFinished(() => rmSync(elsewhere, { recursive: true, force: true }));
  const sound = join(elsewhere, "sound");
  const other = join(elsewhere, "other");
  mkdirSync(sound);
  mkdirSync(other);
  soundDb(sound);
  // Another account's database, whose rows must never show.
  writeUsageDb(other, { speeds: [{ download: 999, upload: 999, ping: 1, jitter: 1, at: now }] });
  const plantLink = (dataDir: string) => {
    symlinkSync(join(other, "usage.db"), join(dataDir, "usage.db.new"));
    renameSync(join(dataDir, "usage.db.new"), join(dataDir, "usage.db"));
  };

  const bench = await openBench({ seed: plantLink });
  const { dashboard, main } = bench;
  await main.setViewportSize({ width: 360, height: 620 });
  await bench.showDashboard("speed");
  await unreadShown(bench, en, "en", false, "history-link", expect);
  const refusals = bench.callsOf("get_speed_test_history").map((c) => c.answer);
  expect(refusals.every((a) => !a.ok && a.error?.endsWith("usage.db is a link, not followed"))).toBe(true);

  // A sound database put in its place is read at the next refresh.
  execFileSync("cp", [join(sound, "usage.db"), join(bench.dataDir, "usage.db.new")]);
  renameSync(join(bench.dataDir, "usage.db.new"), join(bench.dataDir, "usage.db"));
  await dashboard.locator('[data-tab="speed"]').click();
  await expect
    .poll(() => dashboard.locator(byId("speed-history-row")).count(), { timeout: 30_000 })
    .toBe(speeds.length);
  expect(await has(dashboard, "speed-history-unread")).toBe(false);
  await expect.poll(() => has(main, "cv-sparkline")).toBe(true);
  expect(await has(main, "cv-ping-unread")).toBe(false);

  // Refused again: the lists stay, marked as the last ones read.
  plantLink(bench.dataDir);
  for (const [t, code] of [
    [en, "en"],
    [ar, "ar"],
  ] as const) {
    await toLang(bench, code, expect);
    await unreadShown(bench, t, code, true, "history-link-held", expect);
  }
  await dashboard.locator('[data-tab="speed"]').click();
  expect(await text(dashboard, "speed-history")).not.toContain("999");
}, 240_000);
