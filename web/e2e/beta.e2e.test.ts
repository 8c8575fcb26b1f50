// The testing agreement and the beta checklist over the real program and
// the backend stand-in.
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import type { ExpectStatic } from "vitest";
import { programSignalItems, type BetaSignals } from "../src/beta/betaChecklist";
import en from "../src/i18n/en.json";
import { it } from "./flow";

const shotDir = join(
  process.env.BROLT_BUILD_DIR ?? fileURLToPath(new URL("../../build-test", import.meta.url)),
  "screenshots",
);
const consent = (page: Page) => page.getByTestId("beta-consent");

async function accept(page: Page, expect: ExpectStatic) {
  await consent(page).getByRole("checkbox").check();
  await consent(page).getByRole("button", { name: en.betaConsent.acceptBtn }).click();
  await expect.poll(() => consent(page).count()).toBe(0);
}

it("asks for the agreement in the window shown at a first start, records it, and the dashboard opened later does not ask again", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench({ consentGiven: false });
  const { main, dashboard } = bench;
  await expect.poll(() => consent(main).count()).toBe(1);
  // The dashboard is hidden: it asks nothing yet.
  expect(bench.callsOf("get_beta_consent_status", "dashboard")).toEqual([]);
  const acceptButton = consent(main).getByRole("button", { name: en.betaConsent.acceptBtn });
  expect(await acceptButton.isDisabled()).toBe(true);
  // It has no close button: Escape does not end it either.
  await main.keyboard.press("Escape");
  expect(await consent(main).count()).toBe(1);
  await accept(main, expect);
  await expect.poll(() => bench.callsOf("record_beta_consent", "main").length).toBe(1);
  const recorded = JSON.parse(readFileSync(join(bench.dataDir, "config.json"), "utf8")).beta_consent_acknowledged_at;
  expect(bench.callsOf("record_beta_consent", "main").map((c) => c.args)).toEqual([{ timestamp: recorded }]);

  // Shown later, the dashboard reads the record afresh and does not ask; nor
  // does a later start.
  const answered = () => bench.callsOf("get_beta_consent_status", "dashboard").filter((c) => c.answer.ok);
  await bench.showDashboard();
  await expect.poll(() => answered().length).toBe(1);
  expect(answered()[0].answer.value).toBe(recorded);
  await dashboard.getByTestId("dashboard").waitFor();
  expect(await consent(dashboard).count()).toBe(0);
  await dashboard.reload();
  await expect.poll(() => answered().length).toBe(2);
  await dashboard.getByTestId("dashboard").waitFor();
  expect(await consent(dashboard).count()).toBe(0);
  expect(bench.callsOf("record_beta_consent")).toHaveLength(1);
});

it("in beta mode ticks what the program proves, and the checklist shows and saves the tester's progress", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench();
  const { backend, dashboard } = bench;
  const item = (id: string, category: string, sort_order: number, auto_checkable: boolean, label: string) => ({
    id,
    label,
    category,
    sort_order,
    auto_checkable,
    detection_method: auto_checkable ? `Detected by the app (${id})` : "Manual check",
  });
  backend.seed("beta_checklist_items", [
    item("desktop_overview_usage", "desktop", 1, true, "Overview shows live usage"),
    item("desktop_log_shipping", "desktop", 2, true, "Diagnostics upload is available"),
    item("extension_handoff", "extension", 3, false, "Extension hands a download over"),
    item("website_signup", "website", 4, false, "Sign up on the website"),
  ]);
  const signals = (await bench.harness.call("dashboard", "check_desktop_beta_signals", {})).value as BetaSignals;
  const proven = programSignalItems(signals);
  // The signals read the machine as the program's own commands do: the
  // first start put the autostart entry in place.
  expect(signals.autostart_active).toBe(true);
  expect((await bench.harness.call("dashboard", "get_autostart_status", {})).value).toBe(true);
  expect(signals.metered_mode_active).toBe(
    ((await bench.harness.call("dashboard", "get_metered_connection_status", {})).value as { is_metered: boolean })
      .is_metered,
  );

  await dashboard.evaluate(() => localStorage.setItem("brolt_beta_mode", "true"));
  await dashboard.reload();
  await bench.showDashboard();
  const testerId = () => dashboard.evaluate(() => localStorage.getItem("brolt_beta_tester_id"));
  await expect.poll(testerId).toMatch(/^[0-9a-f-]{36}$/);
  const tester = await testerId();
  const rows = () => backend.table("beta_checklist_progress");
  expect(proven).toContain("desktop_log_shipping");
  await expect
    .poll(() =>
      rows()
        .map((r) => r.item_id)
        .sort(),
    )
    .toEqual([...proven].sort());
  expect(new Set(rows().map((r) => `${r.tester_user_id} ${r.status}`))).toEqual(new Set([`${tester} auto_checked`]));

  await dashboard.getByTitle("Open Beta Testing Readiness Checklist").click();
  const modal = dashboard.getByTestId("beta-modal");
  await expect.poll(() => modal.locator("li[data-item]").count()).toBe(4);
  expect(await modal.locator('li[data-item="desktop_log_shipping"]').textContent()).toContain("AUTO-CHECKED");
  await modal.locator('li[data-item="website_signup"] input[type="checkbox"]').check();
  await expect.poll(() => rows().find((r) => r.item_id === "website_signup")?.status).toBe("manually_checked");
  await modal.locator('li[data-item="extension_handoff"]').getByTitle(en.betaChecklist.flagTip).click();
  await modal.getByPlaceholder(en.betaChecklist.issuePlaceholder).fill("The extension never answered");
  await modal.getByRole("button", { name: en.betaChecklist.flagAndPost }).click();
  await expect
    .poll(() => rows().find((r) => r.item_id === "extension_handoff")?.note)
    .toBe("The extension never answered");
  // Only the listed items count: the rows the sync wrote for items the list
  // does not hold (the autostart one, at least) never make the figure pass
  // the number of items.
  const listed = proven.filter((id) => ["desktop_overview_usage", "desktop_log_shipping"].includes(id));
  expect(proven).toContain("desktop_autostart");
  await expect.poll(() => modal.getByTestId("beta-verified").textContent()).toBe(`Verified: ${listed.length + 1} / 4`);

  mkdirSync(shotDir, { recursive: true });
  await dashboard.screenshot({
    path: join(shotDir, "chromium-beta-checklist-en.png"),
    animations: "disabled",
    caret: "hide",
  });
  await dashboard.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "ar" })));
  await expect.poll(() => modal.getAttribute("dir")).toBe("rtl");
  await dashboard.screenshot({
    path: join(shotDir, "chromium-beta-checklist-ar.png"),
    animations: "disabled",
    caret: "hide",
  });
});
