// Every tab and dialog at the windows' own sizes (dashboard 980×680, widget
// 360×620), in English and Arabic, over data with long names: nothing is cut,
// reached only by a sideways scroll, or drawn over other text. Each view is
// saved as screenshots/pages/<view>-<lang>.png in the build folder.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, type ExpectStatic, type TestContext } from "vitest";
import ar from "../src/i18n/ar.json";
import en from "../src/i18n/en.json";
import { startMapFixtureServer } from "../../testing/servers/map_fixture_server.mjs";
import { ALL_TABS } from "../src/shell/tabs";
import { chooseLang as setLang, type Bench } from "./bench";
import { fitProblems, tallScrollers, type FitOptions } from "./fit";
import { it, type Flow } from "./flow";
import { writeUsageDb } from "./usageDb";

const MIB = 1024 * 1024;
const LONG = {
  isp: "Nile Valley Fibre & Wireless Broadband Services",
  household: "Villa Cairo Upstairs Fibre & Mesh Network",
  email: "mohamed.abdelrahman.elsayed@example.com",
  devices: ["DESKTOP-7K3M9QX-GAMING-RIG", "Living Room Smart TV (Samsung QN90B)", "Mariam's MacBook Pro 16-inch"],
  programs: [
    "RuntimeBroker.exe",
    "MicrosoftEdgeUpdate.exe",
    "ShellExperienceHost.exe",
    "com.docker.backend.exe",
    "msedgewebview2.exe",
    "SteamWebHelper.exe",
    "OneDrive.Sync.Service.exe",
    "svchost.exe",
    // Shown with its override as a code, not as "invoiceexe.pdf".
    "invoice\u202Efdp.exe",
  ],
  files: [
    "Windows11_InsiderPreview_Client_x64_en-us_26100.iso",
    "ubuntu-24.04.1-desktop-amd64.iso",
    "Adobe_Creative_Cloud_Installer_Full_Offline_Setup_v6.4.0.361.exe",
    "holiday_photos\u202Egpj.exe",
  ],
};

function seed(dataDir: string) {
  const now = Math.floor(Date.now() / 1000);
  writeUsageDb(dataDir, {
    usage: LONG.programs.map((process, i) => ({
      process,
      sent: (i + 1) * 3 * MIB,
      // The first program takes two thirds of the day: "67.9%" and the like.
      received: i === 0 ? 3900 * MIB : Math.round(900 / (i + 1)) * MIB,
      at: now - 60,
    })),
    pings: Array.from({ length: 24 }, (_, i) => ({
      ping: 30 + ((i * 7) % 23),
      jitter: 4 + (i % 5),
      at: now - i * 300,
    })),
    speeds: [
      { download: 87.4, upload: 18.2, ping: 24, jitter: 3, at: now - 3600 },
      { download: 64.1, upload: 12.9, ping: 31, jitter: 6, at: now - 86_400 },
    ],
  });
  const config = join(dataDir, "config.json");
  const current = existsSync(config) ? JSON.parse(readFileSync(config, "utf8")) : {};
  writeFileSync(
    config,
    JSON.stringify({ ...current, isp: LONG.isp, city: "Cairo", country: "EG", district: "EG010102" }, null, 2),
  );
  // Downloads finished by an earlier version, taken over at the first start.
  const rows = LONG.files.map(
    (f, i) =>
      `INSERT INTO download_history VALUES ('h${i}', '${f}', 'https://downloads.example.com/releases/2026/${f}', ${(i + 1) * 1536 * MIB}, ${95 + i * 40}.5, ${(i + 2) * 9 * MIB}, 8, ${120 + i * 30}.0, ${now - (i + 1) * 7200}, '');`,
  );
  execFileSync("sqlite3", [join(dataDir, "brolt.db")], {
    input: [
      "CREATE TABLE downloader_stats (id INTEGER PRIMARY KEY, total_bytes_downloaded INTEGER NOT NULL, total_est_seconds_saved REAL NOT NULL, completed_count INTEGER NOT NULL);",
      `INSERT INTO downloader_stats VALUES (1, ${9216 * MIB}, 28512.0, 1287);`,
      "CREATE TABLE download_history (id TEXT PRIMARY KEY, filename TEXT NOT NULL, url TEXT NOT NULL, size_bytes INTEGER NOT NULL, duration_secs REAL NOT NULL, avg_speed_bps INTEGER NOT NULL, connections INTEGER NOT NULL, est_time_saved_secs REAL NOT NULL, completed_at INTEGER NOT NULL, dest_path TEXT DEFAULT '');",
      ...rows,
    ].join("\n"),
  });
}

