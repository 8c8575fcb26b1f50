// A usage.db with damaged table pages, over the real program: the usage
// totals and the quota status answer SQLite's error, and both windows say
// the figures cannot be read, in English and in Arabic, instead of showing
// zeros as the day's and the cycle's use. The plan saved in the settings
// still shows: its size and renewal day, with a dash for every figure. An
// empty usage.db, which a desktop's write left before the service ever ran,
// is no damage: nothing is recorded there yet, and the speed and latency
// tabs say none were recorded. A link another account
// planted at usage.db is refused: the figures cannot be read either, and
// nothing is written where it leads.
import { lstatSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { ExpectStatic } from "vitest";
import ar from "../src/i18n/ar.json";
import en from "../src/i18n/en.json";
import type { Bench } from "./bench";
import { it } from "./flow";
import { damageTable, writeUsageDb, type UsageRow } from "./usageDb";

const MALFORMED = "database disk image is malformed";

const text = (page: Page, selector: string) => page.locator(selector).first().textContent();
const lang = (page: Page) => page.evaluate(() => document.documentElement.dir);
const byId = (id: string) => `[data-testid="${id}"]`;

// A 140 GB plan renewing on the 5th, as the set-up saves it.
function seedPlan(dataDir: string) {
  const plan = { broadband_mode: "capped", quota_setup_completed: true, quota_bytes: 140 * 2 ** 30, reset_day: 5 };
  writeFileSync(join(dataDir, "config.json"), JSON.stringify(plan, null, 2));
}

type Table = typeof en;

// What the plan views say in one language: the plan, never a set-up to do,
// and a dash where a figure would be.
async function expectPlanWithDashes(flow: Bench, t: Table, lang: string, expect: ExpectStatic) {
  const { dashboard, main } = flow;
  const resets = t.usage.resetsOn.replace("{{day}}", "5");
  const usedOf = t.overview.usedOf.replace("{{used}}", "—").replace("{{total}}", "140").replace("{{pct}}", "—");
  await dashboard.locator('[data-tab="overview"]').click();
  await expect.poll(() => text(dashboard, byId("ov-quota-used"))).toBe(`${usedOf} · ${resets}`);
  expect(await text(dashboard, byId("ov-quota-main"))).toBe(`— GB ${t.overview.remaining}`);
  expect(await text(dashboard, byId("ov-today"))).toBe("—");
  expect(await text(dashboard, byId("sc-quota"))).toContain("—of 140 GB");
  expect(await text(dashboard, byId("usage-read-error"))).toContain(t.usage.readErrorNoneDesc);
  expect(await text(main, byId("cv-quota"))).toBe(`— ${t.common.gb} ${t.compact.left}${usedOf}${resets}`);
  await flow.screenshot(dashboard, `usage-read-error-overview-${lang}`);

  await dashboard.locator('[data-tab="quota"]').click();
  await expect.poll(() => text(dashboard, byId("quota-reset-day"))).toContain(resets);
  expect(await text(dashboard, byId("quota-remaining"))).toBe(`— ${t.common.gb}`);
  expect(await dashboard.locator(byId("delayer-stage")).getAttribute("data-stage")).toBe("unknown");
  await dashboard.locator(byId("main-area")).evaluate((area) => area.scrollTo(0, 0));
  await flow.screenshot(dashboard, `usage-read-error-quota-${lang}`);
  await dashboard.locator(byId("delayer-stage")).scrollIntoViewIfNeeded();
  await flow.screenshot(dashboard, `usage-read-error-delayer-${lang}`);

  for (const [page, pageText] of [
    [dashboard, await text(dashboard, byId("dashboard"))],
    [main, await text(main, byId("compact"))],
  ] as const) {
    for (const claim of [
      t.overview.quotaSetupRequiredTitle,
      t.compact.planNotConfigured,
      t.overview.configurePlan,
      t.usage.readErrorDesc,
      t.usage.resetsOn.replace("{{day}}", "1"),
      "0.0 GB",
      "0 B",
    ]) {
      expect(pageText, `${page === main ? "widget" : "dashboard"}: ${claim}`).not.toContain(claim);
    }
  }
}

// Both windows show that the figures cannot be read, and every answer of the
// two commands behind them was the refusal ending in `error`.
async function readErrorShown(bench: Bench, error: string, expect: ExpectStatic) {
  const banner = byId("usage-read-error");
  const notice = byId("cv-usage-error");
  await bench.dashboard.locator(banner).waitFor({ timeout: 60_000 });
  await bench.main.locator(notice).waitFor({ timeout: 60_000 });
  for (const command of ["get_network_usage_totals", "get_quota_and_pause_status"]) {
    const answers = bench.callsOf(command, "dashboard").map((c) => c.answer);
    expect(answers.length, command).toBeGreaterThan(0);
    expect(
      answers.every((a) => !a.ok && a.error?.endsWith(error)),
      command,
    ).toBe(true);
  }
  return { banner, notice };
}

it("says the usage figures cannot be read, with the program's message, in both windows and languages", async ({
  openBench,
  expect,
}) => {
  const now = Math.floor(Date.now() / 1000);
  // 2.2 GiB today, in rows enough for the table to need an interior root.
  const usage: UsageRow[] = [{ process: "chrome.exe", sent: 2 ** 31, received: 2 ** 31 / 10, at: now }];
  for (let i = 0; i < 5000; i++) usage.push({ process: `program_${i % 50}.exe`, sent: 1000, received: 5000, at: now });
  const bench = await openBench({
    seed: (dataDir) => {
      seedPlan(dataDir);
      damageTable(writeUsageDb(dataDir, { usage }), "usage_events", true);
    },
  });
  const { main, dashboard } = bench;
  await main.setViewportSize({ width: 360, height: 620 }); // the widget's own size
  await bench.showDashboard("usage");

  const { banner, notice } = await readErrorShown(bench, MALFORMED, expect);
  expect(await text(dashboard, banner)).toContain(en.usage.readErrorTitle);
  expect(await text(dashboard, banner)).toContain(`Failed to query usage totals: ${MALFORMED}`);
  expect(await text(main, notice)).toContain(en.usage.readErrorTitle);
  expect(await text(dashboard, byId("us-resets"))).toBe(en.usage.resetsOn.replace("{{day}}", "5"));
  expect(await text(dashboard, byId("us-cycle-used"))).toBe("— / 140 GB (—%)");
  await bench.screenshot(dashboard, "usage-read-error-dashboard-en");
  await bench.screenshot(main, "usage-read-error-widget-en");
  await expectPlanWithDashes(bench, en, "en", expect);
  await dashboard.locator('[data-tab="usage"]').click();

  await dashboard.evaluate(() => window.__BROLT__!.emit("brolt-lang-change", "ar"));
  for (const page of [dashboard, main]) await expect.poll(() => lang(page)).toBe("rtl");
  await expect.poll(() => text(dashboard, banner)).toContain(ar.usage.readErrorTitle);
  expect(await text(dashboard, banner)).toContain(MALFORMED);
  expect(await dashboard.locator(`${banner} bdi`).textContent()).toBe(`Failed to query usage totals: ${MALFORMED}`);
  await expect.poll(() => text(main, notice)).toContain(ar.usage.readErrorTitle);
  await bench.screenshot(dashboard, "usage-read-error-dashboard-ar");
  await bench.screenshot(main, "usage-read-error-widget-ar");
  await expectPlanWithDashes(bench, ar, "ar", expect);
}, 240_000);

it("reads an empty usage.db, left before the service ever ran, as nothing recorded yet in both languages", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench({
    seed: (dataDir) => {
      seedPlan(dataDir);
      writeFileSync(join(dataDir, "usage.db"), "");
    },
  });
  const { main, dashboard } = bench;
  await main.setViewportSize({ width: 360, height: 620 });
  await bench.showDashboard("usage");
  const table = byId("us-table");
  await expect.poll(() => text(dashboard, table), { timeout: 60_000 }).toContain(en.usage.noAppsMatch);
  await expect.poll(() => text(dashboard, byId("us-cycle-used"))).toBe("0 B / 140 GB (0.0%)");
  for (const command of [
    "get_network_usage_totals",
    "get_quota_and_pause_status",
    "get_speed_test_history",
    "get_latency_history",
  ]) {
    const answers = bench.callsOf(command).map((c) => c.answer);
    expect(answers.length, command).toBeGreaterThan(0);
    expect(
      answers.every((a) => a.ok),
      command,
    ).toBe(true);
  }
  for (const code of ["en", "ar"] as const) {
    if (code === "ar") {
      await dashboard.evaluate(() => window.__BROLT__!.emit("brolt-lang-change", "ar"));
      for (const page of [dashboard, main]) await expect.poll(() => lang(page)).toBe("rtl");
      await expect.poll(() => text(dashboard, table)).toContain(ar.usage.noAppsMatch);
    }
    expect(await dashboard.locator(byId("usage-read-error")).count()).toBe(0);
    expect(await main.locator(byId("cv-usage-error")).count()).toBe(0);
    expect(await text(dashboard, byId("dashboard"))).not.toContain("no such table");
    await dashboard.locator(table).scrollIntoViewIfNeeded();
    await bench.screenshot(dashboard, `usage-empty-db-dashboard-${code}`);
    await bench.screenshot(main, `usage-empty-db-widget-${code}`);

    // The histories hold nothing yet either, and say so.
    const t = code === "ar" ? ar : en;
    await dashboard.locator('[data-tab="speed"]').click();
    await expect.poll(() => text(dashboard, byId("speed-history"))).toContain(t.speed.emptyHistory);
    await dashboard.locator('[data-tab="latency"]').click();
    await expect.poll(() => text(dashboard, byId("latency-no-samples"))).toBe(t.speed.noPingSamples);
    for (const unread of ["speed-history-unread", "latency-unread", "cv-ping-unread"]) {
      expect(await (unread.startsWith("cv") ? main : dashboard).locator(byId(unread)).count(), unread).toBe(0);
    }
    await bench.screenshot(dashboard, `usage-empty-db-latency-${code}`);
    await dashboard.locator('[data-tab="usage"]').click();
  }
}, 240_000);

