// The outage notice over the program's own record of the service's reports:
// one the service could not send is not called reported, in either window or
// language; dismissed, it gives way to an earlier one that was delivered,
// which keeps the service's own words.
import { execFileSync } from "node:child_process";
import ar from "../src/i18n/ar.json";
import en from "../src/i18n/en.json";
import { chooseLang } from "./bench";
import { fitProblems } from "./fit";
import { it } from "./flow";
import { writeUsageDb } from "./usageDb";

const SENT = "Looks like your internet may be down — reported it anonymously to help others nearby.";
// The first answers take long on a loaded machine; a dismissal shows in the
// other window at its next refresh.
const WAIT = { timeout: 60_000 };

// Two reports as the service lays them down: one delivered ten minutes ago,
// and the latest, made offline, that never left the machine.
function seedReports(dataDir: string) {
  const now = Math.floor(Date.now() / 1000);
  const row = (at: number, status: string) =>
    "INSERT INTO outage_reports_history (device_id, isp, city, district, country, issue_type, reported_at, response_status) " +
    `VALUES ('this-pc', 'TE Data', 'Giza', NULL, 'EG', 'Total Blackout', ${at}, '${status}');`;
  execFileSync("sqlite3", [writeUsageDb(dataDir, {})], {
    input: [
      "CREATE TABLE IF NOT EXISTS outage_reports_history (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, isp TEXT, city TEXT, district TEXT, country TEXT, issue_type TEXT NOT NULL, reported_at INTEGER NOT NULL, response_status TEXT NOT NULL, dismissed INTEGER NOT NULL DEFAULT 0);",
      row(now - 600, "SUCCESS"),
      row(now - 60, "ERR: Resolving timed out after 5000 milliseconds"),
    ].join("\n"),
  });
}

it("calls an outage reported only when its report was delivered, in both windows and languages", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench({ seed: seedReports });
  const { main, dashboard } = bench;
  await main.setViewportSize({ width: 360, height: 620 }); // the widget's own size
  await bench.showDashboard("overview");
  const card = dashboard.getByTestId("outage-card");
  const notice = main.getByTestId("cv-outage");
  const cardMessage = () => card.locator(".outage-card-message").textContent();
  const noticeMessage = () => notice.locator("div[dir=auto]").first().textContent();

  for (const [lang, texts] of [
    ["en", en],
    ["ar", ar],
  ] as const) {
    await chooseLang(dashboard, lang, expect);
    await chooseLang(main, lang, expect);
    await expect.poll(cardMessage, WAIT).toBe(texts.common.outageNotReported);
    await expect.poll(noticeMessage, WAIT).toBe(texts.common.outageNotReported);
    const meta = await card.locator(".outage-card-meta").textContent();
    expect(meta).toMatch(lang === "en" ? /^Detected at \u2068\d/ : /^رُصد في \u2068\d/);
    expect(meta).toContain("\u2068Total Blackout\u2069");
    expect(meta).toContain("\u2068Giza\u2069");
    for (const page of [dashboard, main])
      expect(await page.locator("body").textContent()).not.toMatch(/reported it|Auto-reported/);
    expect(await fitProblems(dashboard, { root: '[data-testid="outage-card"]' })).toEqual([]);
    expect(await fitProblems(main, { root: '[data-testid="cv-outage"]' })).toEqual([]);
    await bench.screenshot(dashboard, `outage-failed-${lang}`);
    await bench.screenshot(main, `widget-outage-failed-${lang}`);
  }

  // Dismissed in the widget: the earlier report, delivered, in both windows.
  await notice.getByRole("button", { name: ar.common.close }).click();
  await expect
    .poll(() => bench.callsOf("dismiss_outage_notification", "main").map((c) => c.answer))
    .toEqual([{ ok: true, value: null }]);
  await expect.poll(noticeMessage, WAIT).toBe(SENT);
  await expect.poll(cardMessage, WAIT).toBe(SENT);
  expect(await card.locator(".outage-card-meta").textContent()).toMatch(
    /^Auto-reported at \d.* • Issue: Total Blackout • Location: Giza$/,
  );
  await bench.screenshot(dashboard, "outage-reported-ar");
  await bench.screenshot(main, "widget-outage-reported-ar");
  await chooseLang(dashboard, "en", expect);
  await chooseLang(main, "en", expect);
  await bench.screenshot(dashboard, "outage-reported-en");
  await bench.screenshot(main, "widget-outage-reported-en");
}, 180_000);
