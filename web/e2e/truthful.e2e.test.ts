// What the pages claim, over the real program: the agreement before the
// quota set-up, a failed speed test shown as failed, the cycle's dates, an
// absorb that clears the update pause as the service would (the overview
// and the quota tab calling it lifted only once it is), a pause that outlives
// the plan's cap until the service lifts it, a refused absorb shown where it
// was asked, a refused download shown where it was asked, the widget's sample
// times, unknowns shown as unknown, an invite link that reaches the household
// tab from anywhere, and the over-pace bar in Arabic.
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import ar from "../src/i18n/ar.json";
import en from "../src/i18n/en.json";
import { chooseLang, type Bench } from "./bench";
import { fitProblems } from "./fit";
import { it } from "./flow";
import { harnessBinary } from "./harness";
import { writeUsageDb } from "./usageDb";

const now = () => Math.floor(Date.now() / 1000);

// The dialog drawn at the middle of the window, as the user sees it on top.
async function topDialog(page: Bench["dashboard"]): Promise<string | null> {
  return page.evaluate(() => {
    const hit = document.elementFromPoint(window.innerWidth / 2, window.innerHeight / 2);
    const dialog = hit?.closest('[role="dialog"]');
    return dialog?.getAttribute("data-testid") ?? dialog?.className ?? null;
  });
}

it("asks for the testing agreement first, then the quota set-up, and a dialog opened later lies on top", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench({ consentGiven: false, plan: false });
  const { dashboard } = bench;
  await bench.showDashboard("overview");
  const consent = dashboard.locator(".beta-consent");
  await consent.waitFor({ timeout: 60_000 });
  // The set-up waits: nothing covers the agreement.
  await expect.poll(() => topDialog(dashboard)).toMatch(/beta-consent/);
  expect(await dashboard.locator('[data-testid="quota-setup"]').count()).toBe(0);

  await consent.locator(".beta-consent-ack input").check();
  await consent.locator(".button-primary").click();
  await expect.poll(() => consent.count()).toBe(0);
  expect(bench.callsOf("record_beta_consent", "dashboard").map((c) => c.answer.ok)).toEqual([true]);
  await expect.poll(() => topDialog(dashboard), { timeout: 30_000 }).toBe("quota-setup");

  // The page behind the set-up takes no focus: the bridge tile cannot be
  // reached from the keyboard.
  await dashboard.locator('[data-testid="sc-extension"]').focus();
  expect(await dashboard.evaluate(() => !!document.activeElement?.closest('[data-testid="quota-setup"]'))).toBe(true);
  await dashboard.keyboard.press("Enter");
  expect(await dashboard.locator('[data-testid="auto-download-modal"]').count()).toBe(0);
  // A dialog asked for meanwhile (here by a script) comes up over the
  // set-up, not under it, and takes the keyboard.
  await dashboard.evaluate(() => document.querySelector<HTMLElement>('[data-testid="sc-extension"]')!.click());
  await expect.poll(() => topDialog(dashboard)).toBe("auto-download-modal");
  await expect
    .poll(() => dashboard.evaluate(() => !!document.activeElement?.closest('[data-testid="auto-download-modal"]')))
    .toBe(true);
  expect(await dashboard.locator('[data-testid="quota-setup"]').count()).toBe(1);
}, 180_000);

