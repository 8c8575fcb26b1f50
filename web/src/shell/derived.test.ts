import { describe, expect, it } from "vitest";
import type { QuotaAndPauseStatus } from "../bridge/records";
import { GIB, deriveValues, isPlaceholder, type DerivedInputs } from "./derived";
import type { QuotaPolicy } from "./services";
import type { IspAccountRow } from "../backend/queries";
import { rawText } from "../text/bidi";
import { initialVisibility, readPageQuery, resolveLabel } from "./windowIdentity";

const capped: QuotaPolicy = { code: "EG", name: "Egypt", hasQuotaCap: true, quotaPolicy: "Capped" };
const uncapped: QuotaPolicy = { code: "DE", name: "Germany", hasQuotaCap: false, quotaPolicy: "Unlimited" };

function status(quotaGb: number, usedGb: number, over: { setup?: boolean; mode?: string | null } = {}) {
  return {
    monthly_quota_bytes: quotaGb * GIB,
    used_bytes: usedGb * GIB,
    config: { quota_setup_completed: over.setup ?? true, broadband_mode: over.mode ?? null },
  } as unknown as QuotaAndPauseStatus;
}

function inputs(over: Partial<DerivedInputs> = {}): DerivedInputs {
  return {
    connectionMeta: null,
    stored: { isp: null, as: null, org: null, country: null, quotaSetupCompleted: null },
    policy: null,
    syncedRow: null,
    quotaStatus: null,
    broadbandMode: "auto",
    speedHistory: [],
    latencyHistory: [],
    lastManualResult: null,
    downloaderStats: null,
    nowSeconds: 1_000_000,
    recognizeIsp: (isp) => (rawText(isp).toLowerCase().includes("te data") ? "WE (Telecom Egypt)" : null),
    ...over,
  };
}

const meta = (isp: string | null) => ({ district: null, isp, city: null });

