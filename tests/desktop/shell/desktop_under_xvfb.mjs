// Runs the real desktop program on a virtual display (started by xvfb-run)
// with a tray host, and drives its pages through the DevTools protocol:
// both pages load, commands and events go through the real bridge, the
// policy refuses an unlisted origin, the widget and the dashboard frame
// render and switch language together, a screenshot of each window is
// written in English and in Arabic, and so are the sign-in dialog and,
// signed in, the account menu, the shield tab runs the stand-in add-on,
// the quota tab claims no deficit or pause without a plan and shows the
// pause the service sets for one, the testing agreement is asked for and
// recorded, the sign-in dialog keeps
// the keyboard and says when the backend is out of reach, the program ends
// through the tray's "Quit Brolt", on an Arabic system the quota set-up
// keeps Latin digits and the keyboard, and with relative XDG folders nothing
// lands in the folder the program started in.
//
// usage: node --experimental-websocket desktop_under_xvfb.mjs <desktop> <screenshot dir> <brolt-service> <shield add-on stand-in>
// With the service program, the data folder starts with a usage.db holding
// a few days of traffic, latency and one speed test, so the views show data.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { connect, freePort, sleep, until } from "./devtools.mjs";

const [desktopBin, shotDir, serviceBin, shieldAddonBin] = process.argv.slice(2);

// A key pressed on a page, as the keyboard sends it.
async function press(session, key, code, keyCode, text) {
  const down = text ? { type: "keyDown", text } : { type: "rawKeyDown" };
  for (const event of [down, { type: "keyUp" }]) {
    await session.send("Input.dispatchKeyEvent", { ...event, key, code, windowsVirtualKeyCode: keyCode });
  }
}
const focusIn = (session, testId) =>
  session.eval(`!!document.activeElement?.closest('[data-testid="${testId}"]')`);
// Tab, many times round: the focus never leaves the dialog.
async function tabsStayIn(session, testId, presses) {
  await until(`focus in ${testId}`, () => focusIn(session, testId));
  for (let i = 0; i < presses; i++) {
    await press(session, "Tab", "Tab", 9);
    assert.equal(await focusIn(session, testId), true, `Tab ${i + 1} left ${testId}`);
  }
}
assert.ok(desktopBin && shotDir && shieldAddonBin,
  "usage: desktop_under_xvfb.mjs <desktop> <screenshot dir> <brolt-service> <shield add-on stand-in>");
mkdirSync(shotDir, { recursive: true });

const started = Date.now();
const step = (what) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)}s] ${what}`);

const root = mkdtempSync(join(tmpdir(), "brolt-shell-"));
const dirs = Object.fromEntries(["data", "config", "share", "runtime"].map((d) => [d, join(root, d)]));
Object.values(dirs).forEach((d) => mkdirSync(d, { recursive: true, mode: 0o700 }));

if (serviceBin) {
  // The service lays down its schema; the rows go in as its flushes would.
  execFileSync(serviceBin, ["prune-retention"], { env: { PATH: process.env.PATH, BROLT_DATA_DIR: dirs.data, ASAN_OPTIONS: "detect_leaks=0" }, stdio: "ignore" });
  // Only the database stays: the desktop's first launch is checked below.
  rmSync(join(dirs.data, "config.json"), { force: true });
  const now = Math.floor(Date.now() / 1000);
  const MIB = 1024 * 1024;
  const rows = [
    ["chrome.exe", 9 * MIB, 412 * MIB, now],
    ["Discord.exe", 6 * MIB, 38 * MIB, now],
    ["svchost.exe", 2 * MIB, 71 * MIB, now],
    ["steam.exe", 1 * MIB, 3 * 1024 * MIB, now - 2 * 86400],
    ["Teams.exe", 40 * MIB, 180 * MIB, now - 4 * 86400],
  ].map(([p, s, r, at]) => `INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('${p}', ${s}, ${r}, ${at});`);
  const pings = Array.from({ length: 18 }, (_, i) =>
    `INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (${32 + ((i * 7) % 19)}, ${2 + (i % 4)}, ${now - (18 - i) * 300});`);
  const speed = `INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, recorded_at) VALUES (87.4, 18.2, 24, 3, 'none', ${now - 3600});`;
  execFileSync("sqlite3", [join(dirs.data, "usage.db")], { input: ["BEGIN;", ...rows, ...pings, speed, "COMMIT;"].join("\n") });
}

// A loopback origin that the policy does not list: nothing may reach it.
let strayHits = 0;
const stray = createServer((req, res) => {
  strayHits++;
  res.end("x");
});
await new Promise((r) => stray.listen(0, "127.0.0.1", r));
const strayPort = stray.address().port;

const tray = spawn("trayer", ["--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "64",
  "--heighttype", "pixel", "--height", "32", "--SetDockType", "true", "--expand", "false"], { stdio: "ignore" });
await sleep(1000);

const debugPort = await freePort();

// The shield add-on's stand-in, the add-on's files as they come with the
// program, and probe targets that refuse at once.
const shieldApi = `http://127.0.0.1:${await freePort()}`;
const shieldSource = join(root, "shield-source");
mkdirSync(shieldSource);
writeFileSync(join(shieldSource, "brolt-shield"), "#!/bin/sh\n", { mode: 0o755 });
const probeHosts = [];
for (let i = 0; i < 4; i++) probeHosts.push(`127.0.0.1:${await freePort()}`);
const shieldAddon = spawn(shieldAddonBin, ["--daemon", "--profile", "tr-superonline"], {
  env: { PATH: process.env.PATH, BROLT_SHIELD_API_URL: shieldApi, XDG_CONFIG_HOME: dirs.config },
  stdio: "ignore",
});
// The testing agreement is on record, so the windows show their views; it
// is asked for again below.
const consentAt = "2026-01-01T00:00:00.000Z";
writeFileSync(join(dirs.data, "config.json"), JSON.stringify({ beta_consent_acknowledged_at: consentAt }));

