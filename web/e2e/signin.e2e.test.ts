// Sign-in across both windows, over the real program and the backend
// stand-in: the password form, the account menu, and an e-mail link that
// comes back through a later launch of the program.
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import type { Page } from "playwright-core";
import { chooseLang, type Bench } from "./bench";
import { it, type Flow } from "./flow";

// A bench of the test's own with the dashboard shown.
async function openDashboard(openBench: Flow["openBench"]) {
  const bench = await openBench();
  await bench.showDashboard();
  await bench.dashboard.locator('[data-testid="dashboard"]').waitFor();
  return bench;
}

// The program's per-user sign-in file.
const authFile = (bench: Bench) => {
  const path = join(dirname(bench.dataDir), "share", "brolt", "auth.json");
  return existsSync(path) ? JSON.parse(readFileSync(path, "utf8")) : {};
};
const note = (page: Page) => page.locator('[data-testid="auth-note"]').textContent();

async function openPasswordForm(page: Page) {
  await page.click('[data-testid="sign-in-button"]');
  await page.click('[data-auth-tab="password"]');
}

it("the sign-in dialog opens clean each time, from the keyboard, in both languages", async ({ openBench, expect }) => {
  const bench = await openDashboard(openBench);
  const { dashboard } = bench;
  const signIn = dashboard.getByTestId("sign-in-button");
  const modal = dashboard.getByTestId("auth-modal");
  const email = modal.locator('input[type="email"]');
  const setLang = (lang: "en" | "ar") => chooseLang(dashboard, lang, expect);
  for (const lang of ["en", "ar"] as const) {
    await setLang(lang);
    await signIn.focus();
    await dashboard.keyboard.press("Enter");
    await modal.locator(".auth-provider").first().click();
    await expect
      .poll(() => note(dashboard))
      .toBe("Opening your browser to sign in. You'll be brought right back here.");
    await dashboard.click('[data-auth-tab="password"]');
    await email.fill("first@example.test");
    await dashboard.keyboard.press("Escape");
    await expect.poll(() => modal.count()).toBe(0);

    // Open again: the first tab, no note, and typing starts an empty box.
    await signIn.focus();
    await dashboard.keyboard.press("Enter");
    await modal.waitFor();
    await bench.screenshot(dashboard, `dialog-sign-in-reopened-${lang}`);
    expect(await dashboard.getByTestId("auth-note").count()).toBe(0);
    expect(await modal.locator('[role="tab"][aria-selected="true"]').getAttribute("data-auth-tab")).toBe("oauth");
    await dashboard.click('[data-auth-tab="password"]');
    await email.focus();
    await dashboard.keyboard.type("second@example.test");
    expect(await email.inputValue()).toBe("second@example.test");
    await dashboard.keyboard.press("Escape");
    await expect.poll(() => modal.count()).toBe(0);
  }
  // The provider's address went to the system browser, nothing more.
  expect(bench.harness.ops.filter((o) => o.op === "open_url")).toHaveLength(2);
});

it("signs in with the right password after a wrong one, and the program learns the user and a sealed token", async ({
  openBench,
  expect,
}) => {
  const bench = await openDashboard(openBench);
  const user = bench.backend.addUser({ email: "mona@example.test", password: "Right-pass-9" });
  const { dashboard, main } = bench;
  await openPasswordForm(dashboard);
  await dashboard.fill('input[type="email"]', "mona@example.test");
  await dashboard.fill('input[type="password"]', "wrong-pass");
  await dashboard.click('button[type="submit"]');
  await expect.poll(() => note(dashboard)).toBe("Invalid login credentials");
  expect(authFile(bench).user_id).toBeUndefined();

  await dashboard.fill('input[type="password"]', "Right-pass-9");
  await dashboard.click('button[type="submit"]');
  await expect.poll(() => dashboard.locator('[data-testid="auth-modal"]').count()).toBe(0);
  await expect.poll(() => dashboard.locator('[data-testid="account-button"]').textContent()).toBe("Mmona");
  await expect.poll(() => authFile(bench).user_id).toBe(user.id);
  await expect
    .poll(() => bench.backend.requestsTo("/rest/v1/rpc/issue_device_trust_token", "POST").length)
    .toBeGreaterThan(0);
  // The token crossed only through its command, and is stored sealed.
  await expect.poll(() => typeof authFile(bench).trust_token).toBe("string");
  const saved = () =>
    bench
      .callsOf("save_trust_token")
      .map((c) => (c.args as { token: string | null }).token)
      .filter(Boolean);
  await expect.poll(() => saved().length).toBeGreaterThan(0);
  expect(JSON.stringify(authFile(bench))).not.toContain(saved()[0]!);
  // The widget shares the session and tells the program too.
  await expect
    .poll(() => bench.callsOf("set_user_id", "main").some((c) => (c.args as { userId: unknown }).userId === user.id))
    .toBe(true);
  await expect.poll(() => main.locator('[data-testid="sign-in-button"]').count()).toBe(0);

  // Signing out from the account menu: both windows, and the program forgets.
  await dashboard.click('[data-testid="account-button"]');
  await expect
    .poll(() => dashboard.locator('[data-testid="account-menu"]').textContent())
    .toContain("mona@example.test");
  await dashboard.click('[data-testid="account-menu"] >> text=' + "Sign out");
  await expect.poll(() => dashboard.locator('[data-testid="sign-in-button"]').count()).toBe(1);
  await expect.poll(() => authFile(bench)).toEqual({});
  await expect
    .poll(() => main.evaluate(() => Object.keys(localStorage).some((k) => k.endsWith("-auth-token"))))
    .toBe(false);
});

it("an e-mail link opened later comes back through the program and signs both windows in", async ({
  openBench,
  expect,
}) => {
  const bench = await openDashboard(openBench);
  const { dashboard, main } = bench;
  await dashboard.click('[data-testid="sign-in-button"]');
  await dashboard.click('[data-auth-tab="link"]');
  await dashboard.fill('input[type="email"]', "karim@example.test");
  await dashboard.click('button[type="submit"]');
  await expect.poll(() => note(dashboard)).toBe("Sign-in link sent! Check your email to sign in.");

  const link = `brolt://auth-callback?code=${bench.backend.authCode({ email: "karim@example.test" })}`;
  const before = bench.harness.events.length;
  bench.harness.secondLaunch([link, "brolt://unknown-place"]);
  await expect.poll(() => bench.harness.events.slice(before).map((e) => e.event)).toContain("deep-link://new-url");
  expect(bench.harness.events.slice(before).find((e) => e.event === "deep-link://new-url")?.payload).toEqual([
    link,
    "brolt://unknown-place",
  ]);
  await expect.poll(() => dashboard.locator('[data-testid="account-button"]').textContent()).toBe("Kkarim");
  await expect.poll(() => dashboard.locator('[data-testid="auth-modal"]').count()).toBe(0);
  await expect.poll(() => authFile(bench).user_id).toBeTruthy();
  // One window redeemed the code; the other's attempt was refused by the backend.
  const exchanges = bench.backend.requestsTo("/auth/v1/token", "POST").filter((r) => r.query.grant_type === "pkce");
  expect(exchanges.length).toBeGreaterThanOrEqual(1);
  await expect.poll(() => main.evaluate(() => window.__lastReceivedDeepLinks)).toEqual([link, "brolt://unknown-place"]);
});
