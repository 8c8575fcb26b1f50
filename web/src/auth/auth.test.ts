import type { SupabaseClient } from "@supabase/supabase-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answer } from "../../../testing/servers/backend_stand_in.mjs";
import { authSourceOf } from "../backend/auth";
import { createBackendClient, PAGE_AUTH } from "../backend/client";
import { runBackendStandIn, type BackendStandIn } from "../testing/backendStandIn";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { afterFailure, failureMessage } from "./cooldown";
import { parseDeepLink } from "./deepLinks";
import { passwordStrength } from "./passwordStrength";
import { NO_CLIENT, SignIn } from "./signIn";
import { KEYS } from "../storage/storage";

describe("deep links", () => {
  it.each([
    ["brolt://auth-callback?code=abc-123", { kind: "auth-code", code: "abc-123" }],
    ["brolt://auth-callback/?code=abc#access_token=a&refresh_token=r", { kind: "auth-code", code: "abc" }],
    [
      "brolt://auth-callback#access_token=a.b.c&refresh_token=r1&type=magiclink",
      { kind: "auth-tokens", accessToken: "a.b.c", refreshToken: "r1" },
    ],
    ["brolt://auth-callback#access_token=a.b.c", { kind: "empty" }],
    ["brolt://auth-callback", { kind: "empty" }],
    ["brolt://join-household?code=%20%20ab12%20", { kind: "join-household", code: "AB12" }],
    ["brolt://join-household?code=  ab12 ", { kind: "join-household", code: "AB12" }],
    ["brolt://join-household", { kind: "empty" }],
    // Look-alikes of the two forms are other hosts and are not taken.
    ["brolt://auth-callback.evil.example/?code=x", { kind: "unreadable" }],
    ["brolt://auth-callback@evil.example/?code=x", { kind: "unreadable" }],
    ["brolt://auth-callback/other?code=x", { kind: "unreadable" }],
    ["brolt://auth-callback:99999?code=x", { kind: "unreadable" }],
    ["brolt://join-household.evil?code=x", { kind: "unreadable" }],
    ["brolt://settings?code=x", { kind: "ignored" }],
    ["https://auth-callback?code=x", { kind: "ignored" }],
    [42, { kind: "ignored" }],
  ])("%s", (link, expected) => {
    expect(parseDeepLink(link)).toMatchObject(expected);
  });

  it("names the kind of link it could not read, and keeps its query and fragment out", () => {
    expect(parseDeepLink("brolt://auth-callback:1:2?code=secret-code#access_token=tok")).toEqual({
      kind: "unreadable",
      note: "Failed to parse deep link URL:",
      shown: "brolt://auth-callback:1:2",
      reason: expect.any(String),
    });
    expect(parseDeepLink("brolt://join-household:x?code=AB12")).toMatchObject({
      note: "Failed to parse join-household deep link URL:",
      shown: "brolt://join-household:x",
    });
    expect(parseDeepLink("brolt://auth-callback@evil.example#refresh_token=r")).toMatchObject({
      shown: "brolt://auth-callback@evil.example",
    });
  });
});

describe("password strength", () => {
  it.each([
    ["", 0, "None"],
    ["abc", 1, "auth.weak"],
    ["abcdefgh", 1, "auth.weak"],
    ["Abcdefgh", 2, "auth.fair"],
    ["Abcdefg1", 3, "auth.good"],
    ["Abcdef1!", 4, "auth.strong"],
    ["ab1!", 2, "auth.fair"],
    ["كلمةسرطويلة", 2, "auth.fair"],
  ])("%j scores %i", (password, score, label) => {
    expect(passwordStrength(password)).toEqual({ score, label });
  });
});