const backendHost = "xvfb-test.supabase.co";
const env = {
  ...process.env,
  BROLT_DATA_DIR: dirs.data,
  XDG_CONFIG_HOME: dirs.config,
  XDG_DATA_HOME: dirs.share,
  XDG_RUNTIME_DIR: dirs.runtime,
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
  QT_QPA_PLATFORM: "xcb",
  ASAN_OPTIONS: "detect_leaks=0",
  // A backend host that does not resolve here: the pages have a client, and
  // every request of it fails at once.
  BROLT_BACKEND_URL: `https://${backendHost}`,
  BROLT_BACKEND_ANON_KEY: "xvfb-test-anon-key",
  // No session bus here: fail fast to the X11 tray protocol instead of
  // waiting on a bus launch.
  DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/brolt-test-bus",
  BROLT_SHIELD_API_URL: shieldApi,
  BROLT_SHIELD_SOURCE_DIR: shieldSource,
  BROLT_SHIELD_PROBE_HOSTS: probeHosts.join(","),
  // The optimizer's audit probes the path MTU on loopback, and its helper
  // is one that changes nothing.
  BROLT_MTU_PROBE_ADDRESS: "127.0.0.1",
  BROLT_NETOPS_HELPER: "/bin/true",
};
const desktop = spawn(desktopBin, [], { env, stdio: ["ignore", "pipe", "pipe"] });
let output = "";
desktop.stdout.on("data", (d) => (output += d));
desktop.stderr.on("data", (d) => (output += d));
const exited = new Promise((r) => desktop.on("exit", (code, signal) => r({ code, signal })));

