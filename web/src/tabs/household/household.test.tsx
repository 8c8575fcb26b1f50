import type { SupabaseClient } from "@supabase/supabase-js";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { answer, startBackendStandIn } from "../../../../testing/servers/backend_stand_in.mjs";
import { UNREACHABLE } from "../../backend/unreachable";
import { standInClient, unreachableClient, type BackendStandIn } from "../../testing/backendStandIn";
import { HouseholdTab } from "./HouseholdTab";
import {
  createHousehold,
  HouseholdSync,
  errorText,
  IP_MISMATCH_TEXT,
  joinHousehold,
  leaveHousehold,
  loadHousehold,
  makeInviteCode,
  normalizeCode,
  relativeTime,
  summarizeDevices,
  type DeviceUsageRow,
  type Household,
  type HouseholdDeps,
} from "../../household/household";
import { resetI18n } from "../../i18n";
import { bidiFindings } from "../../testing/bidiScan";
import { holdJoinCode } from "../../household/joinLink";

let backend: BackendStandIn;
const DAY = 86_400_000;

async function signedIn(email: string): Promise<{ client: SupabaseClient; id: string }> {
  const user = backend.addUser({ email, password: "pw" });
  const client = standInClient(backend);
  const { error } = await client.auth.signInWithPassword({ email, password: "pw" });
  expect(error).toBeNull();
  return { client, id: user.id };
}

function deps(
  over: Partial<HouseholdDeps> & { rollup?: Array<{ date: string; bytes_used: number }> } = {},
): HouseholdDeps {
  const commands: Record<string, () => unknown> = {
    get_device_identity: () => ({ device_id: "dev-owner-0000000000000001", device_name: "Kitchen PC" }),
    get_daily_device_usage_rollup: () => over.rollup ?? [],
  };
  return {
    invoke: vi.fn(async (cmd: string) => commands[cmd]()) as HouseholdDeps["invoke"],
    lookupGeo: async () => ({ ip: "198.51.100.7" }),
    now: () => new Date(),
    ...over,
  };
}

// The tab as the signed-in user sees it.
function showTab(who: { client: SupabaseClient; id: string }) {
  return render(
    <HouseholdTab user={{ id: who.id }} syncedRow={null} onOpenSignIn={() => {}} client={who.client} deps={deps()} />,
  );
}

// A new owner's household with an invite code that lasts a day.
async function invitingHousehold(email: string, code: string, invite: Record<string, unknown> = {}) {
  const owner = await signedIn(email);
  await createHousehold(owner.client, owner.id, "Home", deps());
  const household = backend.table("households")[0] as Household;
  backend.table("household_invites").push({
    code,
    household_id: household.id,
    created_by: owner.id,
    expires_at: new Date(Date.now() + DAY).toISOString(),
    ...invite,
  });
  return { owner, household, code };
}

