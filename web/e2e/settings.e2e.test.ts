// The settings tab over the real program: each change is read back through
// the program's own command, and the language reaches the other window.
import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import { Bench } from "./bench";

let bench: Bench | undefined;
afterAll(async () => {
  await bench?.close();
});

const checked = (page: Page, id: string) => page.locator(`#${id}`).getAttribute("aria-checked");
const ask = async (command: string) => {
  const answer = await bench!.harness.call("dashboard", command, {});
  return answer.ok ? answer.value : `failed: ${answer.error}`;
};

it("start at logon, metered connection and language, as the program reads them back", async () => {
  bench = await Bench.open();
  const { main, dashboard } = bench;
  await bench.showDashboard("settings");
  await expect.poll(() => dashboard.locator('[data-testid="tab-settings"]').count()).toBe(1);
  const version = await ask("get_app_version");
  await expect
    .poll(() => dashboard.locator("#app-version-display").textContent())
    .toContain(`Brolt Desktop v${version}`);

  // Start at logon: the switch moves once the program has written its entry.
  const before = await ask("get_autostart_status");
  await expect.poll(() => checked(dashboard, "autostart-toggle")).toBe(String(before));
  await dashboard.locator("#autostart-toggle").click();
  await expect.poll(() => checked(dashboard, "autostart-toggle")).toBe(String(!before));
  expect(await ask("get_autostart_status")).toBe(!before);
  expect(bench.callsOf("set_autostart", "dashboard").map((c) => c.args)).toEqual([{ enabled: !before }]);

  // Metered connection: nothing changes before the confirmation; afterwards
  // the switch shows what the program reports (this machine may have no
  // connection manager to take the change).
  await dashboard.locator("#metered-mode-toggle-btn").click();
  await expect.poll(() => dashboard.locator('[data-testid="metered-confirm"]').count()).toBe(1);
  expect(bench.callsOf("set_metered_connection_mode")).toEqual([]);
  await dashboard.getByText("Enable Metered Mode").click();
  await expect.poll(() => bench!.callsOf("set_metered_connection_mode").length).toBe(1);
  const [change] = bench.callsOf("set_metered_connection_mode");
  expect(change.args).toEqual({ enabled: true });
  const status = (await ask("get_metered_connection_status")) as { is_metered?: boolean } | string;
  const meteredNow = change.answer.ok && typeof status === "object" && status?.is_metered === true;
  await expect.poll(() => checked(dashboard, "metered-mode-toggle-btn")).toBe(String(meteredNow));
  // The switch comes back once the page has the answer, which it gets after the program recorded it.
  if (!change.answer.ok)
    await expect.poll(() => dashboard.locator("#metered-mode-toggle-btn").isDisabled()).toBe(false);

  // Language: the dashboard's choice reaches the widget and stays stored.
  await dashboard.getByRole("button", { name: "العربية" }).click();
  for (const page of [dashboard, main]) {
    await expect
      .poll(() => page.evaluate(() => `${document.documentElement.lang} ${localStorage.getItem("brolt-lang")}`))
      .toBe("ar ar");
  }
  await expect.poll(() => dashboard.locator('[data-testid="tab-settings"]').getAttribute("dir")).toBe("rtl");
  await dashboard.getByRole("button", { name: "English" }).click();
  for (const page of [dashboard, main])
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe("en");

  // Opening the tab again loads everything again and shows the stored choice.
  const loads = bench.callsOf("get_autostart_status", "dashboard").length;
  await bench.showDashboard("overview");
  await expect.poll(() => dashboard.locator('[data-testid="tab-settings"]').count()).toBe(0);
  await bench.showDashboard("settings");
  await expect.poll(() => bench!.callsOf("get_autostart_status", "dashboard").length).toBeGreaterThan(loads);
  await expect.poll(() => checked(dashboard, "autostart-toggle")).toBe(String(!before));
});