let failed = false;
// Whatever happens, the run ends.
const watchdog = setTimeout(() => {
  console.error("desktop under Xvfb: the run took too long\n" + output);
  desktop.kill("SIGKILL");
  shieldAddon.kill();
  tray.kill();
  process.exit(1);
}, 840000);
exited.then(({ code, signal }) => (output += `\n[desktop ended: code ${code}, signal ${signal}]\n`));
try {
  const pages = await until("both pages listed", async () => {
    const list = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`, { signal: AbortSignal.timeout(3000) })).json();
    const ours = list.filter((p) => p.type === "page" && p.url.startsWith("brolt-app://localhost/"));
    return ours.length === 2 ? ours : null;
  });

  step("pages listed");
  const sessions = [];
  for (const p of pages) sessions.push(await connect(p.webSocketDebuggerUrl));
  for (const s of sessions) {
    await until("page loaded with its bridge", () =>
      s.eval(`document.readyState === "complete" && !!window.__BROLT__ && window.__BROLT__.label !== null`));
  }
  step("pages loaded");
  const byLabel = {};
  for (const s of sessions) byLabel[await s.eval("window.__BROLT__.label")] = s;
  assert.deepEqual(Object.keys(byLabel).sort(), ["dashboard", "main"]);
  const { main, dashboard } = byLabel;
  // The pages' shared store (local storage, the sign-in session) is the
  // user's alone.
  for (const dir of [join(dirs.share, "brolt"), join(dirs.share, "brolt", "webview")]) {
    assert.equal(statSync(dir).mode & 0o777, 0o700, dir);
  }

  // A command through the real bridge, answered by the program.
  assert.equal(await main.eval(`window.__BROLT__.invoke("get_app_version")`), "1.0.0");
  // The widget shows in the window shown at start; the hidden dashboard
  // page stays suspended and polls nothing.
  await until("widget rendered", () => main.eval(`!!document.querySelector(".compact-head")`));
  assert.equal(await dashboard.eval(`!!document.querySelector('[data-testid="suspended"]')`), true);
  const timeFormat = await dashboard.eval(`window.__BROLT__.invoke("get_time_format")`);
  assert.deepEqual(Object.keys(timeFormat), ["uses_12_hour", "format_string"]);
  // Refusals come back as plain texts.
  assert.equal(await main.eval(`window.__BROLT__.invoke("no_such_command").catch((e) => e)`),
    "Command no_such_command not found");
  assert.equal(await main.eval(`window.__BROLT__.invoke("plugin:window|set_title", {}).catch((e) => e)`),
    "Command plugin:window|set_title not allowed by ACL");
  assert.equal(await main.eval(`window.__BROLT__.invoke("plugin:opener|open_url", {url: "file:///etc/passwd"}).catch((e) => e)`),
    "Not allowed to open url file:///etc/passwd");

  step("commands answered");
  // An event emitted by one page reaches the pages of both windows.
  for (const s of [main, dashboard]) {
    await s.eval(`window.__seen = []; window.__BROLT__.listen("ci-check", (e) => window.__seen.push(e.payload)).then(() => true)`);
    await s.eval(`window.__tabs = []; window.__BROLT__.listen("set-active-tab", (e) => window.__tabs.push(e.payload)).then(() => true)`);
  }
  await main.eval(`window.__BROLT__.emit("ci-check", {from: "main"})`);
  for (const s of [main, dashboard]) {
    await until("event in both windows", () => s.eval(`JSON.stringify(window.__seen) === '[{"from":"main"}]'`));
  }

  step("event reached both windows");
  // The policy: an unlisted origin is refused before anything leaves; our
  // own scripts (the page itself) and eval work.
  assert.equal(await main.eval(`fetch("http://127.0.0.1:${strayPort}/probe").then(() => "reached", () => "blocked")`), "blocked");
  assert.equal(strayHits, 0);
  assert.equal(await main.eval(`eval("6 * 7")`), 42);
  assert.equal(await main.eval(`document.querySelector('meta[http-equiv="Content-Security-Policy"]').content.startsWith("default-src 'self' brolt-app:")`), true);

  step("policy checked");
  // The dashboard opens on the asked tab; both windows are then on screen.
  assert.equal(await main.eval(`window.__BROLT__.invoke("open_dashboard", {tab: "usage"})`), null);
  await until("tab event in the dashboard", () => dashboard.eval(`window.__tabs.includes("usage")`));
  await until("dashboard visible", () => dashboard.eval(`window.__BROLT__.getCurrentWindow().isVisible()`));
  assert.equal(await main.eval(`window.__BROLT__.getCurrentWindow().isVisible()`), true);
  await until("dashboard frame rendered", () =>
    dashboard.eval(`document.querySelector('[data-testid="version"]')?.textContent === "v1.0.0"`));
  await until("dashboard on the asked tab", () => dashboard.eval(`!!document.querySelector('[data-testid="tab-usage"]')`));
  // The service state, as far as the program's start has got it running.
  assert.match(await dashboard.eval(`document.querySelector('[data-testid="service-state"]').textContent`), /^(Monitoring|Stopped|Offline)$/);
  assert.match(await main.eval(`document.querySelector('[data-testid="compact-service"]').textContent`), /^(Active|Standby|Offline)$/);
  assert.equal(await dashboard.eval(`document.title`), "Brolt — Desktop Network Intelligence");
  // The dashboard is shot on each of these tabs.
  const SHOT_TABS = ["overview", "usage", "speed", "latency"];
  const shoot = async (lang) => {
    await sleep(700);
    // A loaded machine can take long to composite a frame.
    const capture = async (s, name) => {
      const shot = await s.send("Page.captureScreenshot", { format: "png" }, 60000);
      writeFileSync(join(shotDir, `${name}-${lang}.png`), Buffer.from(shot.data, "base64"));
    };
    await capture(main, "main");
    for (const tab of SHOT_TABS) {
      await dashboard.eval(`window.__BROLT__.emit("set-active-tab", ${JSON.stringify(tab)}).then(() => true)`);
      await until(`dashboard on ${tab}`, () => dashboard.eval(`!!document.querySelector('[data-testid="tab-${tab}"]')`));
      await sleep(500);
      await capture(dashboard, `dashboard-${tab}`);
    }
  };
  // A tab of the dashboard, and the dialog it opens if any, each in its own shot.
  const shootTab = async (tab, lang, dialog) => {
    assert.equal(await main.eval(`window.__BROLT__.invoke("open_dashboard", {tab: "${tab}"})`), null);
    await until(`${tab} tab rendered`, () => dashboard.eval(`!!document.querySelector('[data-testid="tab-${tab}"]')`));
    await sleep(1500);
    assert.equal(await dashboard.eval(`/\\b(common|settings|glance|overview|quota)\\.[a-zA-Z]+\\b/.test(document.body.innerText)`), false);
    const shot = await dashboard.send("Page.captureScreenshot", { format: "png" }, 60000);
    writeFileSync(join(shotDir, `dashboard-${tab}-${lang}.png`), Buffer.from(shot.data, "base64"));
    if (!dialog) return;
    await dashboard.eval(`document.querySelector('[data-testid="${dialog.open}"]').click(), true`);
    await until(`${dialog.name} dialog open`, () => dashboard.eval(`!!document.querySelector('[data-testid="${dialog.name}"]')`));
    assert.equal(await dashboard.eval(`/\\b(turbo|autoDlModal)\\.[a-zA-Z]+\\b/.test(document.body.innerText)`), false);
    await sleep(700);
    const box = await dashboard.send("Page.captureScreenshot", { format: "png" }, 60000);
    writeFileSync(join(shotDir, `dialog-${dialog.name}-${lang}.png`), Buffer.from(box.data, "base64"));
    await dashboard.eval(`document.querySelector('[data-testid="${dialog.name}"]').parentElement.click(), true`);
    await until(`${dialog.name} dialog closed`, () => dashboard.eval(`!document.querySelector('[data-testid="${dialog.name}"]')`));
  };
  const autoDownload = { open: "open-auto-download", name: "auto-download-modal" };
  const quotaSetup = { open: "quota-configure", name: "quota-setup" };
  // No plan is known yet: once the quota policy is known the frame opens the
  // quota set-up at start, over every tab; it is shot from the quota tab's
  // own button below.
  const setupOpen = () => dashboard.eval(`!!document.querySelector('[data-testid="quota-setup"]')`);
  if (await until("quota set-up at start", setupOpen, 50).catch(() => false)) {
    await dashboard.eval(`document.querySelector('[data-testid="quota-setup"]').parentElement.click(), true`);
    await until("quota set-up closed", async () => !(await setupOpen()));
  }
  await shoot("en");
  await shootTab("household", "en");
  await shootTab("settings", "en");
  await shootTab("downloads", "en", autoDownload);
  await shootTab("quota", "en", quotaSetup);
  await shootTab("optimizer", "en");
  // Arabic chosen in the dashboard reaches the widget through the shared
  // storage; both pages turn right to left and keep no raw keys.
  await dashboard.eval(`window.dispatchEvent(new CustomEvent("brolt-lang-change", {detail: "ar"})), true`);
  for (const s of [dashboard, main]) {
    await until("page in Arabic", () => s.eval(`document.documentElement.dir === "rtl" && document.documentElement.lang === "ar"`));
  }
  assert.equal(await main.eval(`localStorage.getItem("brolt-lang")`), "ar");
  await until("widget text in Arabic", () => main.eval(`document.querySelector(".compact-foot").textContent.includes("فتح لوحة التحكم")`));
  assert.equal(await dashboard.eval(`document.querySelector('[data-tab="overview"]').textContent`), "نظرة عامة");
  // The settings tab names the file usage.db: a file name, not a key.
  for (const s of [dashboard, main]) {
    assert.equal(await s.eval(`/\\b(common|topbar|nav|glance|overview|compact|usage|updates|speed|latency|quota|quotaSetup|household)\\.(?!db\\b)[a-zA-Z]+\\b/.test(document.body.innerText)`), false);
  }
  await shoot("ar");
  await shootTab("household", "ar");
  await shootTab("settings", "ar");
  await shootTab("downloads", "ar", autoDownload);
  await shootTab("quota", "ar", quotaSetup);
  await shootTab("optimizer", "ar");
  // Back to English through the program's event, heard by both pages.
  await main.eval(`window.__BROLT__.emit("brolt-lang-change", "en").then(() => true)`);
  for (const s of [dashboard, main]) {
    await until("page in English again", () => s.eval(`document.documentElement.dir === "ltr"`));
  }

  step("screenshots written");
  // First launch: autostart entry, marker and the recorded settings.
  assert.equal(readFileSync(join(dirs.data, ".autostart_initialized"), "utf8"), "1");
  assert.deepEqual(JSON.parse(readFileSync(join(dirs.data, "config.json"), "utf8")),
    { autostart_initialized: true, beta_consent_acknowledged_at: consentAt, telemetry_opt_in: true });
  assert.match(readFileSync(join(dirs.config, "autostart", "brolt.desktop"), "utf8"), /^Exec=".*desktop" --autostart$/m);
  assert.match(readFileSync(join(dirs.config, "mimeapps.list"), "utf8"), /x-scheme-handler\/brolt=brolt-handler\.desktop/);

  step("first-launch files checked");
  // The shield tab over the stand-in add-on, with every probe target refusing.
  const shootDashboard = async (name) => {
    await sleep(700);
    const shot = await dashboard.send("Page.captureScreenshot", { format: "png" }, 60000);
    writeFileSync(join(shotDir, `${name}.png`), Buffer.from(shot.data, "base64"));
  };
  const inLanguage = async (lang) => {
    await dashboard.eval(`window.dispatchEvent(new CustomEvent("brolt-lang-change", {detail: "${lang}"})), true`);
    await until(`dashboard in ${lang}`, () => dashboard.eval(`document.documentElement.lang === "${lang}"`));
  };
  const click = (selector) => dashboard.eval(`(document.querySelector(${JSON.stringify(selector)}).click(), true)`);
  await click('[data-tab="shield"]');
  await until("shield running", () =>
    dashboard.eval(`document.querySelector('[data-testid="shield-state"]')?.textContent === "SHIELD IS ON · NORMAL PING"`));
  const press = (label) =>
    dashboard.eval(`([...document.querySelectorAll("button")].find((b) => b.textContent.includes(${JSON.stringify(label)})).click(), true)`);
  // Every candidate reaches nothing: the card says so, and the add-on keeps
  // the profile it had.
  await press("Find Best Connection");
  await until("auto-tune result", () => dashboard.eval(`!!document.querySelector('[data-testid="shield-autotune-result"]')`));
  const tuneText = () => dashboard.eval(`document.querySelector('[data-testid="shield-autotune-result"]').textContent`);
  assert.equal(
    await dashboard.eval(`document.querySelector('[data-testid="shield-autotune-result"]').dataset.outcome`), "none");
  assert.match(await tuneText(), /^Connection Check Complete · No Profile Got Through/);
  assert.doesNotMatch(await tuneText(), /Best Profile|Best Match|locked in/);
  assert.equal(await dashboard.eval(`document.querySelector('[data-testid="shield-active-profile"]').textContent`),
    "Turkcell Superonline (Alt 4: Mode -5 + DNS 5353)");
  // The status column reads the add-on on its own, and comes to the kept
  // profile too (it may have caught a trial's).
  await until("status column on the kept profile", () =>
    dashboard.eval(`document.querySelector('[data-testid="sc-shield"] .sc-note')?.textContent === "superonline"`));
  await press("Check Status");
  await until("probe results", () => dashboard.eval(`!!document.querySelector('[data-testid="shield-blocked"]')`));
  const scrollTo = (selector) =>
    dashboard.eval(`(document.querySelector(${JSON.stringify(selector)}).scrollIntoView({ block: "start" }), true)`);
  // The results in both languages; the rest of the tab once each.
  await scrollTo('[data-testid="shield-blocked"]');
  await shootDashboard("dashboard-shield-results-en");
  await inLanguage("ar");
  assert.match(await tuneText(), /^اكتمل فحص الاتصال · لم ينجح أي ملف/);
  await scrollTo('[data-testid="shield-blocked"]');
  await shootDashboard("dashboard-shield-results-ar");
  for (const lang of ["en", "ar"]) {
    await inLanguage(lang);
    await scrollTo('[data-testid="tab-shield"]');
    await shootDashboard(`dashboard-shield-${lang}`);
  }
  await inLanguage("en");

  step("shield tab shot");
  if (serviceBin) {
    await quotaWithAndWithoutPlan(dashboard, { inLanguage, click, scrollTo, shootDashboard });
    step("quota tab shot with and without a plan");
  }
  // Without an agreement on record a window asks for it at its start, and
  // only accepting ends the dialog; the program records when.
  writeFileSync(join(dirs.data, "config.json"), JSON.stringify({ autostart_initialized: true, telemetry_opt_in: true }));
  await dashboard.send("Page.reload");
  await until("agreement asked for", () =>
    dashboard.eval(`!!window.__BROLT__ && !!document.querySelector('[data-testid="beta-consent"]')`));
  for (const lang of ["en", "ar"]) {
    await inLanguage(lang);
    await shootDashboard(`dashboard-consent-${lang}`);
  }
  await inLanguage("en");
  await click('[data-testid="beta-consent"] input[type="checkbox"]');
  await click('[data-testid="beta-consent"] .button-primary');
  await until("agreement recorded", () => dashboard.eval(`!document.querySelector('[data-testid="beta-consent"]')`));
  const recorded = JSON.parse(readFileSync(join(dirs.data, "config.json"), "utf8")).beta_consent_acknowledged_at;
  assert.match(recorded, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.notEqual(recorded, consentAt);

  step("agreement recorded");
  // A second launch hands its link over and ends; the pages hear of it.
  for (const s of [main, dashboard]) {
    await s.eval(`window.__links = []; window.__BROLT__.listen("deep-link://new-url", (e) => window.__links.push(e.payload)).then(() => true)`);
  }
  const second = spawn(desktopBin, ["brolt://auth-callback?code=1", "BROLT://other"], { env, stdio: "ignore" });
  const secondExit = await new Promise((r) => second.on("exit", (code) => r(code)));
  assert.equal(secondExit, 0);
  await until("link in both pages", async () =>
    (await main.eval(`JSON.stringify(window.__links)`)) === '[["brolt://auth-callback?code=1"]]' &&
    (await dashboard.eval(`JSON.stringify(window.__links)`)) === '[["brolt://auth-callback?code=1"]]');

  step("second launch handed over");
  await signInViews(dashboard);
  step("sign-in views written");
  // Quit from the tray: right-click the icon, pick the last item.
  await until("tray icon docked", () => trayIconPoint());
  const [x, y] = trayIconPoint();
  execFileSync("xdotool", ["mousemove", String(x), String(y), "click", "3"]);
  await sleep(700);
  execFileSync("xdotool", ["key", "Up", "Return"]);
  const end = await Promise.race([exited, sleep(20000).then(() => null)]);
  assert.ok(end, "the program did not end from the tray");
  assert.equal(end.code, 0);
  for (const s of sessions) s.close();

  step("quit from the tray");
  await arabicSystem(env, debugPort);
  step("Arabic system checked");
  // Started at logon: the pages load, yet neither window is on screen.
  const hidden = spawn(desktopBin, ["--autostart"], { env, stdio: "ignore" });
  const hiddenExit = new Promise((r) => hidden.on("exit", r));
  try {
    const again = await until("pages of the hidden start", async () => {
      const list = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`, { signal: AbortSignal.timeout(3000) })).json();
      const ours = list.filter((p) => p.type === "page" && p.url.startsWith("brolt-app://localhost/"));
      return ours.length === 2 ? ours : null;
    });
    for (const p of again) {
      const s = await connect(p.webSocketDebuggerUrl);
      await until("hidden page loaded", () => s.eval(`document.readyState === "complete" && window.__BROLT__.label !== null`));
      assert.equal(await s.eval(`window.__BROLT__.getCurrentWindow().isVisible()`), false);
      s.close();
    }
  } finally {
    hidden.kill("SIGKILL");
    await hiddenExit;
  }
  step("hidden start checked");
  await relativeXdgFolders(env, debugPort);
  step("relative XDG folders checked");
  console.log("desktop under Xvfb: all checks passed; screenshots in", shotDir);
} catch (e) {
  failed = true;
  console.error(e);
  console.error("---- desktop output ----\n" + output);
} finally {
  if (desktop.exitCode === null) desktop.kill("SIGKILL");
  shieldAddon.kill();
  tray.kill();
  stray.close();
  rmSync(root, { recursive: true, force: true });
}
clearTimeout(watchdog);
process.exit(failed ? 1 : 0);

