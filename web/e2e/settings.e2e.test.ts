// The settings tab over the real program: each change is read back through
// the program's own command, and the language reaches the other window.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { UNREACHABLE } from "../src/backend/unreachable";
import { chooseLang as setLang, type Bench } from "./bench";
import { it } from "./flow";

const focusedId = (page: Page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

const checked = (page: Page, id: string) => page.locator(`#${id}`).getAttribute("aria-checked");
const ask = async (bench: Bench, command: string) => {
  const answer = await bench.harness.call("dashboard", command, {});
  return answer.ok ? answer.value : `failed: ${answer.error}`;
};

it("start at logon, metered connection and language, as the program reads them back", async ({ openBench, expect }) => {
  const bench = await openBench();
  const { main, dashboard } = bench;
  await bench.showDashboard("settings");
  await expect.poll(() => dashboard.locator('[data-testid="tab-settings"]').count()).toBe(1);
  const version = await ask(bench, "get_app_version");
  await expect
    .poll(() => dashboard.locator("#app-version-display").textContent())
    .toContain(`Brolt Desktop v${version}`);

  // Start at logon: the switch moves once the program has written its entry.
  const before = await ask(bench, "get_autostart_status");
  await expect.poll(() => checked(dashboard, "autostart-toggle")).toBe(String(before));
  await dashboard.locator("#autostart-toggle").click();
  await expect.poll(() => checked(dashboard, "autostart-toggle")).toBe(String(!before));
  expect(await ask(bench, "get_autostart_status")).toBe(!before);
  expect(bench.callsOf("set_autostart", "dashboard").map((c) => c.args)).toEqual([{ enabled: !before }]);

  // Metered connection: nothing changes before the confirmation; afterwards
  // the switch shows what the program reports (this machine may have no
  // connection manager to take the change).
  await dashboard.locator("#metered-mode-toggle-btn").click();
  await expect.poll(() => dashboard.locator('[data-testid="metered-confirm"]').count()).toBe(1);
  expect(bench.callsOf("set_metered_connection_mode")).toEqual([]);
  await dashboard.getByText("Enable Metered Mode").click();
  await expect.poll(() => bench.callsOf("set_metered_connection_mode").length).toBe(1);
  const [change] = bench.callsOf("set_metered_connection_mode");
  expect(change.args).toEqual({ enabled: true });
  const status = (await ask(bench, "get_metered_connection_status")) as { is_metered?: boolean } | string;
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
  await expect.poll(() => bench.callsOf("get_autostart_status", "dashboard").length).toBeGreaterThan(loads);
  await expect.poll(() => checked(dashboard, "autostart-toggle")).toBe(String(!before));
});

it("from the keyboard, the metered switch and the update check keep the focus through their change", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench();
  const { dashboard } = bench;
  await bench.showDashboard("settings");
  const metered = dashboard.locator("#metered-mode-toggle-btn");
  await metered.waitFor({ timeout: 60_000 });

  // A control disabled while its command runs: the browser takes the focus
  // off it; once the answer comes, the focus is back on it.
  async function keepsFocus(id: string, command: string, press: () => Promise<void>) {
    const control = dashboard.locator(`#${id}`);
    const before = bench.callsOf(command, "dashboard").length;
    const release = bench.hold(command);
    await press();
    await expect.poll(() => bench.callsOf(command, "dashboard").length).toBe(before + 1);
    await expect.poll(() => control.isDisabled()).toBe(true);
    await expect.poll(() => focusedId(dashboard)).toBe("BODY");
    release();
    await expect.poll(() => control.isDisabled()).toBe(false);
    await expect.poll(() => focusedId(dashboard)).toBe(id);
  }

  for (const lang of ["en", "ar"] as const) {
    await setLang(dashboard, lang, expect);
    // On goes through the confirmation, off at once.
    for (let i = 0; i < 2; i++) {
      await keepsFocus("metered-mode-toggle-btn", "set_metered_connection_mode", async () => {
        const on = (await metered.getAttribute("aria-checked")) === "true";
        await metered.focus();
        await dashboard.keyboard.press("Space");
        if (on) return;
        const confirm = dashboard.getByTestId("metered-confirm");
        await confirm.getByRole("button", { name: "Enable Metered Mode" }).focus();
        await dashboard.keyboard.press("Enter");
      });
    }
    await bench.screenshot(dashboard, `settings-metered-focus-${lang}`);
    await keepsFocus("check-updates-btn", "check_for_app_updates", async () => {
      await dashboard.locator("#check-updates-btn").focus();
      await dashboard.keyboard.press("Enter");
    });
  }
}, 300_000);

it("the diagnostics upload with the backend out of reach says so in words, in both languages", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench({
    seed: (dataDir) => writeFileSync(join(dataDir, "service.log"), "[2026-01-02 03:04:05] started\n"),
  });
  const { dashboard } = bench;
  await bench.showDashboard("settings");
  const upload = dashboard.getByRole("button", { name: "Upload Logs" });
  await upload.waitFor({ timeout: 60_000 });
  await bench.backend.close();
  await upload.click();
  const error = dashboard.getByTestId("settings-upload-error");
  await expect.poll(() => error.textContent()).toBe(`Failed to upload diagnostics log: ${UNREACHABLE.en}`);
  await error.scrollIntoViewIfNeeded();
  await bench.screenshot(dashboard, "settings-upload-unreachable-en");
  await setLang(dashboard, "ar", expect);
  await expect.poll(() => error.textContent()).toBe(`تعذّر رفع سجل التشخيص: ${UNREACHABLE.ar}`);
  await bench.screenshot(dashboard, "settings-upload-unreachable-ar");
  expect(await dashboard.getByTestId("settings-last-upload").count()).toBe(0);
}, 300_000);
