// A plan saved in the set-up over the real program, with "used so far" left
// blank and no traffic recorded: the status's byte counts stay at zero, yet
// both windows show the plan at once, and an edit shows the new quota. The
// pages' clocks stand still after the start, so no 8-second refresh can
// carry the change to the widget: only the word of the saving window can.
// Then a plan saved with "used so far" over traffic recorded before and after
// the save: the amount holds what came before, so every view shows it once.
// Then a plan an older version saved (an amount without its moment) edited
// with "used so far" left as shown: it keeps counting beside the cycle's rows.
// Last, the saved plan reaching a dashboard after its set-up opened.
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { ExpectStatic } from "vitest";
import en from "../src/i18n/en.json";
import { chooseLang as setLang } from "./bench";
import { it } from "./flow";
import { writeUsageDb } from "./usageDb";

const text = (page: Page, testId: string) => page.locator(`[data-testid="${testId}"]`).first().textContent();

// The set-up's manual plan tab, opened by the usage tab's cycle button.
async function openManualPlan(dashboard: Page) {
  await dashboard.locator('[data-tab="usage"]').click();
  await dashboard.getByRole("button", { name: en.usage.adjustCycle }).click();
  return manualPlanTab(dashboard);
}

async function manualPlanTab(dashboard: Page) {
  const dialog = dashboard.locator('[data-testid="quota-setup"]');
  await dialog.waitFor({ timeout: 30_000 });
  await dialog.getByRole("tab", { name: en.quotaSetup.tabManualPlan }).click();
  return dialog;
}

// A capped plan with "used so far" blank, or (without a size) unmetered.
async function saveManualPlan(
  dashboard: Page,
  plan: { gb: string; resetDay: string } | "unmetered",
  expect: ExpectStatic,
) {
  const dialog = await manualPlanTab(dashboard);
  if (plan === "unmetered") {
    await dialog.getByRole("checkbox").check();
  } else {
    await dialog.getByRole("button", { name: plan.gb, exact: true }).click();
    await dialog.getByPlaceholder("Day of month (e.g. 1, 15)").fill(plan.resetDay);
    expect(await dialog.getByPlaceholder("0 (leave blank to start at 0 GB)").inputValue()).toBe("");
  }
  await dialog.locator('[data-testid="save-plan"]').click();
  await expect.poll(() => dialog.count()).toBe(0);
}

// The set-up as the usage tab's cycle button opens it.
async function editPlan(dashboard: Page, plan: Parameters<typeof saveManualPlan>[1], expect: ExpectStatic) {
  await dashboard.locator('[data-tab="usage"]').click();
  await dashboard.getByRole("button", { name: en.usage.adjustCycle }).click();
  await saveManualPlan(dashboard, plan, expect);
}

it("shows a plan saved with nothing used, its edit, and an unmetered plan in both windows at once", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench({ plan: false, fakeClock: true });
  const { main, dashboard } = bench;
  await main.setViewportSize({ width: 360, height: 620 });
  await bench.showDashboard("overview");
  await expect.poll(() => text(main, "cv-quota"), { timeout: 30_000 }).toContain(en.compact.planNotConfigured);
  await expect.poll(() => text(dashboard, "ov-quota-main")).toBe(en.overview.quotaSetupRequiredTitle);
  await bench.pauseClocks();

  await saveManualPlan(dashboard, { gb: "140", resetDay: "5" }, expect);
  expect(bench.callsOf("save_quota_plan", "dashboard").map((c) => [c.args, c.answer.ok])).toEqual([
    [{ isUnlimited: false, quotaGb: 140, resetDay: 5, startingUsedGb: null }, true],
  ]);
  await expect.poll(() => text(dashboard, "ov-quota-main"), { timeout: 30_000 }).toBe("140.0 GB remaining");
  await expect.poll(() => text(main, "cv-quota"), { timeout: 30_000 }).toContain("140.0 GB left");
  const [status] = bench.callsOf("get_quota_and_pause_status", "main").slice(-1);
  expect(status.answer.value).toMatchObject({ used_bytes: 0, projected_bytes: 0 });

  await editPlan(dashboard, { gb: "250", resetDay: "5" }, expect);
  await dashboard.locator('[data-tab="quota"]').click();
  await expect.poll(() => text(dashboard, "quota-remaining"), { timeout: 30_000 }).toBe("250.0 GB");
  await expect.poll(() => text(main, "cv-quota"), { timeout: 30_000 }).toContain("250.0 GB left");
  await expect.poll(() => text(dashboard, "sc-quota")).toContain("250 GB left");

  // Unmetered, its size left blank: the byte counts stay at zero once more.
  await editPlan(dashboard, "unmetered", expect);
  await expect.poll(() => text(dashboard, "sc-quota"), { timeout: 30_000 }).toContain("UNLIMITED");
  await expect.poll(() => text(main, "cv-quota"), { timeout: 30_000 }).toContain("UNLIMITED");
}, 180_000);

// The day of the month `days` from now in the program's zone, as a reset day.
const GiB = 2 ** 30;