// The sign-in dialog signed out, then the account menu of a stored session
// (offline: the backend host does not resolve), each in both languages; the
// program learns the user through its command and forgets them at sign-out.
async function signInViews(dashboard) {
  const shootDashboard = async (name) => {
    await sleep(700);
    assert.equal(await dashboard.eval(`/\\b(common|settings|glance|overview|quota)\\.[a-zA-Z]+\\b/.test(document.body.innerText)`), false);
    const shot = await dashboard.send("Page.captureScreenshot", { format: "png" }, 60000);
    writeFileSync(join(shotDir, `${name}.png`), Buffer.from(shot.data, "base64"));
  };
  const toLang = async (lang) => {
    await dashboard.eval(`window.dispatchEvent(new CustomEvent("brolt-lang-change", {detail: "${lang}"})), true`);
    await until(`dashboard in ${lang}`, () => dashboard.eval(`document.documentElement.lang === "${lang}"`));
  };
  const click = (selector) => dashboard.eval(`document.querySelector(${JSON.stringify(selector)}).click(), true`);
  const type = (selector, value) =>
    dashboard.eval(`(() => {
      const input = document.querySelector(${JSON.stringify(selector)});
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, ${JSON.stringify(value)});
      input.dispatchEvent(new Event("input", { bubbles: true }));
      return true;
    })()`);
  const noRawKeys = () => dashboard.eval(`!/\\b(auth|topbar|common|nav)\\.[a-zA-Z]+\\b/.test(document.body.innerText)`);

  await until("sign-in button", () => dashboard.eval(`!!document.querySelector('[data-testid="sign-in-button"]')`));
  // No plan is known: the quota set-up opens over the page at its start
  // (else from the quota tab's button). It keeps the keyboard (the page
  // behind takes no focus) until Escape.
  const setupOpen = () => dashboard.eval(`!!document.querySelector('[data-testid="quota-setup"]')`);
  if (!(await until("quota set-up at start", setupOpen, 50).catch(() => false))) {
    step("quota set-up not open at start: opened from the quota tab");
    await click('[data-tab="quota"]');
    await until("configure button", () => dashboard.eval(`!!document.querySelector('[data-testid="quota-configure"]')`));
    await click('[data-testid="quota-configure"]');
    await until("quota set-up open", setupOpen);
  }
  await tabsStayIn(dashboard, "quota-setup", 40);
  await dashboard.eval(`document.querySelector('[data-testid="sign-in-button"]').focus(), true`);
  assert.equal(await focusIn(dashboard, "quota-setup"), true);
  await press(dashboard, "Escape", "Escape", 27);
  await until("quota set-up closed by Escape", async () => !(await setupOpen()));
  await dashboard.eval(`document.querySelector('[data-testid="sign-in-button"]').focus(), true`);
  await press(dashboard, "Enter", "Enter", 13, "\r");
  await until("sign-in dialog", () => dashboard.eval(`!!document.querySelector('[data-testid="auth-modal"]')`));
  await click('[data-auth-tab="password"]');
  await click(".auth-links .auth-link");
  await type('input[type="email"]', "salma@example.com");
  await type('input[type="password"]', "Sunrise-2026");
  await until("strength shown", () => dashboard.eval(`!!document.querySelector('[data-testid="password-strength"]')`));
  // The backend host does not resolve: the note says so in words, not as
  // the engine's "Failed to fetch".
  const note = () => dashboard.eval(`document.querySelector('[data-testid="auth-note"]')?.textContent ?? ""`);
  await click('[data-testid="auth-modal"] button[type="submit"]');
  await until("unreachable note", async () =>
    (await note()) === "Could not reach the Brolt servers. Check your internet connection and try again.");
  await shootDashboard("signin-en");
  await toLang("ar");
  assert.equal(await noRawKeys(), true);
  assert.equal(await note(), "تعذّر الوصول إلى خوادم Brolt. تحقّق من اتصالك بالإنترنت ثم حاول مرة أخرى.");
  await shootDashboard("signin-ar");
  // The dialog keeps the keyboard, Escape closes it, and the focus is back
  // on the button that opened it.
  await tabsStayIn(dashboard, "auth-modal", 30);
  await press(dashboard, "Escape", "Escape", 27);
  await until("sign-in dialog closed by Escape", () => dashboard.eval(`!document.querySelector('[data-testid="auth-modal"]')`));
  assert.equal(await dashboard.eval(`document.activeElement?.getAttribute("data-testid")`), "sign-in-button");
  await toLang("en");

  // A session as the backend client stores it, shared by both windows.
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString("base64url");
  const now = Math.floor(Date.now() / 1000);
  const userId = "3b9f2c1e-5a47-4d0b-9c61-2f8e7a1d4c55";
  const user = { id: userId, aud: "authenticated", role: "authenticated", email: "salma@example.com",
    app_metadata: { provider: "email" }, user_metadata: {}, created_at: new Date().toISOString() };
  const accessToken = `${b64({ alg: "HS256", typ: "JWT" })}.${b64({ sub: userId, exp: now + 3600, role: "authenticated" })}.c2ln`;
  const session = { access_token: accessToken, refresh_token: "xvfb-refresh", token_type: "bearer",
    expires_in: 3600, expires_at: now + 3600, user };
  const key = `sb-${backendHost.split(".")[0]}-auth-token`;
  await dashboard.eval(`localStorage.setItem(${JSON.stringify(key)}, ${JSON.stringify(JSON.stringify(session))}), true`);
  // The dashboard starts again on it; the widget hears of the sign-out later
  // through the client's own channel.
  await dashboard.eval(`location.reload(), true`);
  await until("page reloaded", () =>
    dashboard.eval(`document.readyState === "complete" && !!window.__BROLT__ && !!document.getElementById("root").firstChild`));
  await until("account button", () => dashboard.eval(`!!document.querySelector('[data-testid="account-button"]')`));
  await until("the program knows the user", () => JSON.parse(readFileSync(join(dirs.share, "brolt", "auth.json"), "utf8")).user_id === userId);
  await click('[data-testid="account-button"]');
  await until("account menu", () => dashboard.eval(`!!document.querySelector('[data-testid="account-menu"]')`));
  assert.equal(await noRawKeys(), true);
  await shootDashboard("account-en");
  await toLang("ar");
  await shootDashboard("account-ar");
  await toLang("en");

  await dashboard.eval(`[...document.querySelectorAll(".account-menu-item")].at(-1).click(), true`);
  await until("signed out", () => dashboard.eval(`!!document.querySelector('[data-testid="sign-in-button"]')`));
  await until("the program forgot the user", () => !("user_id" in JSON.parse(readFileSync(join(dirs.share, "brolt", "auth.json"), "utf8"))));
}

