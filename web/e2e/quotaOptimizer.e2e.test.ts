// The quota set-up and tab, and the optimizer tab, over the real program:
// a plan saved in the dialog is the one the program reads back and the tab
// shows; a preset applied and reverted goes through the real bodies, with
// the network helper's stand-in in place of the system; without a helper
// that can act, nothing is measured and no restore point is offered.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe } from "vitest";
import en from "../src/i18n/en.json";
import { it } from "./flow";

const CLOSED = "http://127.0.0.1:9";
// The live probes go nowhere: the tab must not claim a gain.
const NO_PROBES = {
  BROLT_REGION_PING_URL: `${CLOSED}/ping?region={region}`,
  BROLT_DOH_RESOLVER_URL: `${CLOSED}/dns-query`,
};

describe("quota and optimizer tabs", () => {
  it("saves a manual plan that the program reads back and the quota tab shows", async ({ openBench, expect }) => {
    const bench = await openBench({ plan: false, env: NO_PROBES });
    const { dashboard } = bench;
    await bench.showDashboard("quota");
    // No plan yet: the frame asks for one at start.
    const dialog = dashboard.locator('[data-testid="quota-setup"]');
    await dialog.waitFor({ timeout: 30_000 });
    await dialog.getByRole("tab", { name: en.quotaSetup.tabManualPlan }).click();
    await dialog.getByRole("button", { name: "250", exact: true }).click();
    await dialog.getByPlaceholder("Day of month (e.g. 1, 15)").fill("15");
    await dialog.getByPlaceholder("0 (leave blank to start at 0 GB)").fill("12.5");
    await dialog.locator('[data-testid="save-plan"]').click();
    await expect.poll(() => dialog.count()).toBe(0);

    expect(bench.callsOf("save_quota_plan", "dashboard").map((c) => [c.args, c.answer.ok])).toEqual([
      [{ isUnlimited: false, quotaGb: 250, resetDay: 15, startingUsedGb: 12.5 }, true],
    ]);
    const config = (await dashboard.evaluate(() => window.__BROLT__!.invoke("get_brolt_config"))) as Record<
      string,
      unknown
    >;
    expect(config).toMatchObject({
      quota_gb: 250,
      reset_day: 15,
      quota_setup_completed: true,
      broadband_mode: "capped",
    });
    // The tab follows the program's quota status after the dialog's refresh.
    await expect.poll(() => dashboard.locator('[data-testid="quota-remaining"]').textContent()).toBe("237.5 GB");
    expect(await dashboard.locator(".quota-hero").textContent()).toContain("237.5 GB remaining of 250 GB (5.0% used)");
  });

  it("applies a preset and reverts it through the program's bodies", async ({ openBench, expect }) => {
    const bench = await openBench({ env: NO_PROBES });
    const { dashboard } = bench;
    await bench.showDashboard("optimizer");
    await expect.poll(() => dashboard.locator('[data-testid="opt-status"]').textContent()).toMatch(/●/);
    const before = bench.netopsCalls().length;

    await dashboard.locator('[data-testid="opt-auto"]').click();
    await expect
      .poll(() => dashboard.locator('[data-testid="opt-headline"]').textContent(), { timeout: 30_000 })
      .toBe("Applied; could not verify with live probes");
    const applied = bench.callsOf("apply_optimizer_preset", "dashboard");
    expect(applied.map((c) => c.args)).toEqual([{ preset: "auto", isUnlimited: false }]);
    expect(applied[0].answer.ok).toBe(true);
    const actions = (applied[0].answer.value as { applied_actions: string[] }).applied_actions;
    expect(await dashboard.locator('[data-testid="opt-actions"] li').allTextContents()).toEqual(actions);
    // One helper run carried the whole batch; the restore point was taken first.
    const runs = bench.netopsCalls().slice(before);
    expect(runs).toHaveLength(1);
    expect(runs[0]).toMatch(/^--keep-going congestion cubic autotuning normal /);
    expect(existsSync(join(bench.dataDir, "optimizer_snapshot.json"))).toBe(true);

    // Accepted, the run makes way for the restore point's revert.
    await expect.poll(() => dashboard.locator('[data-testid="opt-restore"]').count()).toBe(1);
    await dashboard.getByRole("button", { name: "Done & Accept" }).click();
    await dashboard.locator('[data-testid="opt-revert"]').click();
    await expect
      .poll(() => dashboard.locator('[data-testid="opt-message"]').textContent())
      .toMatch(/^Original settings restored successfully \(\d+ items reverted\)!$/);
    expect(bench.netopsCalls().slice(before)).toHaveLength(2);
    expect(existsSync(join(bench.dataDir, "optimizer_snapshot.json"))).toBe(false);
    await expect.poll(() => dashboard.locator('[data-testid="opt-restore"]').count()).toBe(0);
  });
});

