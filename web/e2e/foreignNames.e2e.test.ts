// Names from outside the pages carrying reordering characters (a running
// download, programs, the provider, the place, the household and its
// devices, finished downloads, the shield add-on's profile, a network tool's
// reason for a change the optimizer could not make): every tab of the
// dashboard and the widget, in English and Arabic, shows each such character
// as its code; no text, tooltip or label of either window holds one raw.
import { execFileSync, spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import type { Page } from "playwright-core";
import type { ExpectStatic } from "vitest";
import { revealControls } from "../src/text/bidi";
import { ALL_TABS } from "../src/shell/tabs";
import type { Bench } from "./bench";
import { it, type Flow } from "./flow";
import { buildDir } from "./harness";
import { addonEnv, startAddon, type Context } from "./shieldAddon";
import { writeUsageDb } from "./usageDb";

const MIB = 1024 * 1024;
// One control of each kind, spread over the names.
const NAMES = {
  download: "invoice\u202Efdp.exe", // right-to-left override
  programs: ["evil\u202Egnp.exe", "setup\u202Dfdp.exe", "mark\u200F.exe", "arabic\u061Cmark.exe"],
  isp: "Orbit\u202BNet Fibre", // right-to-left embedding
  city: "Giza\u2067", // an isolate never closed
  district: "Maadi\u2069", // a close of no isolate
  household: "Home\u202A Sweet", // left-to-right embedding
  devices: ["Den\u200ETV", "Kid\u202C's Laptop"],
  plan: "Super\u202EnalP",
  finished: "report\u202Excod.exe",
  shieldProfile: "Evil\u202EeliforP",
  // The network tool names the connection after a Wi-Fi network nearby.
  toolFailure: "nmcli: connection 'Cafe\u202EiFiW' is not active",
};
// The controls the pages never write themselves; their own isolates
// (U+2066..U+2068 … U+2069) must come in closed pairs.
const RAW = /[\u061C\u200E\u200F\u202A-\u202E]/;

// Every text node, tooltip, label, placeholder and field value of the page
// holding a raw control, or an isolate left open or closed twice.
function rawControls(page: Page): Promise<string[]> {
  return page.evaluate((raw) => {
    const found: string[] = [];
    const rawControl = new RegExp(raw);
    const check = (text: string, where: string) => {
      let open = 0;
      let broken = false;
      for (const c of text) {
        if (c >= "\u2066" && c <= "\u2068") open++;
        else if (c === "\u2069" && open-- === 0) broken = true;
      }
      if (rawControl.test(text) || broken || open !== 0) found.push(`${where}: ${JSON.stringify(text)}`);
    };
    const path = (el: Element | null) => {
      const parts: string[] = [];
      for (let e = el; e && parts.length < 3; e = e.parentElement) {
        const id = e.getAttribute("data-testid");
        parts.push(`${e.tagName.toLowerCase()}${id ? `[${id}]` : ""}`);
      }
      return parts.join(" < ");
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) check(n.nodeValue ?? "", path(n.parentElement));
    for (const el of Array.from(document.querySelectorAll("*"))) {
      for (const attr of ["title", "aria-label", "placeholder", "alt", "value", "aria-description"]) {
        const v = el.getAttribute(attr);
        if (v) check(v, `${path(el)} @${attr}`);
      }
      if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) check(el.value, `${path(el)} .value`);
    }
    check(document.title, "title");
    return found;
  }, RAW.source);
}

// The download server of testing/servers, slow enough that the download
// runs through the whole walk.
async function startFileServer(): Promise<{ url: (path: string) => string; stop: () => void }> {
  const child: ChildProcessWithoutNullStreams = spawn(
    resolve(buildDir(), "testing/servers/brolt-test-download"),
    ["--size", String(256 * MIB), "--rate", String(32 * 1024)],
    { stdio: ["pipe", "pipe", "pipe"] },
  );
  const port = await new Promise<string>((done, fail) => {
    createInterface({ input: child.stdout }).on("line", (line) => {
      const [key, value] = line.split(" ");
      if (key === "PORT") done(value);
    });
    child.on("exit", (code) => fail(new Error(`download server ended (${code})`)));
  });
  return { url: (path) => `http://127.0.0.1:${port}${path}`, stop: () => child.stdin.end() };
}