describe("derived values", () => {
  it.each([
    ["", true],
    [null, true],
    ["Auto-detected ISP", true],
    ["Detected City", true],
    ["Unknown", true],
    ["—", true],
    ["WE", false],
  ])("placeholder %s → %s", (text, yes) => {
    expect(isPlaceholder(text)).toBe(yes);
  });

  it.each([
    { meta: "TE Data", stored: null, name: "WE (Telecom Egypt)", candidate: "TE Data" },
    { meta: "Unknown", stored: "Orange", name: "Orange", candidate: "Orange" },
    { meta: "Auto-detected ISP", stored: "—", name: "Detecting ISP...", candidate: null },
    { meta: null, stored: null, name: "Detecting ISP...", candidate: null },
  ])("ISP name from meta $meta and stored $stored → $name", ({ meta: m, stored, name, candidate }) => {
    const d = deriveValues(inputs({ connectionMeta: meta(m), stored: { ...inputs().stored, isp: stored } }));
    expect(d.ispCandidate).toBe(candidate);
    expect(d.detectedIspName).toBe(name);
  });

  const row = (isp: string | null, over: Partial<IspAccountRow> = {}): IspAccountRow => ({
    id: 1,
    isp,
    has_quota_cap: true,
    quota_gb: 50,
    used_gb: 12.5,
    remaining_gb: 37.5,
    ...over,
  });

  it.each([
    { detected: "WE (Telecom Egypt)", rowIsp: "we", match: true },
    { detected: "WE", rowIsp: "WE (Telecom Egypt)", match: true },
    { detected: "Vodafone Egypt", rowIsp: "WE (Telecom Egypt)", match: false },
    { detected: "Vodafone Egypt", rowIsp: null, match: true },
  ])("synced match: detected $detected, row $rowIsp → $match", ({ detected, rowIsp, match }) => {
    const d = deriveValues(inputs({ connectionMeta: meta(detected), syncedRow: row(rowIsp) }));
    expect(d.syncedMatch).toBe(match);
  });

  it("without a detected ISP, a row still does not match a placeholder name", () => {
    const d = deriveValues(
      inputs({ connectionMeta: meta("Unknown"), stored: { ...inputs().stored, isp: "—" }, syncedRow: row("WE") }),
    );
    expect(d.detectedIspName).toBe("Detecting ISP...");
    expect(d.syncedMatch).toBe(false);
  });

  it("takes the quota figures from a matching row over the local status", () => {
    const d = deriveValues(inputs({ connectionMeta: meta("WE"), syncedRow: row("WE"), quotaStatus: status(150, 40) }));
    expect([d.usedGb, d.remainingGb, d.totalGb]).toEqual([12.5, 37.5, 50]);
    expect(d.planSet).toBe(true);
    expect(d.unlimited).toBe(false);
    expect(d.quotaSetupRequired).toBe(false);
  });

  it("computes the figures from the status without a row", () => {
    const d = deriveValues(inputs({ quotaStatus: status(150, 40) }));
    expect([d.usedGb, d.remainingGb, d.totalGb]).toEqual([40, 110, 150]);
    const over = deriveValues(inputs({ quotaStatus: status(100, 130) }));
    expect([over.usedGb, over.remainingGb, over.totalGb]).toEqual([130, 0, 130]);
  });

  it.each([
    {
      name: "synced uncapped row",
      i: { connectionMeta: meta("WE"), syncedRow: row("WE", { has_quota_cap: false }) },
      unlimited: true,
      setup: false,
    },
    {
      name: "synced capped row, nothing local",
      i: { connectionMeta: meta("WE"), syncedRow: row("WE") },
      unlimited: false,
      setup: false,
    },
    { name: "mode unlimited", i: { broadbandMode: "unlimited" }, unlimited: true, setup: false },
    {
      name: "settings say unlimited",
      i: { quotaStatus: status(0, 0, { setup: false, mode: "unlimited" }) },
      unlimited: true,
      setup: false,
    },
    {
      name: "uncapped country, no plan",
      i: { policy: uncapped, broadbandMode: "capped" },
      unlimited: true,
      setup: false,
    },
    {
      name: "uncapped country, plan set, mode capped",
      i: { policy: uncapped, broadbandMode: "capped", quotaStatus: status(200, 1) },
      unlimited: false,
      setup: false,
    },
    {
      name: "uncapped country, plan set, mode auto",
      i: { policy: uncapped, quotaStatus: status(200, 1) },
      unlimited: true,
      setup: false,
    },
    { name: "capped country, no plan", i: { policy: capped }, unlimited: false, setup: true },
    {
      name: "capped country, plan saved without a quota",
      i: { policy: capped, quotaStatus: status(0, 0) },
      unlimited: false,
      setup: true,
    },
    {
      name: "plan completed in storage only",
      i: {
        policy: capped,
        quotaStatus: status(140, 1, { setup: false }),
        stored: { ...inputs().stored, quotaSetupCompleted: "true" },
      },
      unlimited: false,
      setup: false,
    },
    { name: "nothing known", i: {}, unlimited: false, setup: true },
  ])("$name → unlimited $unlimited, setup required $setup", ({ i, unlimited, setup }) => {
    const d = deriveValues(inputs(i as Partial<DerivedInputs>));
    expect(d.unlimited).toBe(unlimited);
    expect(d.quotaSetupRequired).toBe(setup);
  });

  it("takes speed figures from the manual result, the newest row, then the newest sample", () => {
    const sample = { id: 1, ping_ms: 33, jitter_ms: 4, recorded_at: 1, formatted_time: "", is_vpn: false };
    const speedRow = {
      id: 1,
      download_mbps: 90,
      upload_mbps: 20,
      ping_ms: 15,
      jitter_ms: 2,
      throttle_status: "none",
      recorded_at: 5,
      formatted_date: "",
      source: "auto-app",
    };
    const none = deriveValues(inputs({ latencyHistory: [sample] }));
    expect([none.hasSpeedResult, none.downloadMbps, none.pingMs, none.jitterMs]).toEqual([false, 0, 33, 4]);
    const rowOnly = deriveValues(inputs({ latencyHistory: [sample], speedHistory: [speedRow] }));
    expect([rowOnly.hasSpeedResult, rowOnly.downloadMbps, rowOnly.uploadMbps, rowOnly.pingMs]).toEqual([
      true,
      90,
      20,
      15,
    ]);
    const manual = deriveValues(
      inputs({
        speedHistory: [speedRow],
        lastManualResult: {
          download_mbps: 120,
          upload_mbps: 30,
          ping_ms: 9,
          jitter_ms: 1,
          status: "optimal",
          is_vpn: false,
          vpn_warning: null,
          connection_medium: null,
          link_speed_mbps: null,
          wifi_bottleneck_detected: false,
          stored: true,
        },
      }),
    );
    expect([manual.downloadMbps, manual.uploadMbps, manual.pingMs, manual.jitterMs]).toEqual([120, 30, 9, 1]);
  });

  describe("a failed test gives no figures", () => {
    const sample = { id: 1, ping_ms: 33, jitter_ms: 4, recorded_at: 1, formatted_time: "", is_vpn: false };
    const row = (throttle_status: string, download_mbps: number, recorded_at: number) => ({
      id: recorded_at,
      download_mbps,
      upload_mbps: download_mbps / 4,
      ping_ms: download_mbps ? 15 : 0,
      jitter_ms: 0,
      throttle_status,
      recorded_at,
      formatted_date: "",
      source: "manual",
    });
    const failedManual = {
      download_mbps: 0,
      upload_mbps: 0,
      ping_ms: 0,
      jitter_ms: 0,
      status: "test_failed",
      is_vpn: false,
      vpn_warning: null,
      connection_medium: null,
      link_speed_mbps: null,
      wifi_bottleneck_detected: false,
      stored: true,
    };
    it.each([
      {
        name: "only a failed row",
        i: { speedHistory: [row("test_failed", 0, 9)] },
        want: { failed: true, result: false, down: 0, ping: 33, row: null },
      },
      {
        name: "a failed row over a measured one",
        i: { speedHistory: [row("test_failed", 0, 9), row("none", 80, 5)] },
        want: { failed: true, result: true, down: 80, ping: 15, row: 5 },
      },
      {
        name: "a failed manual test over a measured row",
        i: { speedHistory: [row("none", 80, 5)], lastManualResult: failedManual },
        want: { failed: true, result: true, down: 80, ping: 15, row: 5 },
      },
      {
        name: "a measured row over a failed one",
        i: { speedHistory: [row("possible_throttle", 40, 9), row("test_failed", 0, 5)] },
        want: { failed: false, result: true, down: 40, ping: 15, row: 9 },
      },
    ])("$name", ({ i, want }) => {
      const d = deriveValues(inputs({ latencyHistory: [sample], ...(i as Partial<DerivedInputs>) }));
      expect({
        failed: d.lastTestFailed,
        result: d.hasSpeedResult,
        down: d.downloadMbps,
        ping: d.pingMs,
        row: d.newestSpeedRow?.recorded_at ?? null,
      }).toEqual(want);
    });
  });

  it.each([
    [0, false],
    [999_701, true],
    [999_700, false],
  ])("extension ping at %s → live %s", (ping, live) => {
    const stats = {
      total_bytes_downloaded: 0,
      total_est_seconds_saved: 0,
      completed_count: 0,
      listener_port: 52140,
      listener_active: true,
      last_extension_ping: ping,
    };
    expect(deriveValues(inputs({ downloaderStats: stats })).extensionLive).toBe(live);
  });
});

