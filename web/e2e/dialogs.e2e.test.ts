// Dialogs from the keyboard, and figures and words in both languages, in
// the browser over the real program. (The testing agreement asked once is
// in beta.e2e.test.ts.)
import { createServer, type Server } from "node:net";
import type { Page } from "playwright-core";
import type { ExpectStatic } from "vitest";
import ar from "../src/i18n/ar.json";
import en from "../src/i18n/en.json";
import { UNREACHABLE } from "../src/backend/unreachable";
import { it } from "./flow";

type Lang = "en" | "ar";
const TEXTS = { en, ar };

async function setLang(page: Page, lang: Lang, expect: ExpectStatic) {
  await page.evaluate((l) => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: l })), lang);
  await expect.poll(() => page.evaluate(() => document.documentElement.dir)).toBe(lang === "ar" ? "rtl" : "ltr");
}

// Whether the focus is inside the dialog of this test id.
const focusIn = (page: Page, testId: string) =>
  page.evaluate((id) => !!document.activeElement?.closest(`[data-testid="${id}"]`), testId);
// The focused element, as the assertions name it.
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el) return "";
    return `${el.tagName.toLowerCase()}#${el.id}[${el.getAttribute("data-testid") ?? ""}] ${el.textContent?.trim().slice(0, 40)}`;
  });

// Tab and Shift+Tab, many times round: the focus never leaves the dialog.
async function tabsStayIn(page: Page, testId: string, expect: ExpectStatic, presses = 40) {
  await expect.poll(() => focusIn(page, testId)).toBe(true);
  const seen = new Set<string>();
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press(i < presses - 10 ? "Tab" : "Shift+Tab");
    expect(await focusIn(page, testId), `${testId}, press ${i + 1}: ${await focused(page)}`).toBe(true);
    seen.add(await focused(page));
  }
  // It went round the dialog's controls, not stuck on one.
  expect(seen.size).toBeGreaterThan(1);
}

it("the quota set-up, the sign-in dialog and the uninstall confirmation keep the keyboard, in English and Arabic", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench({ plan: false });
  const { dashboard } = bench;
  await bench.showDashboard("settings");
  for (const lang of ["en", "ar"] as const) {
    const texts = TEXTS[lang];
    await setLang(dashboard, lang, expect);
    const setup = dashboard.getByTestId("quota-setup");
    if (lang === "en") {
      // Without a plan the set-up opens by itself, over the settings tab.
      await setup.waitFor({ timeout: 60_000 });
    } else {
      await dashboard.locator('[data-tab="usage"]').click();
      const adjust = dashboard.getByRole("button", { name: texts.usage.adjustCycle });
      await adjust.focus();
      await dashboard.keyboard.press("Enter");
      await setup.waitFor();
    }
    await tabsStayIn(dashboard, "quota-setup", expect);
    // The page behind takes no focus: "Set Location" cannot open the picker under the set-up.
    if (lang === "en") {
      const setLocation = dashboard.getByRole("button", { name: texts.settings.setLocation });
      await setLocation.focus();
      expect(await focusIn(dashboard, "quota-setup")).toBe(true);
      await dashboard.keyboard.press("Enter");
      expect(await dashboard.getByTestId("location-picker").count()).toBe(0);
    }
    await dashboard.keyboard.press("Escape");
    await expect.poll(() => setup.count()).toBe(0);
    if (lang === "ar") {
      // Back on the button that opened it.
      expect(await focused(dashboard)).toContain(texts.usage.adjustCycle);
      await dashboard.locator('[data-tab="settings"]').click();
    }

    const signIn = dashboard.getByTestId("sign-in-button");
    await signIn.focus();
    await dashboard.keyboard.press("Enter");
    await dashboard.getByTestId("auth-modal").waitFor();
    await tabsStayIn(dashboard, "auth-modal", expect);
    await dashboard.keyboard.press("Escape");
    await expect.poll(() => dashboard.getByTestId("auth-modal").count()).toBe(0);
    expect(await focused(dashboard)).toContain("[sign-in-button]");

    const uninstall = dashboard.locator("#launch-uninstaller-btn");
    await uninstall.focus();
    await dashboard.keyboard.press("Enter");
    await dashboard.getByTestId("uninstall-confirm").waitFor();
    await tabsStayIn(dashboard, "uninstall-confirm", expect, 20);
    await bench.screenshot(dashboard, `dialog-keyboard-uninstall-${lang}`);
    await dashboard.keyboard.press("Escape");
    await expect.poll(() => dashboard.getByTestId("uninstall-confirm").count()).toBe(0);
    expect(await focused(dashboard)).toContain("#launch-uninstaller-btn");
  }
  // Nothing was asked of the uninstaller.
  expect(bench.callsOf("launch_uninstaller")).toEqual([]);
}, 400_000);

// Where a figure's first digit and its unit's first letter are drawn: the
// figure stands left of its unit in both languages, as in the widget.
function figureBeforeUnit(page: Page, selector: string) {
  return page.locator(selector).evaluate((el) => {
    let digit: DOMRect | null = null;
    let unit: DOMRect | null = null;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent ?? "";
      for (let i = 0; i < text.length; i++) {
        const range = document.createRange();
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        if (!digit && /\d/.test(text[i])) digit = range.getBoundingClientRect();
        if (!unit && text.startsWith("GB", i)) unit = range.getBoundingClientRect();
      }
    }
    return digit && unit ? `${digit.left < unit.left ? "figure first" : "unit first"}: ${el.textContent}` : null;
  });
}