it("shows a failed speed test as failed, the cycle's dates, and the widget's sample times", async ({
  openBench,
  expect,
}) => {
  const t = now();
  const bench = await openBench({
    seed: (dataDir) =>
      writeUsageDb(dataDir, {
        pings: [37, 41, 39].map((ping, i) => ({ ping, jitter: 4, at: t - (3 - i) * 300 })),
        speeds: [{ download: 0, upload: 0, ping: 0, jitter: 0, status: "test_failed", at: t - 60 }],
      }),
  });
  const { main, dashboard } = bench;

  // The widget: no speed figure and no "Optimal" verdict from the failure.
  const health = main.locator('[data-testid="cv-health"]');
  await expect.poll(() => health.textContent(), { timeout: 60_000 }).toBe("Test Failed");
  expect(await main.locator("body").textContent()).not.toContain("no throttling detected");
  // The sparkline's label carries the sample's time of day.
  await expect.poll(() => main.locator('[data-testid="cv-sparkline"] circle').count()).toBe(3);
  await main.locator('[data-testid="cv-sparkline"] circle').first().hover();
  const sampleTime = new Date((t - 900) * 1000).toLocaleTimeString("en-US", {
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  });
  await expect.poll(() => main.locator('[data-testid="cv-spark-label"]').textContent()).toBe(`37ms · ${sampleTime}`);

  await bench.showDashboard("overview");
  const status = dashboard.locator('[data-testid="ov-speed-status"]');
  await expect.poll(() => status.textContent(), { timeout: 60_000 }).toBe("Test Failed");
  expect(await dashboard.locator('[data-testid="sc-speed"]').textContent()).not.toMatch(/\d Mbps/);
  expect(await dashboard.locator("body").textContent()).not.toContain("Tested on");

  // The usage tab's cycle line: the program's dates whole ("Dec 01, 2026").
  await dashboard.locator('[data-tab="usage"]').click();
  const quota = (await bench.harness.call("dashboard", "get_quota_and_pause_status", {})).value as {
    cycle_start: string;
    next_reset: string;
  };
  expect(quota.cycle_start).toMatch(/^[A-Z][a-z]{2} \d{2}, \d{4}$/);
  const nbsp = (s: string) => s.replace(/ /g, "\u00a0");
  await expect
    .poll(() => dashboard.locator('[data-testid="us-cycle-window"]').textContent())
    .toBe(`Cycle: \u2068${nbsp(quota.cycle_start)}\u2069 – \u2068${nbsp(quota.next_reset)}\u2069`);
}, 180_000);

// The service's own decision run over the bench's data folder, as its
// hourly timer runs it: the verdict goes to service.log and the pause values
// to the registry store both programs share.
function serviceDecision(dataDir: string) {
  const closed = "http://127.0.0.1:9";
  execFileSync(join(dirname(harnessBinary()), "brolt-service"), ["decision"], {
    env: {
      PATH: process.env.PATH,
      TZ: process.env.TZ ?? "UTC",
      // The programs take their zone from this file, not from TZ.
      BROLT_LOCALTIME_FILE: `/usr/share/zoneinfo/${process.env.TZ ?? "UTC"}`,
      BROLT_DATA_DIR: dataDir,
      BROLT_BACKEND_URL: closed,
      BROLT_EOL_URL: `${closed}/api/windows.json`,
      ASAN_OPTIONS: "detect_leaks=0",
    },
    stdio: "ignore",
  });
}

// The day of the month `days` from now in the program's zone, as a reset day.
const dayIn = (days: number) =>
  Number(
    new Date(Date.now() + days * 86_400_000).toLocaleDateString("en-US", {
      timeZone: process.env.TZ ?? "UTC",
      day: "numeric",
    }),
  );

// A gigabyte used mid-cycle, and the service's decision: it holds the updates
// back until the renewal.
function pausedMidCycle(dataDir: string) {
  writeUsageDb(dataDir, { usage: [{ process: "chrome.exe", sent: 0, received: 2 ** 30, at: now() - 60 }] });
  writePlan(dataDir, dayIn(12));
  serviceDecision(dataDir);
}

function writePlan(dataDir: string, resetDay: number) {
  writeFileSync(
    `${dataDir}/config.json`,
    JSON.stringify({
      quota_bytes: 250 * 2 ** 30,
      quota_gb: 250,
      reset_day: resetDay,
      broadband_mode: "capped",
      quota_setup_completed: true,
    }),
  );
}