beforeAll(async () => {
  backend = await startBackendStandIn();
});
afterAll(() => backend.close());
beforeEach(() => {
  for (const t of [
    "households",
    "household_members",
    "household_invites",
    "household_device_usage",
    "isp_account_status",
  ])
    backend.seed(t, []);
  backend.homeAddresses.clear();
  for (const level of ["log", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

describe("derived values", () => {
  const today = "2026-12-14";
  const row = (device: string, date: string, bytes: number, name: string | null = "PC"): DeviceUsageRow => ({
    user_id: "u1",
    device_id: device,
    device_name: name,
    date,
    bytes_used: bytes,
  });

  it("counts today's row in today and in the total, and shares by total", () => {
    const { devices, grandTotal } = summarizeDevices(
      [row("a", today, 300), row("b", today, 100, null), row("a", "2026-12-13", 600)],
      today,
    );
    expect(grandTotal).toBe(1000);
    expect(devices).toEqual([
      { deviceId: "a", name: "PC", userId: "u1", todayBytes: 300, totalBytes: 900, lastActive: today, share: 90 },
      { deviceId: "b", name: "Device", userId: "u1", todayBytes: 100, totalBytes: 100, lastActive: today, share: 10 },
    ]);
  });

  it("gives every share 0 when nothing was used", () => {
    const { devices, grandTotal } = summarizeDevices([row("a", today, 0), row("b", "2026-12-01", 0)], today);
    expect(grandTotal).toBe(0);
    expect(devices.map((d) => d.share)).toEqual([0, 0]);
  });

  it.each([
    [null, "recently"],
    [0, "just now"],
    [59, "just now"],
    [60, "1m ago"],
    [3599, "59m ago"],
    [3600, "1h ago"],
    [86399, "23h ago"],
    [86400 * 3, "3d ago"],
  ])("synced %s seconds ago reads %s", (ago, text) => {
    const now = new Date("2026-12-14T12:00:00Z");
    const iso = ago === null ? null : new Date(now.getTime() - ago * 1000).toISOString();
    expect(relativeTime(iso, now)).toBe(text);
  });

  it("takes a deep link's code in upper case, trimmed", () => {
    expect(normalizeCode("  brolt-ab12cd \n")).toBe("BROLT-AB12CD");
  });

  it("makes six-character codes from the random source, skipping biased bytes", () => {
    for (let i = 0; i < 200; i++) expect(makeInviteCode()).toMatch(/^BROLT-[0-9A-Z]{6}$/);
    // 252..255 would favour 0-3: they are thrown back, not wrapped.
    const bytes = [255, 252, 0, 35, 36, 71, 253, 251, 10, 0, 0, 0, 0, 0, 0, 0];
    expect(makeInviteCode((b) => (b.set(bytes), b))).toBe("BROLT-0Z0ZZA");
  });
});

describe("against the backend", { timeout: 60_000 }, () => {
  it("creates a household owned by this computer, with stand-ins for a missing identity and address", async () => {
    const owner = await signedIn("owner1@example.com");
    await createHousehold(owner.client, owner.id, "  Villa Cairo ", {
      ...deps(),
      invoke: async () => {
        throw "Failed to read device_id";
      },
      lookupGeo: async () => ({}),
    });
    const [household] = backend.table("households");
    expect(household).toMatchObject({ name: "Villa Cairo", owner_user_id: owner.id });
    expect(backend.table("household_members")).toEqual([
      expect.objectContaining({
        household_id: household.id,
        user_id: owner.id,
        device_ids: ["unknown_dev"],
        joined_from_ip: "127.0.0.1",
      }),
    ]);
  });

  it("removes the new household when its first member cannot be written", async () => {
    const owner = await signedIn("owner2@example.com");
    backend.queue("POST", "/rest/v1/household_members", () => answer(409, { code: "23505", message: "duplicate key" }));
    await expect(createHousehold(owner.client, owner.id, "Home", deps())).rejects.toThrow("duplicate key");
    expect(backend.table("households")).toEqual([]);
  });

  const householdWithInvite = () =>
    invitingHousehold(`o${Math.random()}@example.com`, "BROLT-Q7X2LM", {
      used_by: null,
      created_at: new Date().toISOString(),
    });

  it("joins on the home network and refuses another network with the home-network text", async () => {
    const { household, code } = await householdWithInvite();
    const member = await signedIn(`m${Math.random()}@example.com`);
    const real = backend.homeAddresses.get(household.id)!;

    backend.homeAddresses.set(household.id, "203.0.113.9");
    expect(await joinHousehold(member.client, code.toLowerCase(), deps())).toBe(IP_MISMATCH_TEXT);
    expect(backend.table("household_members")).toHaveLength(1);

    backend.homeAddresses.set(household.id, real);
    expect(await joinHousehold(member.client, ` ${code.toLowerCase()} `, deps())).toBeNull();
    const joinCall = backend.requestsTo("/rest/v1/rpc/join_household", "POST").at(-1)!;
    expect(joinCall.body).toEqual({
      p_invite_code: code,
      p_client_ip: "198.51.100.7",
      p_device_id: "dev-owner-0000000000000001",
    });
    expect(backend.table("household_members").map((m) => m.user_id)).toContain(member.id);
    expect(await joinHousehold(member.client, code, deps())).toMatch(/INVALID_INVITE/);
  });

  it("says in words that the backend is out of reach when creating or joining", async () => {
    const client = await unreachableClient(backend.anonKey);
    expect(await joinHousehold(client, "BROLT-Q7X2LM", deps())).toBe(UNREACHABLE.en);
    const failure = await createHousehold(client, "u1", "Home", deps()).catch((e: unknown) => e);
    expect(errorText(failure, "")).toBe(UNREACHABLE.en);
  });

  it("deletes only the member's row when a member leaves, and the household when the owner does", async () => {
    const { owner, household, code } = await householdWithInvite();
    const member = await signedIn(`m${Math.random()}@example.com`);
    expect(await joinHousehold(member.client, code, deps())).toBeNull();

    await leaveHousehold(member.client, household, member.id);
    expect(backend.table("household_members").map((m) => m.user_id)).toEqual([owner.id]);
    expect(backend.table("households")).toHaveLength(1);

    await leaveHousehold(owner.client, household, owner.id);
    expect(backend.table("household_members")).toEqual([]);
    expect(backend.table("households")).toEqual([]);
  });

  it("loads 30 days of usage, the owner's live invites and the newest status of any member", async () => {
    const { owner, household, code } = await householdWithInvite();
    const now = new Date();
    const day = (n: number) => new Date(now.getTime() - n * DAY).toISOString().slice(0, 10);
    backend.seed("household_device_usage", [
      { household_id: household.id, user_id: owner.id, device_id: "d1", device_name: "A", date: day(0), bytes_used: 5 },
      {
        household_id: household.id,
        user_id: owner.id,
        device_id: "d1",
        device_name: "A",
        date: day(29),
        bytes_used: 7,
      },
      {
        household_id: household.id,
        user_id: owner.id,
        device_id: "d1",
        device_name: "A",
        date: day(31),
        bytes_used: 1000,
      },
      { household_id: "other", user_id: owner.id, device_id: "d9", device_name: "Z", date: day(0), bytes_used: 9 },
    ]);
    backend.table("household_invites").push(
      { code: "BROLT-OLD000", household_id: household.id, created_by: owner.id, expires_at: day(1) + "T00:00:00Z" },
      {
        code: "BROLT-USED00",
        household_id: household.id,
        created_by: owner.id,
        used_by: "x",
        expires_at: new Date(now.getTime() + DAY).toISOString(),
      },
    );
    backend.seed("isp_account_status", [
      { user_id: owner.id, plan_name: "Older", last_verified_at: day(3) + "T00:00:00Z" },
      { user_id: owner.id, plan_name: "Newest", last_verified_at: day(1) + "T00:00:00Z" },
      { user_id: "stranger", plan_name: "Not ours", last_verified_at: day(0) + "T00:00:00Z" },
    ]);
    const view = await loadHousehold(owner.client, owner.id, null, now);
    expect(view.household?.id).toBe(household.id);
    expect(view.usage.map((r) => r.bytes_used)).toEqual([5, 7]);
    expect(view.invites.map((i) => i.code)).toEqual([code]);
    expect(view.status?.plan_name).toBe("Newest");
  });

  it("uploads at most every 10 minutes unless forced, appending this device to the member row", async () => {
    const { owner, household } = await householdWithInvite();
    backend.table("household_members")[0].device_ids = ["older-device"];
    let now = Date.now();
    const rollup = Array.from({ length: 7 }, (_, i) => ({
      date: new Date(now - i * DAY).toISOString().slice(0, 10),
      bytes_used: i * 10,
    }));
    const sync = new HouseholdSync(() => owner.client, deps({ rollup, now: () => new Date(now) }));

    expect(await sync.run(false)).toBe(true);
    expect(backend.table("household_device_usage")).toHaveLength(7);
    expect(backend.table("household_members")[0]).toMatchObject({
      device_ids: ["older-device", "dev-owner-0000000000000001"],
      last_seen_ip: "198.51.100.7",
    });
    now += 9 * 60_000;
    expect(await sync.run(false)).toBe(false);
    expect(await sync.run(true)).toBe(true);
    now += 10 * 60_000;
    expect(await sync.run(false)).toBe(true);
    // Repeats land on the same rows.
    expect(backend.table("household_device_usage")).toHaveLength(7);
    expect(backend.table("household_device_usage")[0]).toMatchObject({
      household_id: household.id,
      user_id: owner.id,
      device_name: "Kitchen PC",
    });
  });
});

describe("the tab", { timeout: 60_000 }, () => {
  afterEach(() => {
    localStorage.setItem("brolt-lang", "en");
    resetI18n();
  });

  // A member signed in away from the home network of a household with an
  // invite, shown the tab; gives the invite's code.
  async function tabOnAnotherNetwork(emailPrefix: string) {
    const { household, code } = await invitingHousehold(`to${Math.random()}@example.com`, "BROLT-TAB123");
    const member = await signedIn(`${emailPrefix}${Math.random()}@example.com`);
    backend.homeAddresses.set(household.id, "203.0.113.9");
    render(
      <HouseholdTab
        user={{ id: member.id }}
        syncedRow={null}
        onOpenSignIn={() => {}}
        client={member.client}
        deps={deps()}
        sync={new HouseholdSync(() => member.client, deps())}
      />,
    );
    return code;
  }

  it("opens the join form from a deep link and keeps it open with the home-network text", async () => {
    const code = await tabOnAnotherNetwork("t");
    await screen.findByText("Join Household", {}, { timeout: 15_000 });
    // The frame holds a link's code for the tab (it may come before the tab shows).
    act(() => holdJoinCode(code.toLowerCase()));
    const input = await screen.findByPlaceholderText("BROLT-XXXXXX", {}, { timeout: 15_000 });
    expect((input as HTMLInputElement).value).toBe(code);
    // It opens on the field it asks for.
    expect(document.activeElement).toBe(input);
    const form = within(screen.getByTestId("hh-join"));
    const submit = form.getByRole("button", { name: "Join Household" });
    expect(submit).toHaveProperty("disabled", true);
    fireEvent.click(form.getByRole("checkbox"));
    fireEvent.click(submit);
    expect(await screen.findByTestId("hh-join-error", {}, { timeout: 15_000 })).toHaveProperty(
      "textContent",
      IP_MISMATCH_TEXT,
    );
    expect(screen.getByTestId("hh-join")).toBeTruthy();
  });

  it("in Arabic, the join form and its refusal keep the English texts in their own order", async () => {
    localStorage.setItem("brolt-lang", "ar");
    resetI18n();
    const code = await tabOnAnotherNetwork("arj");
    await screen.findByTestId("tab-household", {}, { timeout: 15_000 });
    await waitFor(() => expect(screen.getAllByRole("button").length).toBeGreaterThan(1), { timeout: 15_000 });
    expect(bidiFindings(document.body)).toEqual([]);
    act(() => holdJoinCode(code));
    const form = within(await screen.findByTestId("hh-join", {}, { timeout: 15_000 }));
    fireEvent.click(form.getByRole("checkbox"));
    fireEvent.click(form.getAllByRole("button").at(-1)!);
    await screen.findByTestId("hh-join-error", {}, { timeout: 15_000 });
    expect(bidiFindings(document.body)).toEqual([]);
  });

  it("in Arabic keeps each device's date and figures in their own order, and an unknown cost unknown", async () => {
    localStorage.setItem("brolt-lang", "ar");
    resetI18n();
    const owner = await signedIn(`ar${Math.random()}@example.com`);
    await createHousehold(owner.client, owner.id, "Home", deps());
    const household = backend.table("households")[0] as Household;
    const today = new Date().toISOString().slice(0, 10);
    backend.seed("household_device_usage", [
      {
        household_id: household.id,
        user_id: owner.id,
        device_id: "dev-owner-0000000000000001",
        device_name: "Kitchen PC",
        date: today,
        bytes_used: 2048,
      },
    ]);
    backend.seed("isp_account_status", [
      { user_id: owner.id, plan_name: "Super 140", remaining_gb: 12.5, last_verified_at: new Date().toISOString() },
    ]);
    showTab(owner);
    const foot = await screen.findByTestId("hh-device-foot", {}, { timeout: 15_000 });
    // The date is its own left-to-right run, not reordered by the Arabic around it.
    expect([...foot.querySelectorAll("bdi.ltr-run")].map((b) => b.textContent)).toEqual([
      "ID: dev-owner-000000...",
      today,
    ]);
    expect(screen.getByTestId("hh-renewal-cost").textContent).toBe("—");
    expect(screen.getByText("12.5 GB").className).toBe("ltr-run");
    expect(bidiFindings(document.body)).toEqual([]);
  });

  it("shows the ids other computers wrote, and the backend's words, with their controls as codes", async () => {
    const owner = await signedIn(`ids${Math.random()}@example.com`);
    await createHousehold(owner.client, owner.id, "Home", deps());
    const household = backend.table("households")[0] as Household;
    backend.table("household_members").push({
      household_id: household.id,
      user_id: "\u202Eevil-member-0001",
      device_ids: ["den\u202Etv-000000000001"],
    });
    backend.seed("household_device_usage", [
      {
        household_id: household.id,
        user_id: "\u202Eevil-member-0001",
        device_id: "den\u202Etv-000000000001",
        device_name: "Den TV",
        date: new Date().toISOString().slice(0, 10),
        bytes_used: 2048,
      },
    ]);
    const { unmount } = showTab(owner);
    await waitFor(() => expect(screen.getAllByTestId("hh-member")).toHaveLength(2), { timeout: 15_000 });
    expect(screen.getAllByTestId("hh-member")[1].textContent).toContain("User ‹U+202E›evil-me...");
    expect(screen.getByTestId("hh-device-foot").textContent).toContain("ID: den‹U+202E›tv-000000000...");
    unmount();

    // A refusal that quotes what was typed.
    const member = await signedIn(`idj${Math.random()}@example.com`);
    backend.route("POST", "/rest/v1/rpc/join_household", () =>
      answer(400, { code: "P0001", message: "INVALID_INVITE: BROLT-\u202E1XQ9 is unknown" }),
    );
    showTab(member);
    act(() => holdJoinCode("BROLT-1XQ9"));
    const form = within(await screen.findByTestId("hh-join", {}, { timeout: 15_000 }));
    fireEvent.click(form.getByRole("checkbox"));
    fireEvent.click(form.getByRole("button", { name: "Join Household" }));
    expect((await screen.findByTestId("hh-join-error", {}, { timeout: 15_000 })).textContent).toBe(
      "INVALID_INVITE: BROLT-‹U+202E›1XQ9 is unknown",
    );
  });

  it("shows the signed-out view without a user", async () => {
    const open = vi.fn();
    render(<HouseholdTab user={null} syncedRow={null} onOpenSignIn={open} client={null} />);
    fireEvent.click(await screen.findByText("Sign In to Get Started"));
    expect(open).toHaveBeenCalled();
    await waitFor(() => expect(screen.getByTestId("tab-household")).toBeTruthy());
  });
});
