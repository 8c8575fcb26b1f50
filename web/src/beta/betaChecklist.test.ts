import type { SupabaseClient } from "@supabase/supabase-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answer } from "../../../testing/servers/backend_stand_in.mjs";
import { readPageQuery } from "../shell/windowIdentity";
import { installBetaTesterProgram } from "../testing/betaTester";
import { runBackendStandIn, standInClient, type BackendStandIn } from "../testing/backendStandIn";
import type { CommandHandler } from "../testing/fakeBridge";
import {
  AUTO_NOTE,
  itemsToTick,
  programSignalItems,
  runBetaSync,
  testerId,
  updateAge,
  type BetaSignals,
} from "./betaChecklist";
import { KEYS } from "../storage/storage";

// Loopback answers can be slow on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

const NONE: BetaSignals = {
  usage_events_count: 0,
  telemetry_span_hours: 0,
  ping_samples_span_hours: 0,
  ping_samples_count: 0,
  speed_test_results_count: 0,
  speed_report_generated: false,
  metered_mode_active: false,
  vpn_detected: false,
  data_savings_count: 0,
  quota_alert_count: 0,
  autostart_active: false,
  log_shipping_active: false,
};

describe("beta mode and the tester", () => {
  it.each([
    ["?beta=1", true],
    ["?beta=true", true],
    ["?beta=yes", false],
    ["?beta=TRUE", false],
    ["", false],
  ])("page query %s: beta %s", (search, on) => {
    expect(readPageQuery(search).beta).toBe(on);
  });

  it("a signed-out tester keeps one made id; a signed-in one is the user", () => {
    localStorage.clear();
    const made = testerId(null);
    expect(made).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(testerId(null)).toBe(made);
    expect(localStorage.getItem(KEYS.betaTesterId)).toBe(made);
    expect(testerId("user-1")).toBe("user-1");
  });
});

describe("signals", () => {
  it.each<[string, Partial<BetaSignals>, string[]]>([
    ["nothing", {}, []],
    ["a 30-hour span ticks 24 h, not 48 h", { telemetry_span_hours: 30 }, ["desktop_telemetry_24h"]],
    ["48 hours tick both", { telemetry_span_hours: 48 }, ["desktop_telemetry_24h", "desktop_telemetry_48h"]],
    [
      "every signal, in table order",
      {
        usage_events_count: 3,
        telemetry_span_hours: 50,
        ping_samples_span_hours: 24,
        ping_samples_count: 1,
        speed_test_results_count: 2,
        speed_report_generated: true,
        metered_mode_active: true,
        vpn_detected: true,
        data_savings_count: 1,
        quota_alert_count: 1,
        autostart_active: true,
        log_shipping_active: true,
      },
      [
        "desktop_overview_usage",
        "desktop_telemetry_24h",
        "desktop_telemetry_48h",
        "desktop_ping_monitor_24h",
        "desktop_latency_sparklines",
        "desktop_speedtest_manual",
        "desktop_myspeed_report",
        "desktop_metered_mode",
        "desktop_vpn_detection",
        "desktop_data_savings",
        "desktop_quota_alert",
        "desktop_autostart",
        "desktop_log_shipping",
      ],
    ],
  ])("%s", (_name, over, ids) => {
    expect(programSignalItems({ ...NONE, ...over })).toEqual(ids);
  });

  it("never overwrites a flag nor repeats an automatic tick; takes a manual tick over", () => {
    const status = new Map([
      ["a", "flagged"],
      ["b", "auto_checked"],
      ["c", "manually_checked"],
      ["d", "pending"],
    ]);
    expect(itemsToTick(["a", "b", "c", "d", "e"], status)).toEqual(["c", "d", "e"]);
  });

  it.each([
    [10, "just now"],
    [44, "just now"],
    [60, "1m ago"],
    [89, "1m ago"],
    [90, "1m ago"],
    [150, "2m ago"],
    [3599, "59m ago"],
    [3600, "1h ago"],
    [86_399, "23h ago"],
  ])("an update %s s ago reads %s", (seconds, text) => {
    const now = Date.UTC(2026, 0, 2, 12);
    expect(updateAge(new Date(now - seconds * 1000).toISOString(), now)).toBe(text);
  });

  it("an update a day or more ago shows its date", () => {
    const now = Date.UTC(2026, 0, 5, 12);
    const at = Date.UTC(2026, 0, 2, 12);
    expect(updateAge(new Date(at).toISOString(), now)).toBe(new Date(at).toLocaleDateString());
  });
});

