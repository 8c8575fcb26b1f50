// The shield tab over the real shield commands, against the stand-in add-on
// and loopback probe targets behind a test CA.
import { existsSync, readFileSync } from "node:fs";
import { createServer as createHttpsServer } from "node:https";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { fitProblems } from "./fit";
import { it, type Flow } from "./flow";
import { addonEnv, freePort, startAddon, type Context } from "./shieldAddon";

const text = (page: Page, selector: string) => page.locator(selector).first().textContent();

// A loopback HTTPS target answering with `status`, under the add-on's certificate.
async function tlsTarget(root: string, status: number, { onTestFinished }: Context): Promise<string> {
  const server = createHttpsServer(
    { cert: readFileSync(join(root, "cert.pem")), key: readFileSync(join(root, "key.pem")) },
    (_req, res) => {
      res.writeHead(status, { "Content-Type": "text/plain" });
      res.end("target");
    },
  );
  onTestFinished(() => new Promise<void>((r) => server.close(() => r())));
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return `127.0.0.1:${(server.address() as { port: number }).port}`;
}

// The program over the stand-in add-on, probing these four hosts.
function openWithAddon(openBench: Flow["openBench"], root: string, addonUrl: string, probeHosts: string[]) {
  return openBench({ env: { ...addonEnv(root, addonUrl), BROLT_SHIELD_PROBE_HOSTS: probeHosts.join(",") } });
}

it("runs the shield from its tab: off, a profile chosen while off, on, start at logon, watchdog and the probe", async ({
  openBench,
  onTestFinished,
  expect,
}) => {
  const { root, addonUrl } = await startAddon({ onTestFinished });
  const ok = await tlsTarget(root, 200, { onTestFinished });
  const unavailable = await tlsTarget(root, 503, { onTestFinished });
  const closed = [`127.0.0.1:${await freePort()}`, `127.0.0.1:${await freePort()}`];
  const bench = await openWithAddon(openBench, root, addonUrl, [ok, unavailable, ...closed]);
  const { dashboard } = bench;
  await bench.showDashboard("shield");
  const state = () => text(dashboard, '[data-testid="shield-state"]');
  await expect.poll(state).toBe("SHIELD IS ON · NORMAL PING");
  await expect
    .poll(() => text(dashboard, '[data-testid="shield-active-profile"]'))
    .toBe("Turkcell Superonline (Alt 4: Mode -5 + DNS 5353)");

  // A running shield with a known ISP is reported to the backend once.
  await expect.poll(() => bench.backend.requestsTo("/rest/v1/rpc/submit_dpi_telemetry").length).toBe(1);
  expect(bench.backend.requestsTo("/rest/v1/rpc/submit_dpi_telemetry")[0].body.p_telemetry).toMatchObject({
    isp: "Telecom Egypt",
    country: "EG",
    technique: "tr-superonline",
    status: "bypassed",
    source: "desktop_app",
  });

  await dashboard.getByTestId("shield-toggle").click();
  await expect.poll(state).toBe("SHIELD IS OFF · READY");
  // The 4-second poll may show the stopped add-on before the command's own answer.
  await expect.poll(() => bench.callsOf("stop_shield_addon").map((c) => c.answer.ok)).toEqual([true]);

  // Chosen while off: nothing is sent until the next start, which uses it.
  await dashboard.getByText("Customize").click();
  await dashboard.locator('[data-profile="eg-we"]').click();
  expect(bench.callsOf("switch_shield_profile")).toHaveLength(0);
  await dashboard.getByTestId("shield-toggle").click();
  await expect.poll(() => bench.callsOf("start_shield_addon").map((c) => c.args)).toEqual([{ profileId: "eg-we" }]);
  await expect.poll(state).toBe("SHIELD IS ON · NORMAL PING");
  await expect.poll(() => text(dashboard, '[data-testid="shield-active-profile"]')).toBe("Telecom Egypt / WE (Egypt)");
  expect((await (await fetch(`${addonUrl}/status`)).json()).active_profile).toBe("eg-we");

  // Start at logon: the add-on registers its logon task, which the program then finds.
  const unit = join(root, "config", "systemd", "user", "BroltDpiShield.service");
  // The switch shows the wanted state at once; the program's answers follow.
  const answers = () => bench.callsOf("set_shield_autostart").map((c) => c.answer.value);
  await dashboard.getByTestId("shield-autostart").click();
  await expect.poll(answers).toEqual([true]);
  await expect.poll(() => text(dashboard, '[data-testid="shield-autostart-tile"]')).toBe("On");
  // The add-on's own task, or on a loaded machine, past the add-on's 800 ms,
  // the one the program registers for the add-on's installed file.
  expect(readFileSync(unit, "utf8")).toMatch(
    /^ExecStart=".*\/(brolt-test-shield-addon|addon-source\/brolt-shield)" "--daemon" "--profile" "eg-we"$/m,
  );
  await dashboard.getByTestId("shield-autostart").click();
  await expect.poll(answers).toEqual([true, false]);
  await expect.poll(() => text(dashboard, '[data-testid="shield-autostart-tile"]')).toBe("Off");
  expect(existsSync(unit)).toBe(false);

  await dashboard.getByTestId("shield-watchdog").click();
  await expect.poll(() => text(dashboard, '[data-testid="shield-watchdog"]')).toBe("Enable Watchdog");
  expect((await (await fetch(`${addonUrl}/status`)).json()).watchdog_enabled).toBe(false);

  // Two targets answer (one with 503), two refuse the connection. A loaded
  // machine can keep a live target past the probe's time limit: check again.
  const probes = () => bench.callsOf("test_shield_probe", "dashboard");
  const reached = () => (probes().at(-1)?.answer.value as { reachable: boolean }[]).map((p) => p.reachable);
  for (let attempt = 1; ; attempt++) {
    await dashboard.getByText("Check Status").click();
    await expect.poll(() => probes().length).toBe(attempt);
    if (reached().join() === "true,true,false,false" || attempt === 5) break;
  }
  expect(reached()).toEqual([true, true, false, false]);
  const rows = () => dashboard.locator('[data-testid="shield-services"] li').allTextContents();
  await expect.poll(async () => (await rows()).filter((r) => r.endsWith("Blocked")).length).toBe(2);
  const shown = await rows();
  expect(shown[0]).toMatch(new RegExp(`^Roblox Web${ok}\\d+ ms$`));
  expect(shown[1]).toMatch(new RegExp(`^Avatars & Icons${unavailable}\\d+ ms$`));
  expect(shown.slice(2)).toEqual([`Roblox CDN${closed[0]}Blocked`, `Discord & Voice${closed[1]}Blocked`]);
  expect(await dashboard.getByTestId("shield-blocked").count()).toBe(0);
});