describe("failure lock", () => {
  const run = (forms: Array<"link" | "password">) =>
    forms.reduce((o, form) => afterFailure(o.failures, form), { failures: 0, cooldown: false });

  it("locks after four link failures or five counted on the password form, one counter for both", () => {
    expect(run(["link", "link", "link"]).cooldown).toBe(false);
    expect(run(["link", "link", "link", "link"]).cooldown).toBe(true);
    expect(run(["password", "password", "password", "password"]).cooldown).toBe(false);
    expect(run(["link", "password", "password", "password", "password"]).cooldown).toBe(true);
  });

  it("says why: the lock, else the error's message, else the form's fallback", () => {
    const locked = { failures: 5, cooldown: true };
    const open = { failures: 1, cooldown: false };
    expect(failureMessage(locked, "password", new Error("x"))).toBe(
      "Too many failed login attempts. Temporarily locked for 30 seconds.",
    );
    expect(failureMessage({ failures: 4, cooldown: true }, "link", null)).toBe(
      "Too many requests. Cooldown active for 30s.",
    );
    expect(failureMessage(open, "password", { message: "Invalid login credentials" })).toBe(
      "Invalid login credentials",
    );
    expect(failureMessage(open, "password", {})).toBe("Authentication failed");
    expect(failureMessage(open, "link", undefined)).toBe("Failed to send magic link");
  });
});

