// The widget over a real usage.db: the program's latency and usage answers,
// its shortcuts into the dashboard and its close-to-tray.
import { it } from "./flow";
import { writeUsageDb } from "./usageDb";

it("shows the program's ping and traffic, opens the dashboard's tabs and hides to the tray", async ({
  openBench,
  expect,
}) => {
  const now = Math.floor(Date.now() / 1000);
  const bench = await openBench({
    seed: (dataDir) =>
      writeUsageDb(dataDir, {
        usage: [{ process: "chrome.exe", sent: 512 * 1024, received: 3 * 1024 * 1024, at: now }],
        pings: [38, 41, 0, 47, 44].map((ping, i) => ({ ping, jitter: 6, at: now - (5 - i) * 300 })),
        speeds: [{ download: 87.4, upload: 18.2, ping: 24, jitter: 3, at: now - 3600 }],
      }),
  });
  const { main, dashboard } = bench;
  const text = (id: string) => main.locator(`[data-testid="${id}"]`).textContent();

  // The first answers take long on a loaded machine.
  await expect.poll(() => text("cv-ping"), { timeout: 60_000 }).toBe("44±6ms");
  // the unanswered sample stays out of the line
  await expect.poll(() => main.locator('[data-testid="cv-sparkline"] circle').count()).toBe(4);
  await expect.poll(() => text("cv-pingfoot")).toBe("Min: 38ms · Avg: 43ms · Max: 47msStable");
  await expect.poll(() => main.getByText("87.4 Mbps").count()).toBe(1);
  await expect.poll(() => main.getByText("3.5 MB").count()).toBe(1);
  const latency = bench.callsOf("get_latency_history", "main").at(-1);
  expect((latency?.answer.value as unknown[]).length).toBe(5);

  await main.getByRole("button", { name: /App usage/ }).click();
  await expect.poll(() => dashboard.locator('[data-testid="tab-usage"]').count(), { timeout: 60_000 }).toBe(1);
  expect(bench.callsOf("open_dashboard_window", "main").map((c) => c.args)).toEqual([{ tab: "usage" }]);

  await main.getByTitle("Close to tray").click();
  await expect.poll(() => bench.harness.ops).toContainEqual(expect.objectContaining({ op: "hide", window: "main" }));
  await expect.poll(() => main.locator('[data-testid="suspended"]').count()).toBe(1);
}, 180_000);