function holdPort(port: number): Promise<Server | null> {
  return new Promise((resolve) => {
    const server = createServer();
    server.once("error", () => resolve(null));
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

it("shows figures and words right in both languages: the real hand-off port, figures before units, Latin digits, Arabic texts, a readable failure", async ({
  openBench,
  onTestFinished,
  expect,
}) => {
  // Someone else has the first port of the range, as in the fit picture.
  const held = await holdPort(52140);
  onTestFinished(() => void held?.close());
  // Every region's probe is refused at once.
  const bench = await openBench({ env: { BROLT_REGION_PING_URL: "http://127.0.0.1:9/ping?region={region}" } });
  const { dashboard, main } = bench;
  await bench.showDashboard("overview");
  const stats = (await bench.harness.call("dashboard", "get_downloader_stats", {})).value as {
    listener_port: number;
  };
  if (held) expect(stats.listener_port).not.toBe(52140);

  for (const lang of ["en", "ar"] as const) {
    const texts = TEXTS[lang];
    await setLang(dashboard, lang, expect);
    await setLang(main, lang, expect);

    // Headline figures of the overview, the quota tab and the widget.
    await dashboard.locator('[data-tab="overview"]').click();
    await expect.poll(() => figureBeforeUnit(dashboard, '[data-testid="ov-quota-main"]')).toMatch(/^figure first/);
    await expect.poll(() => figureBeforeUnit(main, ".cv-quota-big")).toMatch(/^figure first/);
    await dashboard.locator('[data-tab="quota"]').click();
    await expect.poll(() => figureBeforeUnit(dashboard, '[data-testid="quota-remaining"]')).toMatch(/^figure first/);

    // The auto-download dialog names the port the listener took, in every line.
    await dashboard.locator('[data-tab="downloads"]').click();
    await dashboard.getByTestId("open-auto-download").click();
    const modal = dashboard.getByTestId("auto-download-modal");
    await modal.waitFor();
    await expect.poll(() => modal.getByTestId("bridge-state").getAttribute("data-state")).toBe("listening");
    const state = await modal.getByTestId("bridge-state").textContent();
    expect(state).toContain(`127.0.0.1:${stats.listener_port}/handoff`);
    expect(await modal.textContent()).not.toContain(held ? "52140" : "no such port");
    await tabsStayIn(dashboard, "auto-download-modal", expect, 20);
    await dashboard.keyboard.press("Escape");
    await expect.poll(() => modal.count()).toBe(0);

    // The reset day takes digits typed on an Arabic keyboard as Latin ones,
    // and its refusal is the page's, in its language, with Latin digits.
    // (The page engine's own number field would take the system's digits:
    // tests/desktop/shell/desktop_under_xvfb.mjs runs it in an Arabic system.)
    await dashboard.locator('[data-tab="usage"]').click();
    await dashboard.getByRole("button", { name: texts.usage.adjustCycle }).click();
    const setup = dashboard.getByTestId("quota-setup");
    await setup.getByRole("tab", { name: texts.quotaSetup.tabManualPlan }).click();
    const resetDay = setup.locator('input[name="resetDay"]');
    await resetDay.fill("٣٢");
    expect(await resetDay.inputValue()).toBe("32");
    await setup.getByTestId("save-plan").click();
    expect(await resetDay.evaluate((i) => (i as HTMLInputElement).validationMessage)).toBe(
      lang === "en" ? "Value must be less than or equal to 31." : "يجب أن تكون القيمة أقل من أو تساوي 31.",
    );
    expect(bench.callsOf("save_quota_plan")).toEqual([]);
    await dashboard.keyboard.press("Escape");
    await expect.poll(() => setup.count()).toBe(0);

    // A probe that found no host reads as failed in the page's language.
    await dashboard.locator('[data-tab="latency"]').click();
    await dashboard.getByTestId("latency-ping-regions").click();
    const failed = dashboard.getByTestId("region-me-central-1");
    await expect.poll(() => failed.getAttribute("data-status"), { timeout: 90_000 }).toBe("error");
    expect(await failed.textContent()).toContain(lang === "en" ? "Failed" : "فشل");
    if (lang === "ar") expect(await failed.textContent()).not.toContain("Failed");
    await bench.screenshot(dashboard, `latency-failed-${lang}`);

    // The backend out of reach: the sign-in note says so in words.
    await dashboard.route("**/auth/v1/token**", (route) => route.abort("connectionrefused"));
    await dashboard.getByTestId("sign-in-button").click();
    await dashboard.click('[data-auth-tab="password"]');
    await dashboard.fill('input[type="email"]', "mona@example.test");
    await dashboard.fill('input[type="password"]', "Right-pass-9");
    await dashboard.click('button[type="submit"]');
    await expect.poll(() => dashboard.getByTestId("auth-note").textContent()).toBe(UNREACHABLE[lang]);
    await bench.screenshot(dashboard, `dialog-sign-in-unreachable-${lang}`);
    await dashboard.keyboard.press("Escape");
    await expect.poll(() => dashboard.getByTestId("auth-modal").count()).toBe(0);
    await dashboard.unroute("**/auth/v1/token**");
  }
}, 400_000);

it("the location picker, while the place is being detected, ends its zone line without a comma and closes on Escape", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench({ page: "e2e/pages/picker.html?country=&name=&city=" });
  const page = bench.main;
  for (const lang of ["en", "ar"] as const) {
    await setLang(page, lang, expect);
    const zone = page.getByTestId("lp-zone");
    await expect
      .poll(() => zone.textContent())
      .toBe(`${TEXTS[lang].locationPicker.ipZoneLabel} ${TEXTS[lang].locationPicker.detectedArea}`);
    await tabsStayIn(page, "location-picker", expect, 20);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByTestId("location-picker").count()).toBe(0);
    await page.locator('[data-testid="reopen"]').click();
    await page.getByTestId("location-picker").waitFor();
  }
}, 300_000);