describe("sign-in state over the backend", () => {
  let backend: BackendStandIn;
  let bridge: FakeBridge;
  let savedTokens: Array<string | null>;
  const stops: Array<() => void> = [];
  const warnings = () =>
    (console.warn as unknown as { mock: { calls: unknown[][] } }).mock.calls.map((c) => c.map(String).join(" "));

  // One window: its own client over the shared storage, started as the frame starts it.
  function window_(): { signIn: SignIn; client: SupabaseClient } {
    const client = createBackendClient(
      { backendUrl: backend.url, anonKey: backend.anonKey },
      { auth: { ...PAGE_AUTH, autoRefreshToken: false } },
    )!;
    const signIn = new SignIn(client);
    stops.push(signIn.start());
    return { signIn, client };
  }

  const settled = (signIn: SignIn) => vi.waitFor(() => expect(signIn.snapshot().loading).toBe(false));

  runBackendStandIn((started) => (backend = started));
  beforeEach(() => {
    savedTokens = [];
    bridge = installFakeBridge({
      commands: {
        set_user_id: () => null,
        get_device_hardware_id_cmd: () => "a1b2c3d4e5f6",
        save_trust_token: (args) => {
          savedTokens.push(args.token as string | null);
          return null;
        },
      },
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "info").mockImplementation(() => {});
  });
  afterEach(() => {
    stops.splice(0).forEach((stop) => stop());
    bridge.remove();
    vi.restoreAllMocks();
  });

  it("a start without a session clears the program's user and token", async () => {
    const { signIn } = window_();
    await settled(signIn);
    expect(signIn.snapshot().user).toBeNull();
    await vi.waitFor(() => expect(savedTokens).toEqual([null]));
    expect(bridge.callsOf("set_user_id")).toEqual([{ userId: null }]);
    expect(bridge.callsOf("get_device_hardware_id_cmd")).toEqual([]);
  });

  it("a password sign-in gives the program the user and a trust token for this computer, never logged", async () => {
    const user = backend.addUser({ email: "salma@example.test", password: "Secret-123" });
    const { signIn } = window_();
    await settled(signIn);
    savedTokens.length = 0;

    await signIn.signInWithPassword("salma@example.test", "Secret-123");
    expect(signIn.snapshot().user?.id).toBe(user.id);
    await vi.waitFor(() => expect(savedTokens).toHaveLength(1));
    const [rpc] = backend.requestsTo("/rest/v1/rpc/issue_device_trust_token", "POST");
    expect(rpc.body).toEqual({ p_device_hw_id: "a1b2c3d4e5f6" });
    expect(rpc.userId).toBe(user.id);
    expect(savedTokens[0]).toMatch(/^trust-/);
    expect(bridge.callsOf("set_user_id")).toContainEqual({ userId: user.id });
    const logged = [
      ...warnings(),
      ...(console.info as unknown as { mock: { calls: unknown[][] } }).mock.calls.flat().map(String),
    ];
    expect(logged).toContain("[Auth] Device trust token active / refreshed (redacted)");
    expect(logged.join("\n")).not.toContain(savedTokens[0]!);

    await expect(signIn.signInWithPassword("salma@example.test", "wrong")).rejects.toThrow("Invalid login credentials");
  });

  it("a failed token issue leaves the program's token alone and says why", async () => {
    backend.addUser({ email: "omar@example.test", password: "pw" });
    backend.rpc("issue_device_trust_token", () => answer(400, { code: "P0001", message: "device limit reached" }));
    const { signIn } = window_();
    await settled(signIn);
    savedTokens.length = 0;
    await signIn.signInWithPassword("omar@example.test", "pw");
    await vi.waitFor(() =>
      expect(warnings()).toContain("[Auth] Unable to issue device trust token: device limit reached"),
    );
    expect(savedTokens).toEqual([]);
    backend.rpc("issue_device_trust_token", () => `trust-${crypto.randomUUID()}`);
  });

  it("the other window follows a sign-in and a sign-out through the shared session", async () => {
    backend.addUser({ email: "amr@example.test", password: "pw" });
    const other = window_();
    const mine = window_();
    await settled(mine.signIn);
    await settled(other.signIn);
    const seen: Array<string | null> = [];
    authSourceOf(other.signIn).subscribe((u) => seen.push(u ? String(u.email) : null));

    await mine.signIn.signInWithPassword("amr@example.test", "pw");
    await vi.waitFor(() => expect(other.signIn.snapshot().user?.email).toBe("amr@example.test"));
    // A window opened later reads the session from the shared storage.
    const later = window_();
    await vi.waitFor(() => expect(later.signIn.snapshot().user?.email).toBe("amr@example.test"));

    await mine.signIn.signOut();
    await vi.waitFor(() => expect(other.signIn.snapshot().user).toBeNull());
    expect(seen).toEqual(["amr@example.test", null]);
  });

  it("an e-mail link comes back as a code: signs in once, and the same link again only writes a note", async () => {
    const { signIn } = window_();
    await settled(signIn);
    await signIn.signInWithOtp("nour@example.test");
    const [otp] = backend.requestsTo("/auth/v1/otp", "POST");
    expect(otp.query.redirect_to).toBe("brolt://auth-callback");
    expect(otp.body.code_challenge).toBeTruthy();

    const link = `brolt://auth-callback?code=${backend.authCode({ email: "nour@example.test" })}`;
    savedTokens.length = 0;
    bridge.fire("deep-link://new-url", [link]);
    await vi.waitFor(() => expect(signIn.snapshot().user?.email).toBe("nour@example.test"));
    await vi.waitFor(() => expect(savedTokens).toHaveLength(1));
    expect(localStorage.getItem(KEYS.signInPending)).toBeNull();
    expect(window.__lastReceivedDeepLinks).toEqual([link]);

    await window.__handleDeepLink!(link);
    expect(warnings().some((w) => w.startsWith("Deep-link code exchange error:"))).toBe(true);
    expect(signIn.snapshot().user?.email).toBe("nour@example.test");
  });

  it("takes tokens in a link's fragment only while a sign-in of this app is pending", async () => {
    const user = backend.addUser({ email: "hana@example.test" });
    const { access_token, refresh_token } = backend.sessionFor(user.id);
    const link = `brolt://auth-callback#access_token=${access_token}&refresh_token=${refresh_token}`;
    const { signIn } = window_();
    await settled(signIn);

    await signIn.handleDeepLink([link]);
    expect(signIn.snapshot().user).toBeNull();
    expect(warnings()).toContain("[Auth] Ignored a sign-in link that this app did not ask for");

    await signIn.signInWithOtp("hana@example.test");
    await signIn.handleDeepLink(link);
    expect(signIn.snapshot().user?.id).toBe(user.id);
  });

  it("logs an unreadable link without the code or tokens it carries", async () => {
    const { signIn } = window_();
    await settled(signIn);
    await signIn.handleDeepLink(["brolt://auth-callback:1:2/?code=code-secret#refresh_token=token-secret"]);
    const line = warnings().find((w) => w.startsWith("Failed to parse deep link URL:"));
    expect(line).toMatch(/^Failed to parse deep link URL: brolt:\/\/auth-callback:1:2\/ \S/);
    expect(warnings().join("\n")).not.toMatch(/secret/);
  });

  it("a reset link signs in for a new password, which is saved", async () => {
    backend.addUser({ email: "ziad@example.test", password: "Old-pass-1" });
    const { signIn } = window_();
    await settled(signIn);
    await signIn.resetPassword("ziad@example.test");
    expect(backend.requestsTo("/auth/v1/recover", "POST")[0].query.redirect_to).toBe("brolt://auth-callback");
    await signIn.handleDeepLink(`brolt://auth-callback?code=${backend.authCode({ email: "ziad@example.test" })}`);
    await vi.waitFor(() => expect(signIn.snapshot().recovery).toBe(true));
    await signIn.updatePassword("New-pass-2");
    expect(backend.passwordOf("ziad@example.test")).toBe("New-pass-2");
    expect(signIn.snapshot().recovery).toBe(false);
  });

  it("takes a verified location from the account, and signing out forgets it with the detected plan", async () => {
    const user = backend.addUser({
      email: "laila@example.test",
      password: "pw",
      user_metadata: { verified_district: "EG120918", location_verified: true },
    });
    localStorage.setItem("brolt_broadband_mode", "capped");
    localStorage.setItem("brolt_detected_country_code", "EG");
    localStorage.setItem("brolt_detected_country_name", "Egypt");
    localStorage.setItem("brolt_detected_isp", "WE");
    const events: string[] = [];
    const names = ["broltDistrictChanged", "broltModeChanged"];
    const record = (e: Event) => events.push(e.type);
    names.forEach((n) => window.addEventListener(n, record));
    const { signIn } = window_();
    await settled(signIn);

    await signIn.signInWithPassword("laila@example.test", "pw");
    await vi.waitFor(() => expect(localStorage.getItem("broltSelectedDistrict")).toBe("EG120918"));
    expect(localStorage.getItem("broltLocationVerified")).toBe("true");
    expect(localStorage.getItem("broltLocationMethod")).toBe("account_profile");
    expect(events).toContain("broltDistrictChanged");
    await vi.waitFor(() => expect(savedTokens.at(-1)).toMatch(/^trust-/));

    events.length = 0;
    await signIn.signOut();
    for (const key of [
      "brolt_broadband_mode",
      "brolt_detected_country_code",
      "brolt_detected_country_name",
      "broltSelectedDistrict",
      "broltLocationVerified",
      "broltLocationMethod",
    ]) {
      expect(localStorage.getItem(key), key).toBeNull();
    }
    // The ISP is detected at each start anyway and stays.
    expect(localStorage.getItem("brolt_detected_isp")).toBe("WE");
    expect(events).toEqual(expect.arrayContaining(names));
    expect(bridge.callsOf("set_user_id").at(-1)).toEqual({ userId: null });
    await vi.waitFor(() => expect(savedTokens.at(-1)).toBeNull());
    expect(backend.requestsTo("/auth/v1/logout", "POST")[0].query.scope).toBe("local");
    expect(signIn.snapshot().user).toBeNull();
    names.forEach((n) => window.removeEventListener(n, record));
    void user;
  });

  it("a join-household link asks the household tab to join, with the code cleaned", async () => {
    const { signIn } = window_();
    await settled(signIn);
    const codes: unknown[] = [];
    const onJoin = (e: Event) => codes.push((e as CustomEvent).detail);
    window.addEventListener("broltOpenJoinHousehold", onJoin);
    bridge.fire("deep-link://new-url", ["brolt://join-household?code=%20k7x9q%20", "brolt://elsewhere?code=1"]);
    await vi.waitFor(() => expect(codes).toEqual([{ code: "K7X9Q" }]));
    window.removeEventListener("broltOpenJoinHousehold", onJoin);
  });
});

describe("without a backend", () => {
  it("is signed out at once and every action names the missing client", async () => {
    const signIn = new SignIn(null);
    const stop = signIn.start();
    expect(signIn.snapshot()).toMatchObject({ user: null, loading: false });
    await expect(signIn.signInWithOtp("a@b.test")).rejects.toThrow(NO_CLIENT);
    await expect(signIn.signInWithOAuthDesktop("google")).rejects.toThrow(NO_CLIENT);
    await expect(signIn.signInWithPassword("a@b.test", "x")).rejects.toThrow(NO_CLIENT);
    await expect(signIn.signUp("a@b.test", "x")).rejects.toThrow(NO_CLIENT);
    stop();
  });
});
