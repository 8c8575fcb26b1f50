import type { SupabaseClient } from "@supabase/supabase-js";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { answer } from "../../../testing/servers/backend_stand_in.mjs";
import { runBackendStandIn, standInClient, type BackendStandIn } from "../testing/backendStandIn";
import { installFakeBridge } from "../testing/fakeBridge";
import { createBackendClient } from "./client";
import { clearManualOverride, fetchCloudSpeedTests, fetchIspAccountStatus, saveUncappedOverride } from "./queries";
import { submitDpiTelemetry, submitLatencyTelemetry, submitQuotaTelemetry, telemetryConsent } from "./telemetry";

let backend: BackendStandIn;
let client: SupabaseClient;

const HOUR = 3_600_000;
const quota = { isp: "WE", quota_cap_gb: 250, cycle_day: 3, pct_used: 41.26, daily_avg_gb: 3.456 };
const dpi = { isp: "TTNET", country: "TR", ping_impact_ms: 4 };
const target = (ping: number) => ({
  target_id: "cf",
  target_type: "cdn_edge",
  ping_ms: ping,
  min_ms: 10.04,
  max_ms: null,
});
const rpcCalls = (name: string) => backend.requestsTo(`/rest/v1/rpc/${name}`, "POST");

// Inside the desktop, with the program's answer to the consent command.
function inDesktop(consent: () => unknown) {
  installFakeBridge({ commands: { get_telemetry_opt_in: consent } });
}