// The quota tab's calculator and delayer with no plan (no deficit, no pause
// claimed), then with a plan the service pauses updates for mid-cycle (the
// pause's days over the cycle), each in both languages. The delayer is
// switched off at the end, which lifts the pause again.
async function quotaWithAndWithoutPlan(dashboard, { inLanguage, click, scrollTo, shootDashboard }) {
  const has = (testId) => dashboard.eval(`!!document.querySelector('[data-testid="${testId}"]')`);
  const stage = () => dashboard.eval(`document.querySelector('[data-testid="delayer-stage"]')?.dataset.stage ?? null`);
  const shots = async (name, selector) => {
    for (const lang of ["en", "ar"]) {
      await inLanguage(lang);
      await scrollTo(selector);
      await shootDashboard(`${name}-${lang}`);
    }
    await inLanguage("en");
  };
  await click('[data-tab="quota"]');
  await until("quota tab without a plan", async () => (await stage()) === "no_plan");
  assert.equal(await dashboard.eval(`document.querySelector('[data-testid="quota-topup-hint"]').dataset.verdict`), "no_plan");
  assert.equal(await has("quota-deficit"), false);
  assert.equal(await has("pause-timeline"), false);
  await shots("dashboard-quota-lower-no-plan", ".quota-calc");

  // A 140 GB plan renewing about two weeks from now, through the set-up.
  await click('[data-testid="quota-configure"]');
  await until("quota set-up open", () => has("quota-setup"));
  await dashboard.eval(`[...document.querySelectorAll('[data-testid="quota-setup"] [role="tab"]')][1].click(), true`);
  await until("manual plan", () => dashboard.eval(`!!document.querySelector('input[name="resetDay"]')`));
  await click(".quota-tier");
  const resetDay = ((new Date().getDate() + 14) % 28) + 1;
  await dashboard.eval(`(() => { const i = document.querySelector('input[name="resetDay"]'); i.focus(); i.select(); return true; })()`);
  await dashboard.send("Input.insertText", { text: String(resetDay) });
  await click('[data-testid="save-plan"]');
  await until("quota set-up closed", async () => !(await has("quota-setup")));
  // The service's run pauses feature updates in the middle of the cycle.
  const closed = "http://127.0.0.1:9";
  execFileSync(serviceBin, ["decision"], {
    env: {
      PATH: process.env.PATH,
      BROLT_DATA_DIR: dirs.data,
      BROLT_BACKEND_URL: closed,
      BROLT_EOL_URL: `${closed}/api/windows.json`,
      ASAN_OPTIONS: "detect_leaks=0",
    },
    stdio: "ignore",
  });
  await until("the pause held", async () => (await stage()) === "holding_updates");
  assert.equal(await has("pause-timeline"), true);
  assert.equal(await has("quota-remaining"), true);
  await shots("dashboard-quota-plan", '[data-testid="tab-quota"]');
  await shots("dashboard-quota-lower-plan", ".quota-calc");

  await click('.quota-delayer [role="switch"]');
  await until("delayer off", async () => (await stage()) === "delayer_disabled");
  assert.equal(await has("pause-timeline"), false);
}