describe("the optimizer when nothing can be changed", () => {
  it("says so before measuring anything, and a run that changed nothing leaves nothing to restore", async ({
    openBench,
    onTestFinished,
    expect,
  }) => {
    const dir = mkdtempSync(join(tmpdir(), "brolt-no-helper-"));
    onTestFinished(() => rmSync(dir, { recursive: true, force: true }));
    // Not there yet: the test puts one in place later.
    const bench = await openBench({ env: { ...NO_PROBES, BROLT_NETOPS_HELPER: join(dir, "helper") } });
    const { dashboard } = bench;
    await bench.showDashboard("optimizer");
    await expect.poll(() => dashboard.locator('[data-testid="opt-status"]').textContent()).toMatch(/●/);
    const message = () => dashboard.locator('[data-testid="opt-message"]').textContent();
    const missing = `Failed to run PowerShell: ${join(dir, "helper")} is not installed`;

    await dashboard.locator('[data-testid="opt-auto"]').click();
    await expect
      .poll(message)
      .toBe(`Brolt cannot change network settings on this computer, so nothing was measured or changed: ${missing}`);
    expect(bench.callsOf("check_network_helper", "dashboard").map((c) => c.answer)).toEqual([
      { ok: false, error: missing },
    ]);
    await dashboard.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "ar" })));
    await dashboard.locator('[data-testid="opt-repair"]').click();
    await expect.poll(() => bench.callsOf("check_network_helper", "dashboard").length).toBe(2);
    await expect
      .poll(message)
      .toBe(
        "لا يستطيع \u2068Brolt\u2069 تغيير إعدادات الشبكة على هذا الجهاز، لذلك لم يُقَس أو يُغيَّر شيء: " +
          `\u2068${missing}\u2069`,
      );
    await bench.screenshot(dashboard, "optimizer-no-helper-ar");
    // Nothing was measured, applied or saved.
    for (const command of ["probe_endpoint_latency", "probe_dns_latency", "apply_optimizer_preset"])
      expect(bench.callsOf(command), command).toEqual([]);
    expect(existsSync(join(bench.dataDir, "optimizer_snapshot.json"))).toBe(false);

    // A helper that turns every change down: the run fails and takes back
    // the restore point it took, so no revert is offered.
    const ops = "congestion|autotuning|rss|ecn|eee|dns|dns-reset|mtu|flush-dns|winsock-reset|ip-reset|metered";
    writeFileSync(
      join(dir, "helper"),
      `#!/bin/sh\ni=0\nfor a in "$@"; do case "$a" in ${ops}) echo "op $i failed refused"; i=$((i + 1));; esac; done\n` +
        "echo 'no change took effect' >&2\nexit 1\n",
      { mode: 0o755 },
    );
    await dashboard.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "en" })));
    await dashboard.locator('[data-testid="opt-auto"]').click();
    await expect.poll(message, { timeout: 60_000 }).toBe("PowerShell command failed: no change took effect");
    expect(bench.callsOf("apply_optimizer_preset", "dashboard").map((c) => c.answer.ok)).toEqual([false]);
    expect(existsSync(join(bench.dataDir, "optimizer_snapshot.json"))).toBe(false);
    expect((await bench.harness.call("dashboard", "get_optimizer_restore_info", {})).value).toBeNull();
    await expect.poll(() => bench.callsOf("get_optimizer_restore_info", "dashboard").length).toBeGreaterThan(1);
    expect(await dashboard.locator('[data-testid="opt-restore"]').count()).toBe(0);
    await dashboard.getByTitle("Inspect System Settings Changed").first().click();
    const inspector = dashboard.getByTestId("optimizer-inspector");
    await expect.poll(() => inspector.textContent()).toContain("Default System State");
    expect(await inspector.textContent()).not.toContain("Backup Snapshot Saved");
  });
});