function seed(dataDir: string, folder: string) {
  const now = Math.floor(Date.now() / 1000);
  const usageDb = writeUsageDb(dataDir, {
    usage: NAMES.programs.map((process, i) => ({ process, sent: MIB, received: (40 - i) * MIB, at: now - 60 })),
    pings: [{ ping: 31, jitter: 4, at: now - 120 }],
  });
  // An outage the service found a minute ago and could not report, offline
  // (its table as the service lays it down).
  execFileSync("sqlite3", [usageDb], {
    input: [
      "CREATE TABLE IF NOT EXISTS outage_reports_history (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, isp TEXT, city TEXT, district TEXT, country TEXT, issue_type TEXT NOT NULL, reported_at INTEGER NOT NULL, response_status TEXT NOT NULL, dismissed INTEGER NOT NULL DEFAULT 0);",
      "INSERT INTO outage_reports_history (device_id, isp, city, district, country, issue_type, reported_at, response_status) " +
        `VALUES ('this-pc', '${NAMES.isp}', '${NAMES.city}', '${NAMES.district}', 'EG', 'offline', ${now - 60}, 'ERR: Resolving timed out after 5000 milliseconds');`,
    ].join("\n"),
  });
  const config = join(dataDir, "config.json");
  const current = existsSync(config) ? JSON.parse(readFileSync(config, "utf8")) : {};
  writeFileSync(
    config,
    JSON.stringify({ ...current, isp: NAMES.isp, city: NAMES.city, country: "EG", district: NAMES.district }),
  );
  // A download an earlier version finished, into a folder named from outside.
  const dest = join(folder, NAMES.finished);
  execFileSync("sqlite3", [join(dataDir, "brolt.db")], {
    input: [
      "CREATE TABLE downloader_stats (id INTEGER PRIMARY KEY, total_bytes_downloaded INTEGER NOT NULL, total_est_seconds_saved REAL NOT NULL, completed_count INTEGER NOT NULL);",
      `INSERT INTO downloader_stats VALUES (1, ${MIB}, 2.0, 1);`,
      "CREATE TABLE download_history (id TEXT PRIMARY KEY, filename TEXT NOT NULL, url TEXT NOT NULL, size_bytes INTEGER NOT NULL, duration_secs REAL NOT NULL, avg_speed_bps INTEGER NOT NULL, connections INTEGER NOT NULL, est_time_saved_secs REAL NOT NULL, completed_at INTEGER NOT NULL, dest_path TEXT DEFAULT '');",
      `INSERT INTO download_history VALUES ('h1', '${NAMES.finished}', 'https://downloads.example.com/${NAMES.finished}', ${MIB}, 3.5, ${MIB}, 4, 2.0, ${now - 7200}, '${dest}');`,
    ].join("\n"),
  });
}

async function setLang(page: Page, lang: "en" | "ar", expect: ExpectStatic) {
  await page.evaluate((l) => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: l })), lang);
  await expect.poll(() => page.evaluate(() => document.documentElement.dir)).toBe(lang === "ar" ? "rtl" : "ltr");
}

const shown = revealControls;
// The first answers take long on a loaded machine.
const WAIT = { timeout: 60_000 };
const text = (page: Page, selector: string) => page.locator(selector).first().textContent();