it("absorbs the quota from the burn window: the pause goes, and the service's next run keeps it gone", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench({
    seed: (dataDir) => {
      pausedMidCycle(dataDir);
      // Days later the cycle nears its end with most of the plan left.
      writePlan(dataDir, dayIn(2));
    },
  });
  const { dashboard, dataDir } = bench;
  const pause = async () =>
    ((await bench.harness.call("dashboard", "get_quota_and_pause_status", {})).value as { pause_active: boolean })
      .pause_active;
  expect(await pause()).toBe(true);

  // The pause is still in place while the service's next run would lift it.
  await bench.showDashboard("overview");
  const updates = dashboard.locator('[data-testid="ov-updates"]');
  await expect.poll(() => updates.textContent(), { timeout: 60_000 }).toBe(en.overview.updatesUnpausing);
  await dashboard.locator('[data-tab="quota"]').click();
  const burn = dashboard.locator(".quota-burn");
  await burn.waitFor({ timeout: 60_000 });
  // The quota tab says the same, in both languages: nothing there says unpaused yet.
  const stage = dashboard.getByTestId("delayer-stage");
  for (const [lang, texts] of [
    ["en", en],
    ["ar", ar],
  ] as const) {
    await chooseLang(dashboard, lang, expect);
    await expect.poll(() => stage.locator("strong").textContent()).toBe(texts.overview.updatesUnpausing);
    expect(await dashboard.getByTestId("feature-updates").textContent()).toBe(texts.quota.featureUpdatesLifting);
    expect(await dashboard.getByTestId("tab-quota").textContent()).not.toMatch(/Unpaused|مستأنف/);
    await stage.scrollIntoViewIfNeeded();
    expect(await fitProblems(dashboard, { root: ".quota-delayer" })).toEqual([]);
    await bench.screenshot(dashboard, `quota-unpausing-${lang}`);
  }
  await chooseLang(dashboard, "en", expect);
  await burn.getByRole("button", { name: en.quota.absorbQuotaNow }).click();
  await expect
    .poll(() => dashboard.locator('[data-testid="quota-burn-done"]').textContent())
    .toBe("Updates Unpaused (Absorbing)");
  expect(bench.callsOf("unpause_windows_updates", "dashboard").map((c) => c.answer)).toEqual([
    { ok: true, value: null },
  ]);
  expect(await dashboard.locator('[data-testid="quota-burn-error"]').count()).toBe(0);
  expect(await pause()).toBe(false);
  // Lifted: now the delayer card says unpaused.
  await expect.poll(() => stage.getAttribute("data-stage")).toBe("unpaused_surplus");
  expect(await dashboard.getByTestId("feature-updates").textContent()).toBe("Unpaused (Absorbing Surplus)");
  await dashboard.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "ar" })));
  await expect
    .poll(() => dashboard.locator('[data-testid="quota-burn-done"]').textContent())
    .toBe("استُؤنفت التحديثات (تستهلك الحصة)");
  await burn.scrollIntoViewIfNeeded();
  await expect.poll(() => fitProblems(dashboard, { root: ".quota-burn" })).toEqual([]);
  await bench.screenshot(dashboard, "quota-burn-absorbed-ar");
  // The overview's card follows: lifted, in the page's language.
  await dashboard.locator('[data-tab="overview"]').click();
  await expect.poll(() => updates.textContent()).toBe(ar.overview.updatesSurplus);
  await updates.scrollIntoViewIfNeeded();
  await bench.screenshot(dashboard, "overview-updates-absorbed-ar");

  // The service's next run comes to the same verdict and leaves it cleared.
  serviceDecision(dataDir);
  expect(readFileSync(join(dataDir, "service.log"), "utf8")).toContain(
    "Decision: Unpausing Windows updates to utilize expiring quota before month resets!",
  );
  expect(await pause()).toBe(false);
}, 180_000);

