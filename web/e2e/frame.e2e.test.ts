// The frame across both windows, over the real program.
import type { Page } from "playwright-core";
import ar from "../src/i18n/ar.json";
import en from "../src/i18n/en.json";
import { it } from "./flow";

const docLang = (page: Page) => page.evaluate(() => `${document.documentElement.lang} ${document.documentElement.dir}`);
const text = (page: Page, selector: string) => page.locator(selector).first().textContent();

it("switching to Arabic in the dashboard switches the widget too, and back through the program", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench();
  const { main, dashboard } = bench;
  await bench.showDashboard();
  await expect.poll(() => dashboard.locator('[data-testid="dashboard"]').count()).toBe(1);
  await expect.poll(() => text(main, ".compact-foot")).toContain(en.compact.openDashboard);

  // The dashboard announces the new language the way its settings do.
  await dashboard.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "ar" })));
  for (const page of [dashboard, main]) {
    await expect.poll(() => docLang(page)).toBe("ar rtl");
    expect(await page.evaluate(() => localStorage.getItem("brolt-lang"))).toBe("ar");
  }
  await expect.poll(() => text(main, ".compact-foot")).toContain(ar.compact.openDashboard);
  await expect.poll(() => text(dashboard, ".sidebar")).toContain(ar.nav.overview);
  expect(await dashboard.locator('[data-testid="dashboard"]').getAttribute("dir")).toBe("rtl");

  // Back to English from the dashboard through the program's event to every
  // window, while the widget is hidden in the tray.
  await main.evaluate(() => window.__BROLT__!.invoke("hide_window", { window: "main" }));
  await expect.poll(() => main.locator('[data-testid="suspended"]').count()).toBe(1);
  await dashboard.evaluate(() => window.__BROLT__!.emit("brolt-lang-change", "en"));
  for (const page of [dashboard, main]) await expect.poll(() => docLang(page)).toBe("en ltr");
  expect(bench.harness.events).toContainEqual(expect.objectContaining({ event: "brolt-lang-change", payload: "en" }));
  await expect.poll(() => text(dashboard, ".sidebar")).toContain(en.nav.overview);
});

it("renders the dashboard with every command failing: offline, empty, and the refresh keeps going", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench({
    failCommands: "Database file not found at /var/lib/brolt/usage.db",
    fakeClock: true,
  });
  const { dashboard } = bench;
  const errors: string[] = [];
  dashboard.on("pageerror", (e) => errors.push(String(e)));
  // Shown from the tray: the page's own calls all fail.
  await bench.harness.call("main", "open_dashboard", {});
  await expect.poll(() => dashboard.locator('[data-testid="dashboard"]').count()).toBe(1);
  await expect.poll(() => text(dashboard, '[data-testid="service-state"]')).toBe(en.topbar.offline);
  await expect.poll(() => text(dashboard, '[data-testid="connection-plate"]')).toContain(en.common.offline);
  expect(await dashboard.locator('[data-testid="outage-card"]').count()).toBe(0);

  const refreshes = () => bench.callsOf("get_network_usage_totals", "dashboard").length;
  await expect.poll(refreshes).toBeGreaterThan(0);
  for (let i = 0; i < 2; i++) {
    const before = refreshes();
    await dashboard.clock.fastForward(8_000);
    await expect.poll(refreshes).toBeGreaterThan(before);
  }
  const answered = bench.calls.filter((c) => c.window === "dashboard" && !c.command.startsWith("plugin:"));
  expect(answered.length).toBeGreaterThan(20);
  expect(answered.every((c) => !c.answer.ok)).toBe(true);
  await expect.poll(() => text(dashboard, '[data-testid="service-state"]')).toBe(en.topbar.offline);
  expect(errors).toEqual([]);
});