// What each tab shows of the names once the program's and the backend's
// answers are in; tabs without a name of their own still carry the status
// column's provider and place.
const NAMES_IN: Partial<Record<(typeof ALL_TABS)[number], [string, string][]>> = {
  overview: [
    ['.ov-feature:has([data-testid="ov-downloads"]) .ov-feature-title', shown(NAMES.download)],
    ['[data-testid="ov-isp"]', shown(NAMES.isp)],
    [".outage-card-meta", shown(NAMES.city)],
  ],
  usage: NAMES.programs.map((p) => ['[data-testid="us-table"]', shown(p)]),
  downloads: [
    ['[data-testid="task-name"]', shown(NAMES.download)],
    ['[data-testid="history-row"]', shown(NAMES.finished)],
  ],
  household: [
    ['[data-testid="hh-name"]', shown(NAMES.household)],
    ...[...NAMES.devices, NAMES.plan, NAMES.isp].map((d): [string, string] => [
      '[data-testid="tab-household"]',
      shown(d),
    ]),
  ],
  settings: [['[data-testid="settings-district"]', shown(NAMES.district)]],
  shield: [['[data-testid="shield-active-profile"]', shown(NAMES.shieldProfile)]],
};

// The network helper in place of the system's: the first change of every
// run fails with the tool's words, the others are made.
function failingHelper(folder: string): string {
  const helper = join(folder, "netops-helper");
  const ops = "congestion|autotuning|rss|ecn|eee|dns|dns-reset|mtu|flush-dns|winsock-reset|ip-reset|metered";
  writeFileSync(
    helper,
    `#!/bin/sh\ni=0\nfor a in "$@"; do case "$a" in ${ops}) ` +
      `if [ $i = 0 ]; then echo "op 0 failed ${NAMES.toolFailure}"; else echo "op $i done"; fi; i=$((i + 1));; ` +
      "esac; done\n",
    { mode: 0o755 },
  );
  return helper;
}

// A run of the optimizer whose first change fails, then its revert, whose
// first restore fails the same way: the reason shows its control as a code
// in the list and in the revert's message.
async function optimizerFailures(bench: Bench, lang: "en" | "ar", expect: ExpectStatic) {
  const { dashboard } = bench;
  await expect.poll(() => text(dashboard, '[data-testid="opt-status"]'), WAIT).toMatch(/●/);
  await dashboard.getByTestId("opt-auto").click();
  await expect.poll(() => text(dashboard, '[data-testid="opt-failed"]'), WAIT).toContain(shown(NAMES.toolFailure));
  await dashboard.getByTestId("opt-failed").scrollIntoViewIfNeeded();
  expect(await rawControls(dashboard)).toEqual([]);
  await bench.screenshot(dashboard, `names/optimizer-failed-${lang}`);
  await dashboard.locator(".opt-result .button-primary").click();
  await dashboard.getByTestId("opt-revert").click();
  await expect.poll(() => text(dashboard, '[data-testid="opt-message"]'), WAIT).toContain(shown(NAMES.toolFailure));
}

// The bench with every name seeded and a download running; the server and
// the folder go when the test ends.
async function openNamesBench(
  openBench: Flow["openBench"],
  expect: ExpectStatic,
  onTestFinished: Context["onTestFinished"],
): Promise<Bench> {
  const server = await startFileServer();
  onTestFinished(() => server.stop());
  // The download folder's own name holds a control too.
  const folder = mkdtempSync(join(tmpdir(), "brolt-names-\u202E"));
  onTestFinished(() => rmSync(folder, { recursive: true, force: true }));
  // The add-on runs a profile it names with a control.
  const { root, addonUrl } = await startAddon(
    { onTestFinished },
    { profile: "eg-we", profileName: NAMES.shieldProfile },
  );
  const closed = "http://127.0.0.1:9";
  const bench = await openBench({
    seed: (dir) => seed(dir, folder),
    args: ["--loopback-downloads"],
    env: {
      ...addonEnv(root, addonUrl),
      BROLT_NETOPS_HELPER: failingHelper(root),
      // The optimizer's live probes go nowhere.
      BROLT_REGION_PING_URL: `${closed}/ping?region={region}`,
      BROLT_DOH_RESOLVER_URL: `${closed}/dns-query`,
    },
  });
  const { backend } = bench;
  backend.setGeo({ countryCode: "EG", countryName: "Egypt", isp: NAMES.isp, org: NAMES.isp, city: NAMES.city });
  const user = backend.addUser({ email: "names@example.com" });
  backend.seed("households", [{ id: "hh-names", name: NAMES.household, owner_user_id: user.id }]);
  backend.seed("household_members", [
    { household_id: "hh-names", user_id: user.id, device_ids: ["den-tv"], joined_at: new Date().toISOString() },
  ]);
  const today = new Date().toISOString().slice(0, 10);
  backend.seed(
    "household_device_usage",
    NAMES.devices.map((device_name, i) => ({
      household_id: "hh-names",
      user_id: user.id,
      device_id: `device-${i}`,
      device_name,
      date: today,
      bytes_used: (i + 1) * 1e9,
    })),
  );
  backend.seed("isp_account_status", [
    {
      user_id: user.id,
      isp: NAMES.isp,
      plan_name: NAMES.plan,
      has_quota_cap: true,
      quota_gb: 250,
      used_gb: 40,
      remaining_gb: 210,
      source: "self_care",
      last_verified_at: new Date().toISOString(),
    },
  ]);
  await bench.signInAs("dashboard", user.id);

  // A running download, started through the program's own commands.
  bench.harness.pickFolder(folder);
  expect((await bench.harness.call("dashboard", "pick_download_directory", {})).ok).toBe(true);
  const started = await bench.harness.call("dashboard", "start_segmented_download", {
    url: server.url("/big.bin"),
    filename: NAMES.download,
    connections: 2,
  });
  expect(started).toMatchObject({ ok: true, value: { filename: NAMES.download } });
  await expect
    .poll(async () => {
      const task = await bench.harness.call("dashboard", "get_downloader_state", {});
      return (task.value as { status?: string } | null)?.status;
    }, WAIT)
    .toBe("downloading");
  return bench;
}

