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
  stop: () => void;
}

// testing/servers' download server: deterministic bytes, a rate per connection.
async function startFileServer(size: number, rate: number): Promise<FileServer> {
  const buildDir = process.env.BROLT_BUILD_DIR ?? fileURLToPath(new URL("../../build-test", import.meta.url));
  const child: ChildProcessWithoutNullStreams = spawn(
    resolve(buildDir, "testing/servers/brolt-test-download"),
    ["--size", String(size), "--rate", String(rate)],
    { stdio: ["pipe", "pipe", "pipe"] },
  );
  const seen: Record<string, string> = {};
  await new Promise<void>((done, fail) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const [key, value] = line.split(" ");
      seen[key] = value;
      if (seen.PORT && seen.SHA256) done();
    });
    child.on("exit", (code) => fail(new Error(`download server ended (${code})`)));
  });
  return {
    url: (path) => `http://127.0.0.1:${seen.PORT}${path}`,
    sha256: seen.SHA256,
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
  // 6 MiB at 512 KiB/s a connection: long enough to watch it run.
  const server = await startFileServer(6 << 20, 512 << 10);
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

  await dashboard.getByRole("textbox").fill(server.url("/ubuntu.iso"));
  await dashboard.getByRole("combobox").selectOption("4");
  await dashboard.getByTestId("start-download").click();
  const card = dashboard.getByTestId("task-card");
  await expect.poll(() => card.getAttribute("data-status")).toBe("downloading");
  // Read together: on a busy machine the download can end between two reads.
  await expect
    .poll(
      () =>
        dashboard.evaluate(() => {
          const status = document.querySelector('[data-testid="task-card"]')?.getAttribute("data-status");
          const workers = document.querySelector('[data-testid="segments"]')?.textContent ?? "";
          if (status !== "downloading" || !workers.includes("Active Segment Workers (4)")) return status;
          return document.querySelector<HTMLButtonElement>('[data-testid="start-download"]')?.disabled;
        }),
      { timeout: 10_000 },
    )
    .toBe(true);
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
  const answer = await handOff(stats.listener_port, { url: server.url("/handed.zip"), connections: 2 });
  expect(answer).toEqual({
    status: 200,
    json: { status: "ready", content_length: 6 << 20, filename: "handed.zip", connections: 2 },
  });
  await expect.poll(() => dashboard.getByTestId("task-name").textContent()).toBe("handed.zip");
  await expect.poll(() => card.getAttribute("data-status"), { timeout: 60_000 }).toBe("completed");
  expect(sha256(join(folder, "handed.zip"))).toBe(server.sha256);
  await expect.poll(() => dashboard.getByTestId("history-row").count(), { timeout: 20_000 }).toBe(2);
  expect(await dashboard.getByTestId("history-row").first().textContent()).toContain("handed.zip");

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