runBackendStandIn((started) => {
  backend = started;
  client = standInClient(backend);
});
beforeEach(() => {
  backend.rpc("submit_quota_telemetry", () => true);
  backend.rpc("submit_dpi_telemetry", () => true);
  for (const level of ["warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  delete window.__BROLT__;
  vi.restoreAllMocks();
});

describe("telemetry consent", () => {
  it.each([
    ["the program says yes", () => inDesktop(() => true), "false", true],
    ["the program says no", () => inDesktop(() => false), "true", false],
    [
      "the program fails: no, whatever is stored",
      () =>
        inDesktop(() => {
          throw "boom";
        }),
      "true",
      false,
    ],
    ["outside the desktop: the stored yes", () => {}, "true", true],
    ["outside the desktop: any other stored text", () => {}, "yes", false],
    ["nothing stored", () => {}, null, false],
    [
      "the program fails and nothing is stored",
      () =>
        inDesktop(() => {
          throw "Settings were not saved";
        }),
      null,
      false,
    ],
  ])("%s", async (_name, setup, stored, expected) => {
    setup();
    if (stored !== null) localStorage.setItem("brolt_telemetry_opt_in", stored);
    expect(await telemetryConsent()).toBe(expected);
  });

  it("keeps all three procedures uncalled without consent", async () => {
    inDesktop(() => false);
    expect(await submitLatencyTelemetry([target(20)], {}, client)).toBe(0);
    expect(await submitQuotaTelemetry(quota, client)).toBe(false);
    expect(await submitDpiTelemetry(dpi, client)).toBe(false);
    expect(backend.requests).toHaveLength(0);
  });
});

describe("latency submitter", () => {
  // The user said yes in the program.
  beforeEach(() => inDesktop(() => true));

  it("sends rows rounded to a tenth, filled from the context, and answers the count", async () => {
    const n = await submitLatencyTelemetry(
      [target(12.345), { ...target(30), target_id: "g", isp: "Own ISP", country: "TR", connection_medium: "wifi" }],
      { isp: "WE", district: "Maadi", medium: "ethernet" },
      client,
    );
    expect(n).toBe(2);
    const [req] = rpcCalls("submit_latency_telemetry");
    expect(req.headers.apikey).toBe(backend.anonKey);
    expect(req.body).toEqual({
      p_source: "desktop_app",
      p_samples: [
        {
          target_id: "cf",
          target_type: "cdn_edge",
          ping_ms: 12.3,
          min_ms: 10,
          max_ms: null,
          jitter_ms: null,
          isp: "WE",
          country: "EG",
          district: "Maadi",
          connection_medium: "ethernet",
          is_vpn: false,
        },
        expect.objectContaining({ target_id: "g", isp: "Own ISP", country: "TR", connection_medium: "wifi" }),
      ],
    });
  });

  it("sends nothing on a VPN, for no targets or without a client", async () => {
    expect(await submitLatencyTelemetry([target(20)], { isVpn: true }, client)).toBe(0);
    expect(await submitLatencyTelemetry([], {}, client)).toBe(0);
    expect(await submitLatencyTelemetry([target(20)], {}, null)).toBe(0);
    expect(backend.requests).toHaveLength(0);
  });

  it.each([
    ["an error", answer(400, { code: "P0001", message: "rate limited" }), 0],
    ["no number", () => "ok", 0],
  ])("answers 0 on %s", async (_name, reply, expected) => {
    backend.rpc("submit_latency_telemetry", reply);
    expect(await submitLatencyTelemetry([target(20)], {}, client)).toBe(expected);
    backend.rpc("submit_latency_telemetry", (_r: unknown, a: { p_samples: unknown[] }) => a.p_samples.length);
  });
});

describe("spaced submitters", () => {
  // The user said yes in the program.
  beforeEach(() => inDesktop(() => true));

  it.each([
    // [submitter, key, spacing, last submission this long ago, sent?]
    ["quota", "brolt_last_quota_telemetry_ts", 6 * HOUR - 60_000, false],
    ["quota", "brolt_last_quota_telemetry_ts", 6 * HOUR, true],
    ["dpi", "brolt_last_dpi_telemetry_ts", 12 * HOUR - 60_000, false],
    ["dpi", "brolt_last_dpi_telemetry_ts", 12 * HOUR, true],
  ])("%s: %s last stored %d ms ago -> sent %s", async (which, key, ago, sent) => {
    localStorage.setItem(key, String(Date.now() - ago));
    const ok = which === "quota" ? await submitQuotaTelemetry(quota, client) : await submitDpiTelemetry(dpi, client);
    expect(ok).toBe(sent);
    expect(rpcCalls(`submit_${which}_telemetry`)).toHaveLength(sent ? 1 : 0);
    if (sent) expect(Number(localStorage.getItem(key))).toBeGreaterThan(Date.now() - 60_000);
  });

  it("counts a stored time that is no number as none", async () => {
    localStorage.setItem("brolt_last_quota_telemetry_ts", "soon");
    expect(await submitQuotaTelemetry(quota, client)).toBe(true);
  });

  it("sends the quota record with its defaults and roundings", async () => {
    await submitQuotaTelemetry({ ...quota, is_on_track_to_exhaust: false }, client);
    expect(rpcCalls("submit_quota_telemetry")[0].body).toEqual({
      p_telemetry: {
        isp: "WE",
        country: "EG",
        district: null,
        quota_cap_gb: 250,
        cycle_day: 3,
        cycle_length_days: 30,
        pct_used: 41.3,
        daily_avg_gb: 3.46,
        days_remaining: null,
        is_on_track_to_exhaust: false,
        connection_medium: null,
        source: "desktop_app",
      },
    });
    await submitDpiTelemetry(dpi, client);
    expect(rpcCalls("submit_dpi_telemetry")[0].body).toEqual({
      p_telemetry: {
        isp: "TTNET",
        country: "TR",
        district: null,
        target_protocol: "https",
        technique: "split_sni",
        status: "bypassed",
        ping_impact_ms: 4,
        source: "desktop_app",
      },
    });
  });

  it.each([
    ["no ISP", { ...quota, isp: "" }],
    ["no cap", { ...quota, quota_cap_gb: 0 }],
    ["day 0", { ...quota, cycle_day: 0 }],
  ])("skips a quota record with %s", async (_name, values) => {
    expect(await submitQuotaTelemetry(values, client)).toBe(false);
    expect(backend.requests).toHaveLength(0);
  });

  it.each([
    ["a false answer", () => false],
    ["a null answer", () => null],
    ["an error", answer(500, { code: "XX000", message: "db down" })],
  ])("leaves the spacing key alone on %s, so the next trigger sends again", async (_name, reply) => {
    backend.rpc("submit_quota_telemetry", reply);
    expect(await submitQuotaTelemetry(quota, client)).toBe(false);
    expect(localStorage.getItem("brolt_last_quota_telemetry_ts")).toBeNull();
    backend.rpc("submit_quota_telemetry", () => true);
    expect(await submitQuotaTelemetry(quota, client)).toBe(true);
    expect(rpcCalls("submit_quota_telemetry")).toHaveLength(2);
  });
});

describe("the user's rows", () => {
  let userId: string;
  let signedIn: SupabaseClient;

  beforeAll(async () => {
    userId = backend.addUser({ email: "nour@example.test", password: "pw" }).id;
    signedIn = createBackendClient(
      { backendUrl: backend.url, anonKey: backend.anonKey },
      { auth: { persistSession: false, autoRefreshToken: false, storageKey: "signed-in" } },
    )!;
    const { error } = await signedIn.auth.signInWithPassword({ email: "nour@example.test", password: "pw" });
    expect(error).toBeNull();
  });

  it("keeps one account row per user however often the override is saved", async () => {
    backend.seed("isp_account_status", [{ id: "other", user_id: "someone-else", source: "manual_override" }]);
    for (const isp of ["WE", "Orange"]) expect((await saveUncappedOverride(signedIn, userId, isp)).error).toBeNull();
    const mine = backend.table("isp_account_status").filter((r) => r.user_id === userId);
    expect(mine).toHaveLength(1);
    expect(mine[0]).toMatchObject({
      isp: "Orange",
      plan_name: "Uncapped Fiber",
      has_quota_cap: false,
      source: "manual_override",
    });
    expect(backend.requestsTo("/rest/v1/isp_account_status", "POST")[0].query.on_conflict).toBe("user_id");

    const read = await fetchIspAccountStatus(signedIn, userId);
    expect(read.error).toBeNull();
    expect(read.data).toMatchObject({ isp: "Orange" });

    expect((await clearManualOverride(signedIn, userId)).error).toBeNull();
    expect((await fetchIspAccountStatus(signedIn, userId)).data).toBeNull();
    expect(backend.table("isp_account_status").map((r) => r.id)).toEqual(["other"]);
  });

  it("reads the user's newest 30 cloud speed tests with the user's token", async () => {
    const rows = Array.from({ length: 35 }, (_, i) => ({
      id: i,
      user_id: userId,
      download_mbps: i,
      created_at: new Date(Date.UTC(2025, 0, 1, 0, i)).toISOString(),
    }));
    backend.seed("speed_tests", [...rows, { id: 99, user_id: "someone-else", created_at: "2030-01-01T00:00:00Z" }]);
    const { data, error } = await fetchCloudSpeedTests(signedIn, userId);
    expect(error).toBeNull();
    expect(data).toHaveLength(30);
    expect(data[0]).toMatchObject({ id: 34, download_mbps: 34, isp: null, source: null });
    const [req] = backend.requestsTo("/rest/v1/speed_tests", "GET");
    expect(req.userId).toBe(userId);
    expect(req.headers.apikey).toBe(backend.anonKey);
  });
});
