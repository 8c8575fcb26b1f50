// The desktop's memory, process by process: the real program on a virtual
// display, first with the widget only, then with the dashboard shown on a
// tab, each figure the proportional set size (PSS) from
// /proc/<pid>/smaps_rollup of the program and every process under it (the
// page engine's zygotes, renderers, GPU and utility processes).
//
// usage: node bench/desktop_memory.mjs <desktop> [brolt-service] [tab] [settle seconds]
// Starts its own Xvfb. BROLT_MEMORY_DETAIL=1 adds each process's largest
// mappings; BROLT_MEMORY_SCREENSHOT=<file.png> saves the display at the end. A Release build is the one to measure: a sanitized
// build's figures mean nothing. With the service program, the data folder
// starts with a few days of traffic so the views show data.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { connect, freePort, sleep, until as waitUntil } from "../tests/desktop/shell/devtools.mjs";

const [desktopBin, serviceBin, tab = "overview", settleText = "8"] = process.argv.slice(2);
if (!desktopBin) {
  console.error("usage: node bench/desktop_memory.mjs <desktop> [brolt-service] [tab] [settle seconds]");
  process.exit(2);
}
const settleMs = Number(settleText) * 1000;
// A cold start on a slow machine may take long: up to 90 s for each wait.
const until = (what, fn) => waitUntil(what, fn, 900);

const root = mkdtempSync(join(tmpdir(), "brolt-memory-"));
const dirs = Object.fromEntries(["data", "config", "share", "runtime"].map((d) => [d, join(root, d)]));
Object.values(dirs).forEach((d) => mkdirSync(d, { recursive: true, mode: 0o700 }));
if (serviceBin) {
  execFileSync(serviceBin, ["prune-retention"], {
    env: { PATH: process.env.PATH, BROLT_DATA_DIR: dirs.data, ASAN_OPTIONS: "detect_leaks=0" },
    stdio: "ignore",
  });
  const now = Math.floor(Date.now() / 1000);
  const MIB = 1024 * 1024;
  const rows = [];
  for (let day = 0; day < 7; day++)
    for (const [p, s, r] of [
      ["firefox", 9, 412],
      ["discord", 6, 38],
      ["steam", 1, 900],
      ["teams", 40, 180],
    ])
      rows.push(
        `INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('${p}', ${s * MIB}, ${r * MIB}, ${now - day * 86400});`,
      );
  execFileSync("sqlite3", [join(dirs.data, "usage.db")], { input: ["BEGIN;", ...rows, "COMMIT;"].join("\n") });
}
// A plan is set up and the testing agreement on record, so the dashboard shows its views.
writeFileSync(
  join(dirs.data, "config.json"),
  JSON.stringify({
    beta_consent_acknowledged_at: "2026-01-01T00:00:00.000Z",
    quota_bytes: 150 * 1024 ** 3,
    reset_day: 1,
    quota_setup_completed: true,
  }),
);

// A display of our own.
const display = 90 + Math.floor(Math.random() * 400);
const xvfb = spawn("Xvfb", [`:${display}`, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], { stdio: "ignore" });
await until("Xvfb", () => existsSync(`/tmp/.X11-unix/X${display}`));
// The program needs a tray to start.
const tray = spawn(
  "trayer",
  [
    "--edge",
    "top",
    "--align",
    "left",
    "--widthtype",
    "pixel",
    "--width",
    "64",
    "--heighttype",
    "pixel",
    "--height",
    "32",
  ],
  { env: { ...process.env, DISPLAY: `:${display}` }, stdio: "ignore" },
);
await sleep(1000);

const debugPort = await freePort();
const env = {
  ...process.env,
  DISPLAY: `:${display}`,
  QT_QPA_PLATFORM: "xcb",
  BROLT_DATA_DIR: dirs.data,
  XDG_CONFIG_HOME: dirs.config,
  XDG_DATA_HOME: dirs.share,
  XDG_RUNTIME_DIR: dirs.runtime,
  // The pages are driven through DevTools; its server lives in the program's
  // own process and costs it a little.
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
  DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/brolt-bench-bus",
  BROLT_BACKEND_URL: "https://memory-bench.supabase.co",
  BROLT_BACKEND_ANON_KEY: "memory-bench-anon-key",
  BROLT_NETOPS_HELPER: "/bin/true",
  ASAN_OPTIONS: "detect_leaks=0",
};
const desktop = spawn(desktopBin, [], { env, stdio: ["ignore", "ignore", "pipe"] });
let stderr = "";
desktop.stderr.on("data", (d) => (stderr += d));

function children() {
  const byParent = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(name));
    } catch {}
  }
  const out = [];
  const walk = (pid) => {
    out.push(pid);
    for (const c of byParent.get(pid) ?? []) walk(c);
  };
  walk(desktop.pid);
  return out;
}

function kind(pid) {
  // The page engine rewrites its processes' command lines as one string.
  const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split(/[\0 ]/);
  if (pid === desktop.pid) return "browser (desktop)";
  const type = args.find((a) => a.startsWith("--type="))?.slice(7) ?? "other";
  const sub = args.find((a) => a.startsWith("--utility-sub-type="))?.slice(19);
  return sub ? `${type} (${sub.replace(/\.mojom\./, ".")})` : type;
}