// The view as a user scrolls through it: one picture per window height,
// <view>.png, <view>-2.png...
async function shoot(bench: Bench, page: Page, view: string, scroller: string | null) {
  // From the top, wherever an earlier step's click left the view.
  if (scroller) await page.evaluate((s) => document.querySelector(s)?.scrollTo(0, 0), scroller);
  await bench.screenshot(page, `pages/${view}`);
  if (!scroller) return;
  const steps = await page.evaluate((s) => {
    const el = document.querySelector(s);
    return el ? Math.ceil((el.scrollHeight - el.clientHeight - 1) / (el.clientHeight * 0.85)) : 0;
  }, scroller);
  for (let i = 1; i <= steps; i++) {
    await page.evaluate(
      ([s, n]) => {
        const el = document.querySelector(s as string)!;
        el.scrollTop = (n as number) * el.clientHeight * 0.85;
      },
      [scroller, i] as const,
    );
    await bench.screenshot(page, `pages/${view}-${i + 1}`);
  }
  await page.evaluate((s) => document.querySelector(s)?.scrollTo(0, 0), scroller);
}

// Waits until the view fits (the last answers may still move it) and saves
// its pictures; what does not fit is reported, and every other view is still
// looked at.
async function fits(
  bench: Bench,
  page: Page,
  view: string,
  expect: ExpectStatic,
  options: FitOptions & { scroller?: string | null } = {},
) {
  // Settled: two reads a moment apart agree (a map lays out its controls
  // after it reports ready).
  const deadline = Date.now() + 15_000;
  let before: string[] | null = null;
  let problems = await fitProblems(page, options);
  while ((problems.length > 0 || JSON.stringify(before) !== JSON.stringify(problems)) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 300));
    before = problems;
    problems = await fitProblems(page, options);
  }
  await shoot(bench, page, view, options.scroller === undefined ? ".dashboard-main" : options.scroller);
  expect.soft(problems, `${view} does not fit`).toEqual([]);
}

const dialog = (page: Page) => page.locator('[role="dialog"]');
async function closeDialog(page: Page, expect: ExpectStatic) {
  // A click on the dimmed page beside the box, as a user leaves a dialog.
  await page
    .locator(".modal-backdrop")
    .first()
    .click({ position: { x: 4, y: 4 } });
  await expect.poll(() => dialog(page).count()).toBe(0);
}

// What each tab shows once the program's answers are in.
const READY: Record<string, (page: Page, expect: ExpectStatic) => Promise<unknown>> = {
  overview: (p, expect) => expect.poll(() => p.getByTestId("ov-isp").textContent()).toBe(LONG.isp),
  usage: (p, expect) =>
    expect.poll(() => p.locator('[data-testid="us-table"] tbody tr').count()).toBe(LONG.programs.length),
  speed: (p, expect) => expect.poll(() => p.getByTestId("speed-history-row").count()).toBe(2),
  latency: (p, expect) => expect.poll(() => p.getByTestId("latency-ping").textContent()).toMatch(/\d/),
  downloads: (p, expect) => expect.poll(() => p.getByTestId("history-row").count()).toBe(LONG.files.length),
  quota: (p, expect) => expect.poll(() => p.getByTestId("quota-remaining").textContent()).toMatch(/\d/),
  household: (p, expect) => expect.poll(() => p.getByTestId("hh-device").count()).toBe(LONG.devices.length + 1),
  optimizer: (p, expect) => expect.poll(() => p.getByTestId("opt-status").textContent()).toMatch(/●/),
  shield: (p, expect) => expect.poll(() => p.getByTestId("tab-shield").count()).toBe(1),
  settings: (p, expect) => expect.poll(() => p.getByTestId("settings-district").textContent()).toContain("EG010102"),
};

// A bench of the test's own over the seeded data, the map hosts on loopback,
// a provider the pages know by no shorter name, and beta mode (its badge and
// checklist are part of the window); the widget at its own size.
async function openFitBench({ openBench, onTestFinished }: Pick<TestContext & Flow, "openBench" | "onTestFinished">) {
  const maps = await startMapFixtureServer();
  onTestFinished(() => maps.close());
  const bench = await openBench({ seed, env: maps.env });
  const { main, dashboard, backend } = bench;
  backend.setGeo({
    countryCode: "EG",
    country: "Egypt",
    countryName: "Egypt",
    isp: LONG.isp,
    org: LONG.isp,
    as: "AS64500 NILE-VALLEY-FIBRE",
    city: "Cairo",
    ip: "198.51.100.7",
    region: "C",
  });
  await dashboard.evaluate(() => localStorage.setItem("brolt_beta_mode", "true"));
  await main.setViewportSize({ width: 360, height: 620 });
  await reloadBoth(bench);
  dashboard.on("dialog", (d) => void d.accept());
  return bench;
}

