// The bench itself: the program's page API in both pages reaches the real
// bodies, events and window operations go where the program sends them, and
// the two pages share what the program's two windows share.
import { describe } from "vitest";
import { it } from "./flow";

describe("the page test bench", () => {
  it("answers both pages from the program's bodies, in the program's forms", async ({ openBench, expect }) => {
    const bench = await openBench();
    const { main, dashboard } = bench;
    expect(await main.evaluate(() => window.__BROLT__!.label)).toBe("main");
    expect(await dashboard.evaluate(() => window.__BROLT__!.label)).toBe("dashboard");
    expect(await main.evaluate(() => window.__BROLT__!.invoke("get_app_version"))).toBe("1.0.0");
    // The download store is set up, as at the program's start.
    expect(await dashboard.evaluate(() => window.__BROLT__!.invoke("get_downloader_history"))).toEqual([]);
    // Failures reject with the plain text.
    expect(
      await main.evaluate(() => window.__BROLT__!.invoke("get_latency_history", { limit: -1 }).catch((e) => e)),
    ).toMatch(/^invalid args `limit` for command `get_latency_history`: /);
    expect(await main.evaluate(() => window.__BROLT__!.invoke("No_such").catch((e) => e))).toBe(
      "Command No_such not found",
    );
    expect(bench.callsOf("get_app_version", "main").at(-1)?.answer).toEqual({ ok: true, value: "1.0.0" });
    // The pages reach the backend stand-in through the program's settings.
    const settings = await main.evaluate(
      () => (window as unknown as { __BROLT_SETTINGS__: { backendUrl: string } }).__BROLT_SETTINGS__,
    );
    expect(settings.backendUrl).toBe(bench.backend.url);
  });

  it("sends events to both pages and keeps each window's state", async ({ openBench, expect }) => {
    const bench = await openBench();
    const { main, dashboard } = bench;
    for (const page of [main, dashboard]) {
      await page.evaluate(() => {
        const seen: unknown[] = ((window as any).__seen = []);
        return window.__BROLT__!.listen("set-active-tab", (e) => seen.push(e.payload)).then(() => true);
      });
    }
    expect(await dashboard.evaluate(() => window.__BROLT__!.getCurrentWindow().isVisible())).toBe(false);
    await bench.showDashboard("quota");
    for (const page of [main, dashboard]) {
      await expect.poll(() => page.evaluate(() => (window as any).__seen)).toEqual(["quota"]);
    }
    expect(await dashboard.evaluate(() => window.__BROLT__!.getCurrentWindow().isVisible())).toBe(true);
    await dashboard.evaluate(() => window.__BROLT__!.getCurrentWindow().minimize());
    expect(bench.harness.ops).toContainEqual({ op: "minimize", window: "dashboard" });
  });

  it("shares local storage and broadcast channels between the two pages", async ({ openBench, expect }) => {
    const bench = await openBench();
    const { main, dashboard } = bench;
    await dashboard.evaluate(() => {
      (window as any).__heard = null;
      new BroadcastChannel("bench-check").onmessage = (e) => ((window as any).__heard = e.data);
    });
    await main.evaluate(() => {
      localStorage.setItem("brolt-bench", "1");
      new BroadcastChannel("bench-check").postMessage("hi");
    });
    // Storage reaches another page's process a moment later.
    await expect.poll(() => dashboard.evaluate(() => localStorage.getItem("brolt-bench"))).toBe("1");
    await expect.poll(() => dashboard.evaluate(() => (window as any).__heard)).toBe("hi");
  });
});