function rollup(pid) {
  const fields = {};
  for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").split("\n")) {
    const m = line.match(/^(\w+):\s+(\d+) kB/);
    if (m) fields[m[1]] = Number(m[2]);
  }
  return fields;
}

// The largest mappings of a process by PSS, files by name and anonymous
// memory by its kind, when BROLT_MEMORY_DETAIL is set.
function topMappings(pid, count = 6) {
  const byName = new Map();
  let name = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (head) {
      name = head[1] || "[anon]";
      if (name.startsWith("/memfd:") || name.startsWith("/dev/shm")) name = "[shared memory]";
      continue;
    }
    const m = line.match(/^Pss:\s+(\d+) kB/);
    if (m) byName.set(name, (byName.get(name) ?? 0) + Number(m[1]));
  }
  return [...byName.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, count)
    .map(([n, kb]) => `${(kb / 1024).toFixed(1)} ${n.split("/").pop()}`)
    .join(", ");
}

// Processes outside the program that map the page engine's library: while
// they run, the library's pages count partly to them.
function sharingProcesses() {
  const ours = new Set(children());
  let count = 0;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || ours.has(Number(name))) continue;
    try {
      if (readFileSync(`/proc/${name}/maps`, "utf8").includes("libQt6WebEngineCore")) count++;
    } catch {}
  }
  return count;
}

const mib = (kb) => (kb / 1024).toFixed(1).padStart(7);
function report(title) {
  console.log(`\n${title}`);
  console.log(
    `${"process".padEnd(44)} ${"pid".padStart(7)} ${"PSS".padStart(7)} ${"anon".padStart(7)} ${"file".padStart(7)} ${"shmem".padStart(7)} ${"RSS".padStart(7)}  (MiB)`,
  );
  let total = 0;
  for (const pid of children()) {
    let r, k;
    try {
      r = rollup(pid);
      k = kind(pid);
    } catch {
      continue;
    }
    total += r.Pss;
    console.log(
      `${k.padEnd(44)} ${String(pid).padStart(7)} ${mib(r.Pss)} ${mib(r.Pss_Anon ?? 0)} ${mib(r.Pss_File ?? 0)} ${mib(r.Pss_Shmem ?? 0)} ${mib(r.Rss)}`,
    );
    if (process.env.BROLT_MEMORY_DETAIL) console.log(`    ${topMappings(pid)}`);
  }
  console.log(`${"total".padEnd(44)} ${"".padStart(7)} ${mib(total)}`);
  return total;
}

let status = 0;
try {
  const pages = await until("both pages listed", async () => {
    const list = await (
      await fetch(`http://127.0.0.1:${debugPort}/json/list`, { signal: AbortSignal.timeout(3000) })
    ).json();
    const ours = list.filter((p) => p.type === "page" && p.url.startsWith("brolt-app://localhost/"));
    return ours.length === 2 ? ours : null;
  });
  const sessions = await Promise.all(pages.map((p) => connect(p.webSocketDebuggerUrl)));
  for (const s of sessions)
    await until("page loaded", () =>
      s.eval(`document.readyState === "complete" && !!window.__BROLT__ && window.__BROLT__.label !== null`),
    );
  const byLabel = {};
  for (const s of sessions) byLabel[await s.eval("window.__BROLT__.label")] = s;
  const { main, dashboard } = byLabel;
  await until("widget rendered", () => main.eval(`!!document.querySelector(".compact-head")`));
  await sleep(settleMs);
  report("widget shown, dashboard hidden");

  await main.eval(`window.__BROLT__.invoke("open_dashboard", {tab: ${JSON.stringify(tab)}})`);
  await until("dashboard visible", () => dashboard.eval(`window.__BROLT__.getCurrentWindow().isVisible()`));
  await until(`${tab} tab rendered`, () => dashboard.eval(`!!document.querySelector('[data-testid="tab-${tab}"]')`));
  await sleep(settleMs);
  const total = report(`dashboard shown on the ${tab} tab`);
  // What the display shows, to see that the pages are drawn (needs xwd and netpbm).
  if (process.env.BROLT_MEMORY_SCREENSHOT)
    execFileSync("sh", [
      "-c",
      `xwd -root -silent -display :${display} | xwdtopnm 2>/dev/null | pnmtopng > "$0"`,
      process.env.BROLT_MEMORY_SCREENSHOT,
    ]);
  console.log(`\ndesktop PSS with the dashboard shown: ${(total / 1024).toFixed(1)} MiB (aim: under 220 MiB)`);
  const webgl = await dashboard.eval(`!!document.createElement("canvas").getContext("webgl")`);
  console.log(`WebGL in the pages (the vector map needs it): ${webgl ? "yes" : "no"}`);
  const others = sharingProcesses();
  if (others)
    console.log(`note: ${others} other processes map the page engine's library; its pages' PSS is shared with them`);
  for (const s of sessions) s.close();
} catch (e) {
  console.error(`desktop_memory: ${e.message}\n${stderr.slice(-4000)}`);
  status = 1;
} finally {
  desktop.kill("SIGTERM");
  await Promise.race([new Promise((r) => desktop.on("exit", r)), sleep(5000)]);
  desktop.kill("SIGKILL");
  tray.kill();
  xvfb.kill();
  rmSync(root, { recursive: true, force: true });
}
process.exit(status);