// Both windows loaded again, each listening for a language chosen elsewhere.
async function reloadBoth(bench: Bench) {
  await Promise.all([bench.main.reload(), bench.dashboard.reload()]);
  for (const label of ["main", "dashboard"] as const) await bench.listening(label, ["brolt-lang-change"]);
}

// Signed in with a long address, in a household of devices with long names.
async function signInWithHousehold(bench: Bench, expect: ExpectStatic) {
  const { dashboard, backend } = bench;
  const user = backend.addUser({ email: LONG.email });
  await bench.signInAs("dashboard", user.id);
  await bench.showDashboard("household");
  const tab = dashboard.getByTestId("tab-household");
  await tab.getByRole("button", { name: en.household.createHousehold }).first().click();
  await dashboard.getByLabel("Household name").fill(LONG.household);
  await dashboard.locator('[data-testid="hh-create"] button[type="submit"]').click();
  await expect.poll(() => dashboard.getByTestId("hh-name").textContent()).toBe(LONG.household);
  const [household] = backend.table("households");
  const today = new Date().toISOString().slice(0, 10);
  // Beside this computer's own row, which its upload may already have written.
  backend.table("household_device_usage").push(
    ...LONG.devices.map((device_name, i) => ({
      household_id: household.id,
      user_id: `member-${i}`,
      device_id: `device-${i}-7b3c9e21aa40`,
      device_name,
      date: today,
      bytes_used: (i + 1) * 2.7e9,
    })),
  );
  await dashboard.getByRole("button", { name: "Invite Members" }).click();
  await expect.poll(() => dashboard.getByTestId("hh-code").textContent()).toMatch(/^BROLT-/);
}

