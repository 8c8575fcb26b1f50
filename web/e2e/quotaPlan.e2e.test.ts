// A plan saved in the set-up over the real program, with "used so far" left
// blank and no traffic recorded: the status's byte counts stay at zero, yet
// both windows show the plan at once, and an edit shows the new quota. The
// pages' clocks stand still after the start, so no 8-second refresh can
// carry the change to the widget: only the word of the saving window can.
import type { Page } from "playwright-core";
import type { ExpectStatic } from "vitest";
import en from "../src/i18n/en.json";
import { it } from "./flow";

const text = (page: Page, testId: string) => page.locator(`[data-testid="${testId}"]`).first().textContent();

// A capped plan with "used so far" blank, or (without a size) unmetered.
async function saveManualPlan(
  dashboard: Page,
  plan: { gb: string; resetDay: string } | "unmetered",
  expect: ExpectStatic,
) {
  const dialog = dashboard.locator('[data-testid="quota-setup"]');
  await dialog.waitFor({ timeout: 30_000 });
  await dialog.getByRole("tab", { name: en.quotaSetup.tabManualPlan }).click();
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