it("says so when no profile gets through, and leaves the add-on on the profile it had", async ({
  openBench,
  onTestFinished,
  expect,
}) => {
  // The add-on runs the user's own profile; it recommends the Egyptian ones.
  const { root, addonUrl } = await startAddon({ onTestFinished });
  // No target answers: every profile the search tries reaches nothing.
  const closed = await Promise.all([0, 1, 2, 3].map(async () => `127.0.0.1:${await freePort()}`));
  const bench = await openWithAddon(openBench, root, addonUrl, closed);
  const { dashboard } = bench;
  await bench.showDashboard("shield");
  const profile = () => text(dashboard, '[data-testid="shield-active-profile"]');
  await expect.poll(profile).toBe("Turkcell Superonline (Alt 4: Mode -5 + DNS 5353)");

  await dashboard.getByTitle(/Automatically tests available profiles/).click();
  const card = dashboard.getByTestId("shield-autotune-result");
  await card.waitFor({ timeout: 60_000 });
  const tuned = bench.callsOf("autotune_shield_addon", "dashboard");
  expect(tuned.map((c) => c.answer.ok)).toEqual([true]);
  const scores = (tuned[0].answer.value as { candidate_scores: { profile_id: string; reachable_count: number }[] })
    .candidate_scores;
  expect(scores.map((c) => `${c.profile_id} ${c.reachable_count}`)).toEqual(["eg-we 0", "universal 0", "tr-general 0"]);
  expect(await card.getAttribute("data-outcome")).toBe("none");
  expect(await card.textContent()).toContain("Connection Check Complete · No Profile Got Through");
  expect(await card.textContent()).not.toMatch(/Best Profile|Best Match|locked in/);
  expect(await card.textContent()).toContain("0/4 Unblocked · Timeout");
  // The add-on is where it was, and the tab says so.
  const status = await (await fetch(`${addonUrl}/status`)).json();
  expect([status.running, status.active_profile]).toEqual([true, "tr-superonline"]);
  await expect.poll(profile).toBe("Turkcell Superonline (Alt 4: Mode -5 + DNS 5353)");
  await card.scrollIntoViewIfNeeded();
  expect(await fitProblems(dashboard, { root: ".shield-tune-result" })).toEqual([]);
  await bench.screenshot(dashboard, "shield-autotune-none-en");

  await dashboard.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "ar" })));
  await expect.poll(() => card.textContent()).toContain("اكتمل فحص الاتصال · لم ينجح أي ملف");
  expect(await dashboard.getByTestId("shield-autotune-note").textContent()).toBe(
    "لم يصل أي من الملفات المختبرة إلى أي خدمة، لذلك ترك \u2068Brolt\u2069 ملفك النشط كما كان.",
  );
  expect(await dashboard.getByTestId("shield-autotune-kept").textContent()).toBe(
    "الملف النشط: Turkcell Superonline (Alt 4: Mode -5 + DNS 5353)",
  );
  await card.scrollIntoViewIfNeeded();
  await expect.poll(() => fitProblems(dashboard, { root: ".shield-tune-result" })).toEqual([]);
  await bench.screenshot(dashboard, "shield-autotune-none-ar");
}, 180_000);