const dayIn = (days: number) =>
  new Date(Date.now() + days * 86_400_000).toLocaleDateString("en-US", {
    timeZone: process.env.TZ ?? "UTC",
    day: "numeric",
  });

// A 75 GB plan with 40 GB entered as used, at a moment or (as an older
// version saved it) without one.
function writeEnteredPlan(dataDir: string, resetDay: string, enteredAt?: number) {
  writeFileSync(
    join(dataDir, "config.json"),
    JSON.stringify({
      broadband_mode: "capped",
      quota_setup_completed: true,
      quota_bytes: 75 * GiB,
      reset_day: Number(resetDay),
      starting_used_bytes: 40 * GiB,
      ...(enteredAt === undefined ? {} : { starting_used_at: enteredAt }),
    }),
  );
}

it("counts the use entered with the plan once, with what was recorded after it, in every view", async ({
  openBench,
  expect,
}) => {
  const now = Math.floor(Date.now() / 1000);
  // The cycle renews in two days: the quota tab shows the burn window and the
  // delayer the quota left.
  const resetDay = dayIn(2);
  const bench = await openBench({
    fakeClock: true,
    seed: (dataDir) =>
      writeUsageDb(dataDir, {
        usage: [
          // 28.5 GB recorded this cycle before the save, part of the provider's 40...
          { process: "before.exe", sent: 28.5 * GiB, received: 0, at: now - 3600 },
          // ...and 1.5 GB after it (stamped ahead: the save comes well before).
          { process: "after.exe", sent: GiB, received: GiB / 2, at: now + 900 },
        ],
      }),
  });
  const { main, dashboard } = bench;
  await main.setViewportSize({ width: 360, height: 620 });
  await bench.showDashboard("overview");
  await expect.poll(() => text(main, "cv-quota"), { timeout: 30_000 }).toContain("GB left");
  await bench.pauseClocks();

  const dialog = await openManualPlan(dashboard);
  await dialog.locator('input[name="quotaGb"]').fill("75");
  await dialog.locator('input[name="resetDay"]').fill(resetDay);
  await dialog.locator('input[name="startingUsedGb"]').fill("40");
  await dialog.locator('[data-testid="save-plan"]').click();
  await expect.poll(() => dialog.count()).toBe(0);
  expect(bench.callsOf("save_quota_plan", "dashboard").map((c) => [c.args, c.answer.ok])).toEqual([
    [{ isUnlimited: false, quotaGb: 75, resetDay: Number(resetDay), startingUsedGb: 40 }, true],
  ]);

  // 75 - 40 - 1.5 in every view, in either language: the 28.5 recorded
  // before the save are not counted twice.
  for (const lang of ["ar", "en"] as const) {
    await setLang(main, lang, expect);
    await setLang(dashboard, lang, expect);
    await expect.poll(() => text(main, "cv-quota"), { timeout: 30_000 }).toContain("33.5");
    await dashboard.locator('[data-tab="overview"]').click();
    await expect.poll(() => text(dashboard, "ov-quota-main"), { timeout: 30_000 }).toContain("33.5");
    await dashboard.locator('[data-tab="quota"]').click();
    await expect.poll(() => text(dashboard, "quota-remaining"), { timeout: 30_000 }).toContain("33.5");
    await expect.poll(() => dashboard.locator(".quota-burn p").first().textContent()).toContain("33.5");
    await expect.poll(() => text(dashboard, "delayer-stage")).toContain("33.5");
    await bench.screenshot(dashboard, `quota-entered-usage-counted-once-${lang}`);
  }
  await expect.poll(() => text(main, "cv-quota")).toContain("33.5 GB left");
  await expect.poll(() => text(dashboard, "quota-remaining")).toBe("33.5 GB");
  const [status] = bench.callsOf("get_quota_and_pause_status", "dashboard").slice(-1);
  expect(status.answer.value).toMatchObject({ used_bytes: 41.5 * GiB, config: { starting_used_bytes: 40 * GiB } });
  const [totals] = bench.callsOf("get_network_usage_totals").slice(-1);
  expect(totals.answer.value).toMatchObject({ cycle_bytes: 41.5 * GiB });
  // 55 % used: saving the plan raised no quota alert (counted twice, 93 % would).
  expect(bench.harness.log).not.toContain("[QUOTA ALERT]");

  // The set-up opens again with the amount as it was entered.
  const again = await openManualPlan(dashboard);
  await expect.poll(() => again.locator('input[name="startingUsedGb"]').inputValue()).toBe("40.0");
  await dashboard.keyboard.press("Escape");
  await expect.poll(() => again.count()).toBe(0);

  // Real use past 90 % raises the alert, in the log watched above.
  execFileSync("sqlite3", [join(bench.dataDir, "usage.db")], {
    input: `INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('after.exe', ${27 * GiB}, 0, ${now + 900});`,
  });
  expect(await bench.harness.call("dashboard", "get_quota_and_pause_status", {})).toMatchObject({ ok: true });
  await expect.poll(() => bench.harness.log).toContain("[QUOTA ALERT] Firing 90% OS notification");
}, 180_000);