// The program on an Arabic system, where the page engine writes a number
// field's value and its own refusals in Arabic-Indic digits: the quota
// set-up's reset day keeps Latin ones and refuses in the page's words; from
// the keyboard the set-up keeps Tab and closes on Escape.
async function arabicSystem(env, debugPort) {
  const arabic = spawn(desktopBin, [], {
    env: { ...env, LANG: "ar_EG.UTF-8", LANGUAGE: "ar", QTWEBENGINE_CHROMIUM_FLAGS: "--lang=ar" },
    stdio: "ignore",
  });
  const ended = new Promise((r) => arabic.on("exit", r));
  const sessions = [];
  try {
    const pages = await until("pages on the Arabic system", async () => {
      const list = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`, { signal: AbortSignal.timeout(3000) })).json();
      const ours = list.filter((p) => p.type === "page" && p.url.startsWith("brolt-app://localhost/"));
      return ours.length === 2 ? ours : null;
    });
    const byLabel = {};
    for (const p of pages) {
      const s = await connect(p.webSocketDebuggerUrl);
      sessions.push(s);
      await until("page loaded", () => s.eval(`document.readyState === "complete" && !!window.__BROLT__ && window.__BROLT__.label !== null`));
      byLabel[await s.eval("window.__BROLT__.label")] = s;
    }
    const { main, dashboard } = byLabel;
    // The engine speaks the system's language: its own refusal has Arabic-Indic digits.
    assert.match(await dashboard.eval(`(() => { const i = document.createElement("input"); i.type = "number"; i.max = "31"; i.value = "32"; return i.validationMessage; })()`), /[\u0660-\u0669]/);
    assert.equal(await main.eval(`window.__BROLT__.invoke("open_dashboard", {tab: "quota"})`), null);
    await until("quota tab", () => dashboard.eval(`!!document.querySelector('[data-tab="quota"]')`));
    await dashboard.eval(`window.dispatchEvent(new CustomEvent("brolt-lang-change", {detail: "ar"})), true`);
    await until("page in Arabic", () => dashboard.eval(`document.documentElement.lang === "ar"`));
    const setupOpen = () => dashboard.eval(`!!document.querySelector('[data-testid="quota-setup"]')`);
    if (!(await until("quota set-up at start", setupOpen, 50).catch(() => false))) {
      await dashboard.eval(`document.querySelector('[data-tab="quota"]').click(), true`);
      await until("configure button", () => dashboard.eval(`!!document.querySelector('[data-testid="quota-configure"]')`));
      await dashboard.eval(`document.querySelector('[data-testid="quota-configure"]').click(), true`);
      await until("quota set-up open", setupOpen);
    }
    await tabsStayIn(dashboard, "quota-setup", 40);
    await dashboard.eval(`[...document.querySelectorAll('[data-testid="quota-setup"] [role="tab"]')][1].click(), true`);
    await until("manual plan", () => dashboard.eval(`document.querySelector('input[name="resetDay"]')?.value === "1"`));
    // A quota from the tiers, so that the reset day is the field refused.
    await dashboard.eval(`document.querySelector('.quota-tier').click(), true`);
    await dashboard.eval(`(() => { const i = document.querySelector('input[name="resetDay"]'); i.focus(); i.select(); return true; })()`);
    await dashboard.send("Input.insertText", { text: "32" });
    await dashboard.eval(`document.querySelector('[data-testid="save-plan"]').click(), true`);
    assert.equal(await dashboard.eval(`document.querySelector('input[name="resetDay"]').validationMessage`),
      "يجب أن تكون القيمة أقل من أو تساوي 31.");
    await sleep(700);
    const shot = await dashboard.send("Page.captureScreenshot", { format: "png" }, 60000);
    writeFileSync(join(shotDir, "dialog-quota-setup-arabic-system-ar.png"), Buffer.from(shot.data, "base64"));
    await press(dashboard, "Escape", "Escape", 27);
    await until("quota set-up closed by Escape", async () => !(await setupOpen()));
  } finally {
    for (const s of sessions) s.close();
    arabic.kill("SIGKILL");
    await ended;
  }
}

// Relative XDG folders are ignored by the program and the page engine alike:
// once the pages are up, the folder it started in is still empty, and the
// user's files are under HOME. Its temporary folder is one of its own, so the
// folders it falls back on there (the single-instance socket's among them)
// meet no other run's, and the build it runs from stays in sight wherever it is.
async function relativeXdgFolders(env, debugPort) {
  const base = mkdtempSync(join(tmpdir(), "brolt-xdg-"));
  const work = join(base, "work");
  const home = join(base, "home");
  const tmp = join(base, "tmp");
  for (const d of [work, home, tmp, join(base, "data")]) mkdirSync(d, { mode: 0o700 });
  const child = spawn(desktopBin, [], {
    cwd: work,
    env: {
      ...env,
      HOME: home,
      TMPDIR: tmp,
      BROLT_DATA_DIR: join(base, "data"),
      XDG_DATA_HOME: "reldata",
      XDG_CONFIG_HOME: "relconfig",
      XDG_CACHE_HOME: "relcache",
      XDG_STATE_HOME: "relstate",
      XDG_RUNTIME_DIR: "relrun",
      XDG_DATA_DIRS: "reldirs:/usr/share",
      XDG_CONFIG_DIRS: "relxdg:/etc/xdg",
    },
    stdio: "ignore",
  });
  const ended = new Promise((r) => child.on("exit", r));
  try {
    const pages = await until("pages with relative XDG folders", async () => {
      const list = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`, { signal: AbortSignal.timeout(3000) })).json();
      const ours = list.filter((p) => p.type === "page" && p.url.startsWith("brolt-app://localhost/"));
      return ours.length === 2 ? ours : null;
    });
    for (const p of pages) {
      const s = await connect(p.webSocketDebuggerUrl);
      await until("page loaded", () => s.eval(`document.readyState === "complete" && window.__BROLT__.label !== null`));
      s.close();
    }
    assert.deepEqual(readdirSync(work), []);
    assert.ok(existsSync(join(home, ".local", "share", "brolt", "webview")));
    assert.ok(existsSync(join(tmp, `brolt-${process.getuid()}`, "desktop.sock")));
  } finally {
    child.kill("SIGKILL");
    await ended;
    rmSync(base, { recursive: true, force: true });
  }
}

// The docked icon: a small window of the program inside the tray host.
function trayIconPoint() {
  try {
    const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
    for (const line of tree.split("\n")) {
      const m = line.match(/\("desktop" "[^"]*"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
      if (!m) continue;
      const [w, h, x, y] = m.slice(1).map(Number);
      if (w > 1 && w <= 64 && h > 1 && h <= 64 && x >= 0 && y >= 0) return [x + Math.floor(w / 2), y + Math.floor(h / 2)];
    }
  } catch {}
  return null;
}
