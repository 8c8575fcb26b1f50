// The downloads tab over the real downloader: a download from a loopback
// file server started in the tab, and one handed over by the browser
// extension through the program's hand-off listener.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { it } from "./flow";

interface FileServer {
  url: (path: string) => string;
  sha256: string;
  // Each body stops after `bytes` until release(): a download started while
  // held keeps running for as long as the test looks at it.
  hold: (bytes: number) => Promise<void>;
  release: () => Promise<void>;
  stop: () => void;
}

// testing/servers' download server: deterministic bytes, steered by lines on
// its stdin, each answered on its stdout once in effect.
async function startFileServer(size: number): Promise<FileServer> {
  const buildDir = process.env.BROLT_BUILD_DIR ?? fileURLToPath(new URL("../../build-test", import.meta.url));
  const child: ChildProcessWithoutNullStreams = spawn(
    resolve(buildDir, "testing/servers/brolt-test-download"),
    ["--size", String(size)],
    { stdio: ["pipe", "pipe", "pipe"] },
  );
  const seen: Record<string, string> = {};
  const answers: { line: string; done: () => void; fail: (e: Error) => void }[] = [];
  await new Promise<void>((started, fail) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const [key, value] = line.split(" ");
      seen[key] = value;
      const waiting = answers.findIndex((a) => a.line === line);
      if (waiting >= 0) answers.splice(waiting, 1)[0].done();
      if (seen.PORT && seen.SHA256) started();
    });
    child.on("exit", (code) => {
      const ended = new Error(`download server ended (${code})`);
      fail(ended);
      for (const a of answers.splice(0)) a.fail(ended);
    });
  });
  const command = (line: string, answer: string) =>
    new Promise<void>((done, fail) => {
      answers.push({ line: answer, done, fail });
      child.stdin.write(line + "\n");
    });
  return {
    url: (path) => `http://127.0.0.1:${seen.PORT}${path}`,
    sha256: seen.SHA256,
    hold: (bytes) => command(`hold ${bytes}`, `HOLD ${bytes}`),
    release: () => command("release", "RELEASE"),
    stop: () => child.stdin.end(),
  };
}

// What the extension sends: a POST from its own origin to the listener.
function handOff(port: number, body: object): Promise<{ status: number; json: Record<string, unknown> }> {
  const text = JSON.stringify(body);
  return new Promise((done, fail) => {
    const req = request(
      {
        host: "127.0.0.1",
        port,
        method: "POST",
        path: "/handoff",
        headers: {
          Origin: "chrome-extension://oaehkbmflcgpjjdimnpifldhcgkeaoil",
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(text),
        },
      },
      (res) => {
        let data = "";
        res.on("data", (d) => (data += d));
        res.on("end", () => done({ status: res.statusCode ?? 0, json: JSON.parse(data) }));
      },
    );
    req.on("error", fail);
    req.end(text);
  });
}

const sha256 = (path: string) => createHash("sha256").update(readFileSync(path)).digest("hex");