it("says a pause set before the plan became unmetered holds until the service lifts it", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench({
    seed: (dataDir) => {
      pausedMidCycle(dataDir);
      // Then the plan lost its cap.
      const config = JSON.parse(readFileSync(`${dataDir}/config.json`, "utf8"));
      writeFileSync(
        `${dataDir}/config.json`,
        JSON.stringify({ ...config, quota_bytes: 0, broadband_mode: "unlimited" }),
      );
    },
  });
  const { dashboard, dataDir } = bench;
  await bench.showDashboard("overview");
  const updates = dashboard.locator('[data-testid="ov-updates"]');
  await expect.poll(() => updates.textContent(), { timeout: 60_000 }).toMatch(/^Paused until \u2068/);
  const pausedUntil = await updates.textContent();
  await dashboard.locator('[data-tab="quota"]').click();
  const stage = dashboard.getByTestId("delayer-stage");
  const card = dashboard.locator(".quota-delayer");
  for (const [lang, texts] of [
    ["en", en],
    ["ar", ar],
  ] as const) {
    await chooseLang(dashboard, lang, expect);
    await expect
      .poll(() => stage.textContent(), { timeout: 60_000 })
      .toContain(texts.quota.smartDelayerStageUnmeteredLiftingDesc);
    expect(await card.textContent()).not.toContain(texts.quota.smartDelayerStageUnmeteredDesc);
    await stage.scrollIntoViewIfNeeded();
    expect(await fitProblems(dashboard, { root: ".quota-delayer" })).toEqual([]);
    await bench.screenshot(dashboard, `quota-unmetered-paused-${lang}`);
  }
  await chooseLang(dashboard, "en", expect);
  expect(await stage.locator("strong").textContent()).toBe(pausedUntil);

  // The service's next run lifts it; only then do updates download normally.
  serviceDecision(dataDir);
  expect(readFileSync(join(dataDir, "service.log"), "utf8")).toContain(
    "Decision: Connection is unlimited or has no monthly quota -> Clearing pause.",
  );
  await expect.poll(() => card.textContent(), { timeout: 30_000 }).toContain(en.quota.smartDelayerStageUnmeteredDesc);
  expect(await stage.count()).toBe(0);
  await dashboard.locator('[data-tab="overview"]').click();
  await expect.poll(() => updates.textContent()).toBe(en.overview.normalUpdates);
}, 180_000);

it("shows the service's refusal where it was asked, in the page's language", async ({ openBench, expect }) => {
  const bench = await openBench({
    fakeClock: true,
    seed: (dataDir) => {
      writeUsageDb(dataDir, {});
      writePlan(dataDir, dayIn(2));
    },
  });
  const { dashboard, dataDir } = bench;
  await bench.showDashboard("quota");
  const burn = dashboard.locator(".quota-burn");
  await burn.waitFor({ timeout: 60_000 });
  // The page's figures stay as they are; meanwhile the plan is nearly used up.
  await bench.pauseClocks();
  writeUsageDb(dataDir, { usage: [{ process: "steam.exe", sent: 0, received: 248 * 2 ** 30, at: now() - 60 }] });
  await dashboard.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "ar" })));
  await burn.getByRole("button", { name: ar.quota.absorbQuotaNow }).click();
  await expect
    .poll(() => dashboard.locator('[data-testid="quota-burn-error"]').textContent())
    .toBe("تبقى التحديثات متوقفة: تبقّى من حصتك أقل من \u20683 GB\u2069.");
  expect(bench.callsOf("unpause_windows_updates", "dashboard").map((c) => c.answer)).toEqual([
    { ok: false, error: "Updates stay paused: less than 3 GB of your quota is left." },
  ]);
  expect(await burn.getByRole("button", { name: ar.quota.absorbQuotaNow }).count()).toBe(1);
  await burn.scrollIntoViewIfNeeded();
  expect(await fitProblems(dashboard, { root: ".quota-burn" })).toEqual([]);
  await bench.screenshot(dashboard, "quota-burn-refused-ar");
  await dashboard.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "en" })));
  await expect
    .poll(() => dashboard.locator('[data-testid="quota-burn-error"]').textContent())
    .toBe("Updates stay paused: less than 3 GB of your quota is left.");
}, 180_000);

