// The household tab in the dashboard over the real program and the backend
// stand-in: a signed-in user creates a household from this computer,
// invites, and leaves.
import { it } from "./flow";

it("creates a household with this computer, invites with a code drawn here, and leaves", async ({
  openBench,
  expect,
}) => {
  const bench = await openBench();
  const { dashboard, backend } = bench;
  dashboard.on("dialog", (d) => void d.accept());
  const user = backend.addUser({ email: "owner@example.com" });
  await bench.signInAs("dashboard", user.id);
  await bench.showDashboard("household");
  const tab = dashboard.locator('[data-testid="tab-household"]');
  await expect.poll(() => tab.textContent(), { timeout: 30_000 }).toContain("You're not in a household yet");
  // The picture waits for the status column's figures too.
  await expect.poll(() => dashboard.getByTestId("sc-quota").textContent()).toContain("GB left");
  await bench.screenshot(dashboard, "household-none-en");

  await tab.getByRole("button", { name: "Create Household" }).first().click();
  await dashboard.getByLabel("Household name").fill("  Villa Cairo ");
  await dashboard.locator('[data-testid="hh-create"] button[type="submit"]').click();
  await expect.poll(() => dashboard.locator('[data-testid="hh-name"]').textContent()).toBe("Villa Cairo");

  // The member row carries this computer's identity from the program.
  const identity = (await bench.harness.call("dashboard", "get_device_identity", {})).value as { device_id: string };
  expect(identity.device_id).toMatch(/\S/);
  const [household] = backend.table("households");
  expect(household).toMatchObject({ name: "Villa Cairo", owner_user_id: user.id });
  expect(backend.table("household_members")).toEqual([
    expect.objectContaining({
      household_id: household.id,
      user_id: user.id,
      device_ids: [identity.device_id],
      joined_from_ip: "198.51.100.7",
    }),
  ]);

  // Another computer of the home has uploaded its days.
  const today = new Date().toISOString().slice(0, 10);
  backend.seed("household_device_usage", [
    {
      household_id: household.id,
      user_id: "f0e1d2c3-other-user",
      device_id: "laptop-7b3c9e21aa40",
      device_name: "Study Laptop",
      date: today,
      bytes_used: 3.2e9,
    },
    {
      household_id: household.id,
      user_id: user.id,
      device_id: identity.device_id,
      device_name: "This PC",
      date: today,
      bytes_used: 1.1e9,
    },
  ]);
  await dashboard.getByRole("button", { name: "Invite Members" }).click();
  const code = dashboard.locator('[data-testid="hh-code"]');
  await expect.poll(() => code.textContent()).toMatch(/^BROLT-[0-9A-Z]{6}$/);
  expect(backend.table("household_invites").map((i) => i.code)).toEqual([await code.textContent()]);
  expect(await dashboard.locator('[data-testid="qr"]').getAttribute("src")).toMatch(/^data:image\/png;base64,/);
  await expect.poll(() => dashboard.locator('[data-testid="hh-device"]').count()).toBe(2);
  await expect.poll(() => dashboard.locator('[data-testid="hh-grand-total"]').textContent()).toBe("Total: 4 GB");
  await bench.screenshot(dashboard, "household-en");

  await dashboard.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "ar" })));
  await expect.poll(() => dashboard.evaluate(() => document.documentElement.dir)).toBe("rtl");
  await bench.screenshot(dashboard, "household-ar");

  await dashboard.locator('[data-testid="hh-leave"]').click();
  await expect.poll(() => backend.table("households").length).toBe(0);
  expect(backend.table("household_members")).toEqual([]);
  await expect.poll(() => tab.textContent()).toContain("لست عضوًا في أي منزل بعد");
  await bench.screenshot(dashboard, "household-none-ar");
});