describe("every view fits its window", () => {
  it("the sign-in dialog and the first start's agreement, in both languages", async ({
    openBench,
    onTestFinished,
    expect,
  }) => {
    const bench = await openFitBench({ openBench, onTestFinished });
    const { main, dashboard } = bench;
    await bench.showDashboard("overview");
    for (const lang of ["en", "ar"] as const) {
      await setLang(dashboard, lang, expect);
      await dashboard.getByTestId("sign-in-button").click();
      await fits(bench, dashboard, `dialog-sign-in-${lang}`, expect, { root: '[role="dialog"]', scroller: null });
      await closeDialog(dashboard, expect);
    }
    // The agreement as every window asks for it at a first start.
    const config = join(bench.dataDir, "config.json");
    const stored = JSON.parse(readFileSync(config, "utf8"));
    delete stored.beta_consent_acknowledged_at;
    writeFileSync(config, JSON.stringify(stored, null, 2));
    await reloadBoth(bench);
    for (const lang of ["en", "ar"] as const) {
      await setLang(dashboard, lang, expect);
      await setLang(main, lang, expect);
      for (const [page, window] of [
        [dashboard, "dashboard"],
        [main, "widget"],
      ] as const) {
        await page.getByTestId("beta-consent").waitFor({ timeout: 60_000 });
        await fits(bench, page, `dialog-agreement-${window}-${lang}`, expect, {
          root: '[role="dialog"]',
          scroller: null,
        });
      }
    }
    for (const page of [main, dashboard]) {
      const consent = page.getByTestId("beta-consent");
      await consent.getByRole("checkbox").check();
      await consent.locator("button.button-primary").click();
      await expect.poll(() => consent.count()).toBe(0);
    }
  }, 400_000);

  it("the household tab and its dialogs before joining, in both languages", async ({
    openBench,
    onTestFinished,
    expect,
  }) => {
    const bench = await openFitBench({ openBench, onTestFinished });
    const { dashboard, backend } = bench;
    const user = backend.addUser({ email: LONG.email });
    await bench.signInAs("dashboard", user.id);
    await bench.showDashboard("household");
    const tab = dashboard.getByTestId("tab-household");
    for (const lang of ["ar", "en"] as const) {
      const texts = lang === "en" ? en : ar;
      await setLang(dashboard, lang, expect);
      await expect.poll(() => tab.textContent()).toContain(texts.household.notInHouseholdTitle);
      await fits(bench, dashboard, `household-none-${lang}`, expect);
      await tab.getByRole("button", { name: texts.household.joinHousehold }).click();
      await fits(bench, dashboard, `dialog-household-join-${lang}`, expect, {
        root: '[role="dialog"]',
        scroller: null,
      });
      await closeDialog(dashboard, expect);
      await tab.getByRole("button", { name: texts.household.createHousehold }).first().click();
      await fits(bench, dashboard, `dialog-household-create-${lang}`, expect, {
        root: '[role="dialog"]',
        scroller: null,
      });
      await closeDialog(dashboard, expect);
    }
  }, 400_000);

  for (const lang of ["en", "ar"] as const) {
    it(`the dashboard's tabs and dialogs in ${lang}`, async ({ openBench, onTestFinished, expect }) => {
      const bench = await openFitBench({ openBench, onTestFinished });
      await signInWithHousehold(bench, expect);
      const { dashboard } = bench;
      await bench.showDashboard("overview");
      await setLang(dashboard, lang, expect);
      for (const tab of ALL_TABS) {
        await dashboard.locator(`[data-tab="${tab}"]`).click();
        await dashboard.getByTestId(`tab-${tab}`).waitFor({ timeout: 60_000 });
        await READY[tab](dashboard, expect);
        await fits(bench, dashboard, `${tab}-${lang}`, expect);
        // One scroll bar for the window's content: the status column fits beside it.
        expect.soft(await tallScrollers(dashboard), tab).not.toContain("aside.status-column");
      }
      // The link box is the widest field of the download form.
      await dashboard.locator('[data-tab="downloads"]').click();
      const fields = await dashboard
        .locator(".dl-start-row > *")
        .evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
      expect.soft(fields[0], "the link box is the widest field").toBe(Math.max(...fields));

      const open = async (tab: string, button: () => Promise<void>, view: string, options: FitOptions = {}) => {
        await dashboard.locator(`[data-tab="${tab}"]`).click();
        await button();
        await dialog(dashboard).first().waitFor();
        await fits(bench, dashboard, `dialog-${view}-${lang}`, expect, {
          root: '[role="dialog"]',
          scroller: null,
          ...options,
        });
        await closeDialog(dashboard, expect);
      };
      const texts = lang === "en" ? en : ar;
      await open(
        "usage",
        () => dashboard.getByRole("button", { name: texts.usage.adjustCycle }).click(),
        "quota-setup",
      );
      await open("downloads", () => dashboard.getByTestId("open-auto-download").click(), "auto-download");
      await open(
        "optimizer",
        () => dashboard.locator(".opt-head-actions .opt-button").first().click(),
        "optimizer-changes",
      );
      await open("settings", () => dashboard.locator("#launch-uninstaller-btn").click(), "uninstall");
      await open("settings", () => dashboard.locator("#metered-mode-toggle-btn").click(), "metered");
      if (lang === "en") {
        // The map, once started, is looked at in both languages.
        await dashboard.locator('[data-tab="settings"]').click();
        await dashboard.getByRole("button", { name: texts.settings.changeLocation }).click();
        await dashboard.getByTestId("district-map").and(dashboard.locator("[data-ready]")).waitFor({ timeout: 60_000 });
        const picker = {
          root: '[role="dialog"]',
          scroller: null,
          skip: [".leaflet-tile-pane"],
          panning: [".leaflet-container"],
        };
        await fits(bench, dashboard, "dialog-location-picker-en", expect, picker);
        await setLang(dashboard, "ar", expect);
        await fits(bench, dashboard, "dialog-location-picker-ar", expect, picker);
        await setLang(dashboard, "en", expect);
        await closeDialog(dashboard, expect);
      }
      await dashboard.getByTitle("Open Beta Testing Readiness Checklist").click();
      await fits(bench, dashboard, `dialog-beta-checklist-${lang}`, expect, {
        root: '[role="dialog"]',
        scroller: null,
      });
      await closeDialog(dashboard, expect);
      await dashboard.getByTestId("account-button").click();
      await dashboard.getByTestId("account-menu").waitFor();
      await fits(bench, dashboard, `account-menu-${lang}`, expect, {
        root: '[data-testid="account-menu"]',
        scroller: null,
      });
      await dashboard.getByTestId("account-button").click();
      await expect.poll(() => dashboard.getByTestId("account-menu").count()).toBe(0);
    }, 900_000);
  }

  it("the widget in both languages", async ({ openBench, onTestFinished, expect }) => {
    const bench = await openFitBench({ openBench, onTestFinished });
    const { main } = bench;
    for (const lang of ["en", "ar"] as const) {
      await setLang(main, lang, expect);
      await expect.poll(() => main.getByTestId("cv-ping").textContent()).toMatch(/\d/);
      await fits(bench, main, `widget-${lang}`, expect, { scroller: ".compact" });
    }
  });
});