// Each file of a folder with its bytes.
function filesOf(folder: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const name of readdirSync(folder)) out[name] = readFileSync(join(folder, name)).toString("base64");
  return out;
}

it("refuses a link planted at usage.db: the figures cannot be read, in both languages, and its target keeps its bytes", async ({
  openBench,
  onTestFinished,
  expect,
}) => {
  const now = Math.floor(Date.now() / 1000);
  // Another account's own database, with rows the pages would show as this
  // computer's use if the link were followed.
  const elsewhere = mkdtempSync(join(tmpdir(), "brolt-elsewhere-"));
  onTestFinished(() => rmSync(elsewhere, { recursive: true, force: true }));
  writeUsageDb(elsewhere, { usage: [{ process: "chrome.exe", sent: 2 ** 31, received: 2 ** 30, at: now }] });
  const before = filesOf(elsewhere);
  const bench = await openBench({
    seed: (dir) => {
      seedPlan(dir);
      symlinkSync(join(elsewhere, "usage.db"), join(dir, "usage.db"));
    },
  });
  const { main, dashboard } = bench;
  await main.setViewportSize({ width: 360, height: 620 });
  await bench.showDashboard("usage");

  const { banner, notice } = await readErrorShown(bench, "usage.db is a link, not followed", expect);
  for (const [t, code] of [
    [en, "en"],
    [ar, "ar"],
  ] as const) {
    if (code === "ar") {
      await dashboard.evaluate(() => window.__BROLT__!.emit("brolt-lang-change", "ar"));
      for (const page of [dashboard, main]) await expect.poll(() => lang(page)).toBe("rtl");
    }
    await expect.poll(() => text(dashboard, banner)).toContain(t.usage.readErrorTitle);
    await expect.poll(() => text(main, notice)).toContain(t.usage.readErrorTitle);
    expect(await dashboard.locator(`${banner} bdi`).textContent()).toContain("is a link, not followed");
    expect(await text(dashboard, byId("us-cycle-used"))).toBe("— / 140 GB (—%)");
    await bench.screenshot(dashboard, `usage-link-refused-dashboard-${code}`);
    await bench.screenshot(main, `usage-link-refused-widget-${code}`);
  }
  expect(lstatSync(join(bench.dataDir, "usage.db")).isSymbolicLink()).toBe(true);
  expect(filesOf(elsewhere)).toEqual(before);
}, 240_000);