it("shows a refused download once, with no empty card and no stale probe line", async ({ openBench, expect }) => {
  const bench = await openBench({ seed: (dataDir) => writeUsageDb(dataDir, {}) });
  const { dashboard } = bench;
  await bench.showDashboard("downloads");
  const url = dashboard.getByPlaceholder(en.turbo.urlPlaceholder);
  await url.waitFor({ timeout: 60_000 });
  // Nothing listens on port 9: the program's probe turns the URL down.
  await url.fill("http://127.0.0.1:9/big.iso");
  await dashboard.locator('[data-testid="start-download"]').click();
  const error = dashboard.locator('[data-testid="start-error"]');
  await expect.poll(() => error.count(), { timeout: 60_000 }).toBe(1);
  const message = (await error.textContent()) ?? "";
  expect(message).not.toBe("");
  // The program did mark its task declined; the tab keeps what it showed before (nothing).
  const state = (await bench.harness.call("dashboard", "get_downloader_state", {})).value as { status: string };
  expect(state.status).toBe("declined");
  await expect.poll(() => bench.callsOf("get_downloader_state", "dashboard").length).toBeGreaterThan(2);
  expect(await dashboard.locator('[data-testid="task-card"]').count()).toBe(0);
  expect(await dashboard.getByText(message, { exact: true }).count()).toBe(1);
  expect(await dashboard.locator('[data-testid="probe-line"]').count()).toBe(0);
}, 180_000);

it("shows an unanswered folder and version as unknown", async ({ openBench, expect }) => {
  const bench = await openBench({ failCommands: "Database file not found at /var/lib/brolt/usage.db" });
  const { dashboard } = bench;
  await bench.harness.call("main", "open_dashboard", {});
  await dashboard.locator('[data-testid="dashboard"]').waitFor({ timeout: 60_000 });
  // The agreement's record cannot be read either, so it is asked for and
  // covers the page; the sidebar is reached behind it.
  await dashboard.locator('[data-tab="downloads"]').dispatchEvent("click");
  await expect.poll(() => dashboard.locator('[data-testid="folder-path"]').textContent()).toBe(en.common.na);
  await dashboard.locator('[data-tab="settings"]').dispatchEvent("click");
  await expect
    .poll(() => dashboard.locator("#app-version-display").textContent())
    .toBe("Brolt Desktop · Windows Kernel Network Intelligence");
  expect(await dashboard.locator('[data-testid="version"]').textContent()).toBe("");
  expect(await dashboard.locator("body").textContent()).not.toContain("0.1.0");
}, 180_000);

it("opens the household tab from an invite link that arrives while another tab shows, with its code", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench();
  const { dashboard, backend } = bench;
  const user = backend.addUser({ email: "member@example.com" });
  await bench.signInAs("dashboard", user.id);
  await bench.showDashboard("overview");
  await dashboard.locator('[data-testid="tab-overview"]').waitFor({ timeout: 60_000 });

  bench.harness.secondLaunch(["brolt://join-household?code=brolt-k7x9q2"]);
  await expect.poll(() => dashboard.locator('[data-testid="tab-household"]').count(), { timeout: 30_000 }).toBe(1);
  const input = dashboard.getByPlaceholder("BROLT-XXXXXX");
  await expect.poll(() => input.inputValue(), { timeout: 30_000 }).toBe("BROLT-K7X9Q2");
}, 180_000);

it("keeps the over-pace colours of the quota bar in the Arabic layout", async ({ openBench, expect }) => {
  // The cycle began today and most of the plan is gone: over pace.
  const bench = await openBench({
    seed: (dataDir) => {
      writeUsageDb(dataDir, { usage: [{ process: "chrome.exe", sent: 0, received: 600 * 2 ** 20, at: now() }] });
      writeFileSync(
        `${dataDir}/config.json`,
        JSON.stringify({
          quota_bytes: 2 ** 30,
          quota_gb: 1,
          reset_day: new Date().getDate(),
          broadband_mode: "capped",
        }),
      );
    },
  });
  const { dashboard } = bench;
  await bench.showDashboard("overview");
  const fill = dashboard.locator(".ov-bar-hot > div");
  await fill.waitFor({ timeout: 60_000 });
  const background = () => fill.evaluate((el) => getComputedStyle(el).backgroundImage);
  const amber = "rgb(245, 158, 11)";
  expect(await background()).toMatch(new RegExp(`^linear-gradient\\(90deg, ${amber.replace(/[()]/g, "\\$&")}`));
  await dashboard.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "ar" })));
  await expect.poll(() => dashboard.evaluate(() => document.documentElement.dir)).toBe("rtl");
  await expect.poll(background).toMatch(new RegExp(`^linear-gradient\\(270deg, ${amber.replace(/[()]/g, "\\$&")}`));
}, 180_000);