it("a download started in the tab shows its connections and ends in the history; a hand-off from the extension follows", async ({
  openBench,
  onTestFinished,
  expect,
}) => {
  const server = await startFileServer(6 << 20);
  onTestFinished(() => server.stop());
  const folder = mkdtempSync(join(tmpdir(), "brolt-downloads-"));
  onTestFinished(() => rmSync(folder, { recursive: true, force: true }));
  const bench = await openBench({ args: ["--loopback-downloads"] });
  const { dashboard } = bench;
  const errors: string[] = [];
  dashboard.on("pageerror", (e) => errors.push(String(e)));
  await bench.showDashboard("downloads");
  await expect.poll(() => dashboard.locator('[data-testid="tab-downloads"]').count(), { timeout: 60_000 }).toBe(1);

  // The folder comes from the program's folder dialog.
  bench.harness.pickFolder(folder);
  await dashboard.getByTestId("change-folder").click();
  await expect.poll(() => dashboard.getByTestId("folder-path").textContent()).toBe(folder);

  // Held at 256 KiB a connection, the download runs until the tab has been
  // seen following it, however busy the machine.
  await server.hold(256 << 10);
  await dashboard.getByRole("textbox").fill(server.url("/ubuntu.iso"));
  await dashboard.getByRole("combobox").selectOption("4");
  await dashboard.getByTestId("start-download").click();
  const card = dashboard.getByTestId("task-card");
  await expect.poll(() => card.getAttribute("data-status")).toBe("downloading");
  await expect.poll(() => dashboard.getByTestId("segments").textContent()).toContain("Active Segment Workers (4)");
  await expect.poll(() => dashboard.getByTestId("start-download").isDisabled()).toBe(true);
  // Four connections at the hold: 1 MiB of 6.
  await expect.poll(() => dashboard.getByTestId("task-percent").textContent()).toBe("16.7%");
  await server.release();
  await expect.poll(() => card.getAttribute("data-status"), { timeout: 60_000 }).toBe("completed");
  expect(bench.callsOf("start_segmented_download", "dashboard").map((c) => c.args)).toEqual([
    { url: server.url("/ubuntu.iso"), filename: null, connections: 4 },
  ]);
  expect(sha256(join(folder, "ubuntu.iso"))).toBe(server.sha256);
  expect(bench.harness.events.some((e) => e.event === "downloader-progress")).toBe(true);
  await expect.poll(() => dashboard.getByTestId("history-row").count()).toBe(1);
  const row = dashboard.getByTestId("history-row").first();
  await expect.poll(() => row.textContent()).toContain("ISO Disk Image");
  expect(await row.textContent()).toContain("4x");
  await expect.poll(() => dashboard.getByTestId("stat-total").textContent()).toBe("6 MB");

  // The extension hands a download over; the tab follows it to the end.
  const stats = (await bench.harness.call("dashboard", "get_downloader_stats", {})).value as { listener_port: number };
  await dashboard.getByTestId("dismiss-card").click();
  await expect.poll(() => card.count()).toBe(0);
  await server.hold(256 << 10);
  const answer = await handOff(stats.listener_port, { url: server.url("/handed.zip"), connections: 2 });
  expect(answer).toEqual({
    status: 200,
    json: { status: "ready", content_length: 6 << 20, filename: "handed.zip", connections: 2 },
  });
  await expect.poll(() => dashboard.getByTestId("task-name").textContent()).toBe("handed.zip");
  await expect.poll(() => card.getAttribute("data-status")).toBe("downloading");
  await expect.poll(() => dashboard.getByTestId("segments").textContent()).toContain("Active Segment Workers (2)");
  await server.release();
  await expect.poll(() => card.getAttribute("data-status"), { timeout: 60_000 }).toBe("completed");
  expect(sha256(join(folder, "handed.zip"))).toBe(server.sha256);
  await expect.poll(() => dashboard.getByTestId("history-row").count(), { timeout: 20_000 }).toBe(2);
  // Newest first by the second it ended in: two ending in one second come in either order.
  const rows = await dashboard.getByTestId("history-row").allTextContents();
  expect(rows.filter((r) => r.includes("handed.zip"))).toHaveLength(1);

  // The frame's dialog: the extension has just called, the listener answers.
  await dashboard.getByTestId("open-auto-download").click();
  const dialog = dashboard.getByTestId("auto-download-modal");
  await expect.poll(() => dialog.getByTestId("bridge-state").getAttribute("data-state")).toBe("active");
  await dialog.getByTestId("check-listener").click();
  await expect
    .poll(() => dialog.getByTestId("health-result").textContent())
    .toContain(`Local bridge is healthy on port ${stats.listener_port}! (Active: 0 downloads)`);
  expect(await dialog.textContent()).toContain(`127.0.0.1:${stats.listener_port}/handoff`);
  expect(errors).toEqual([]);
}, 240_000);