describe("over the backend stand-in", () => {
  let backend: BackendStandIn;
  let client: SupabaseClient;
  let program: Record<string, CommandHandler>;

  runBackendStandIn((started) => (backend = started));
  beforeEach(() => {
    for (const t of [
      "beta_checklist_progress",
      "isp_account_status",
      "households",
      "household_members",
      "household_device_usage",
    ])
      backend.seed(t, []);
    client = standInClient(backend);
    program = installBetaTesterProgram({
      check_desktop_beta_signals: () => ({ ...NONE, usage_events_count: 5, telemetry_span_hours: 30 }),
    });
    for (const level of ["log", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  });
  afterEach(() => {
    delete window.__BROLT__;
    vi.restoreAllMocks();
  });

  const progress = () => backend.table("beta_checklist_progress");

  it("ticks what the program proves for an anonymous tester, keeping a flagged item the tester's", async () => {
    const tester = testerId(null);
    backend.seed("beta_checklist_progress", [
      {
        tester_user_id: tester,
        item_id: "desktop_telemetry_24h",
        status: "flagged",
        note: "graph empty",
        updated_at: "x",
      },
    ]);
    expect(await runBetaSync(client, null)).toEqual(["desktop_overview_usage"]);
    expect(progress()).toHaveLength(2);
    expect(progress().find((r) => r.item_id === "desktop_overview_usage")).toMatchObject({
      tester_user_id: tester,
      status: "auto_checked",
      note: AUTO_NOTE,
    });
    expect(progress().find((r) => r.item_id === "desktop_telemetry_24h")!.status).toBe("flagged");
    // Nothing left to tick: no write at all.
    backend.requests.length = 0;
    expect(await runBetaSync(client, null)).toEqual([]);
    expect(backend.requestsTo("/rest/v1/beta_checklist_progress", "POST")).toHaveLength(0);
  });

  it("for a signed-in user, adds what the backend holds and the sign-in provider", async () => {
    const user = backend.addUser({ email: "t@example.com", password: "pw-123456", provider: "discord" });
    await client.auth.signInWithPassword({ email: "t@example.com", password: "pw-123456" });
    backend.seed("households", [{ id: "h1", owner_user_id: user.id, name: "Home" }]);
    backend.seed("household_members", [{ household_id: "h1", user_id: user.id }]);
    program.check_desktop_beta_signals = () => Promise.reject("Database file not found");
    expect(await runBetaSync(client, user.id)).toEqual([
      "desktop_household_join",
      "desktop_household_create",
      "desktop_auth_discord",
    ]);
    expect(console.warn).toHaveBeenCalledWith(
      "[BetaChecklist] Could not query desktop beta signals:",
      "Database file not found",
    );
    expect(new Set(progress().map((r) => r.tester_user_id))).toEqual(new Set([user.id]));
  });

  it("a backend check that fails keeps what was found before it", async () => {
    const user = backend.addUser({ email: "u@example.com", password: "pw-123456" });
    await client.auth.signInWithPassword({ email: "u@example.com", password: "pw-123456" });
    backend.seed("isp_account_status", [{ user_id: user.id }]);
    backend.route("GET", "/rest/v1/household_members", () => answer(500, { message: "boom" }));
    expect(await runBetaSync(client, user.id)).toEqual([
      "desktop_overview_usage",
      "desktop_telemetry_24h",
      "desktop_smart_quota",
    ]);
    expect(console.warn).toHaveBeenCalledWith("[BetaChecklist] Error checking DB signals:", expect.anything());
  });
});