describe("window identity", () => {
  it.each([
    { search: "", label: "main", view: "main" },
    { search: "", label: "dashboard", view: "dashboard" },
    { search: "?window=dashboard", label: "main", view: "dashboard" },
    { search: "?window=main", label: "dashboard", view: "main" },
    { search: "", label: null, view: "main" },
    { search: "?window=", label: "dashboard", view: "dashboard" },
  ])("query $search with label $label → $view", ({ search, label, view }) => {
    expect(resolveLabel(readPageQuery(search), label)).toBe(view);
  });

  it.each([
    { search: "", label: "main", shown: true, visible: true },
    { search: "", label: "main", shown: false, visible: false },
    { search: "", label: "dashboard", shown: true, visible: false },
    { search: "?window=dashboard", label: "main", shown: true, visible: false },
    { search: "?autostart=1", label: "main", shown: true, visible: false },
    { search: "?autostart=0", label: "main", shown: true, visible: true },
    { search: "?x=1&minimized", label: "main", shown: true, visible: false },
    { search: "?tab=start_minimized_view", label: "main", shown: true, visible: false },
  ])(
    "starts visible: query $search, label $label, document shown $shown → $visible",
    ({ search, label, shown, visible }) => {
      expect(initialVisibility(readPageQuery(search), label, shown)).toBe(visible);
    },
  );

  it("reads the tab, the fast poll and beta mode from the query", () => {
    expect(readPageQuery("")).toMatchObject({ tab: "overview", fastPoll: false, beta: false });
    expect(readPageQuery("?tab=quota&beta=true&x=fast_poll=1")).toMatchObject({
      tab: "quota",
      fastPoll: true,
      beta: true,
    });
    expect(readPageQuery("?beta=yes").beta).toBe(false);
  });
});