it("shows every name from outside with its reordering characters as codes, in both windows and languages", async ({
  openBench,
  expect,
  onTestFinished,
}) => {
  const bench = await openNamesBench(openBench, expect, onTestFinished);
  const { main, dashboard } = bench;
  await bench.showDashboard("overview");
  for (const lang of ["en", "ar"] as const) {
    await setLang(dashboard, lang, expect);
    await setLang(main, lang, expect);
    for (const tab of ALL_TABS) {
      await dashboard.locator(`[data-tab="${tab}"]`).click();
      await dashboard.getByTestId(`tab-${tab}`).waitFor({ timeout: 60_000 });
      for (const [selector, name] of NAMES_IN[tab] ?? []) {
        await expect.poll(() => text(dashboard, selector), WAIT).toContain(name);
      }
      await expect.poll(() => text(dashboard, '[data-testid="sc-connection"]'), WAIT).toContain(shown(NAMES.isp));
      await expect
        .poll(() => dashboard.getByTestId("sc-shield").getAttribute("title"), WAIT)
        .toContain(`Profile: ${shown(NAMES.shieldProfile)}`);
      if (tab === "optimizer") await optimizerFailures(bench, lang, expect);
      if (tab === "shield") await bench.screenshot(dashboard, `names/shield-${lang}`);
      expect(await rawControls(dashboard), `${tab} in ${lang}`).toEqual([]);
    }
    // The running download's card, looked at in each language.
    const card = dashboard.locator('.ov-feature:has([data-testid="ov-downloads"])');
    await dashboard.locator('[data-tab="overview"]').click();
    await expect.poll(() => card.locator(".ov-feature-title").textContent(), WAIT).toBe(shown(NAMES.download));
    await card.scrollIntoViewIfNeeded();
    await bench.screenshot(dashboard, `names/overview-download-${lang}`);

    // The widget: the top program, the provider, the place and the download.
    await expect.poll(() => text(main, '[data-testid="cv-download"]'), WAIT).toContain(shown(NAMES.download));
    await expect.poll(() => text(main, '[data-testid="compact"]'), WAIT).toContain(shown(NAMES.programs[0]));
    for (const name of [NAMES.isp, NAMES.district]) {
      await expect.poll(() => text(main, '[data-testid="compact"]'), WAIT).toContain(shown(name));
    }
    expect(await rawControls(main), `widget in ${lang}`).toEqual([]);
    await bench.screenshot(main, `names/widget-${lang}`);
  }
}, 900_000);