it("keeps an amount saved without its moment beside the cycle's use when only the quota is edited", async ({
  openBench,
  expect,
}) => {
  const now = Math.floor(Date.now() / 1000);
  const resetDay = dayIn(2);
  const bench = await openBench({
    fakeClock: true,
    seed: (dataDir) => {
      writeUsageDb(dataDir, { usage: [{ process: "app.exe", sent: 28 * GiB, received: 0, at: now - 3600 }] });
      writeEnteredPlan(dataDir, resetDay);
    },
  });
  const { main, dashboard } = bench;
  await main.setViewportSize({ width: 360, height: 620 });
  await bench.showDashboard("overview");
  // The old rule: the cycle's 28 GB plus the 40 entered, 7 of 75 left.
  await expect.poll(() => text(main, "cv-quota"), { timeout: 30_000 }).toContain("7.0 GB left");
  await bench.pauseClocks();

  const dialog = await openManualPlan(dashboard);
  await expect.poll(() => dialog.locator('input[name="startingUsedGb"]').inputValue()).toBe("40.0");
  await dialog.locator('input[name="quotaGb"]').fill("80");
  await dialog.locator('[data-testid="save-plan"]').click();
  await expect.poll(() => dialog.count()).toBe(0);
  expect(bench.callsOf("save_quota_plan", "dashboard").map((c) => [c.args, c.answer.ok])).toEqual([
    [{ isUnlimited: false, quotaGb: 80, resetDay: Number(resetDay), startingUsedGb: 40 }, true],
  ]);

  // 80 - 28 - 40: none of the cycle's use dropped.
  await expect.poll(() => text(main, "cv-quota"), { timeout: 30_000 }).toContain("12.0 GB left");
  await dashboard.locator('[data-tab="quota"]').click();
  await expect.poll(() => text(dashboard, "quota-remaining"), { timeout: 30_000 }).toBe("12.0 GB");
  const [status] = bench.callsOf("get_quota_and_pause_status", "dashboard").slice(-1);
  expect(status.answer.value).toMatchObject({ used_bytes: 68 * GiB, config: { starting_used_bytes: 40 * GiB } });
  const saved = JSON.parse(readFileSync(join(bench.dataDir, "config.json"), "utf8"));
  expect(saved).toMatchObject({ quota_bytes: 80 * GiB, starting_used_bytes: 40 * GiB });
  expect(saved).not.toHaveProperty("starting_used_at");
}, 180_000);

it("fills the set-up from the saved plan when it arrives after the dialog opened, keeping what was typed", async ({
  openBench,
  expect,
}) => {
  const now = Math.floor(Date.now() / 1000);
  const resetDay = dayIn(2);
  const entered = now - 3600;
  const bench = await openBench({
    seed: (dataDir) => {
      writeUsageDb(dataDir, {
        usage: [
          // Part of the 40 GB entered an hour ago, and 2 GB recorded since.
          { process: "before.exe", sent: 3 * GiB, received: 0, at: now - 7200 },
          { process: "after.exe", sent: 2 * GiB, received: 0, at: now - 600 },
        ],
      });
      writeEnteredPlan(dataDir, resetDay, entered);
    },
  });
  const { main, dashboard } = bench;

  // The dashboard starts again on a slow machine: the plan comes with the
  // status, whose answer waits until the dialog is open and partly typed.
  const release = bench.hold("get_quota_and_pause_status");
  await dashboard.reload();
  await bench.showDashboard("usage");
  const dialog = await openManualPlan(dashboard);
  const field = (name: string) => dialog.locator(`input[name="${name}"]`);
  // Nothing of the plan yet: no status has reached the new page.
  expect(await field("startingUsedGb").inputValue()).toBe("");
  await field("quotaGb").fill("80");
  release();

  // The fields left alone follow the plan; the typed one stays.
  await expect.poll(() => field("startingUsedGb").inputValue(), { timeout: 30_000 }).toBe("40.0");
  expect(await field("resetDay").inputValue()).toBe(resetDay);
  expect(await field("quotaGb").inputValue()).toBe("80");
  await dialog.locator('[data-testid="save-plan"]').click();
  await expect.poll(() => dialog.count()).toBe(0);
  expect(bench.callsOf("save_quota_plan", "dashboard").map((c) => [c.args, c.answer.ok])).toEqual([
    [{ isUnlimited: false, quotaGb: 80, resetDay: Number(resetDay), startingUsedGb: 40 }, true],
  ]);

  // The amount keeps its moment: 80 - 40 - the 2 GB since.
  const saved = JSON.parse(readFileSync(join(bench.dataDir, "config.json"), "utf8"));
  expect(saved).toMatchObject({ quota_bytes: 80 * GiB, starting_used_bytes: 40 * GiB, starting_used_at: entered });
  await expect.poll(() => text(main, "cv-quota"), { timeout: 30_000 }).toContain("38.0 GB left");
  await dashboard.locator('[data-tab="quota"]').click();
  await expect.poll(() => text(dashboard, "quota-remaining"), { timeout: 30_000 }).toBe("38.0 GB");
}, 180_000);
