import { describe, expect, it } from "vitest";
import {
  probesVerified,
  auditParams,
  headline,
  inspectorSummary,
  linkSpeedText,
  measurementFrom,
  type Measurement,
} from "./optimizerLogic";
import { AR, EN } from "./optimizerTexts";

const m = (ping: number | null, jitter: number | null, dns: number | null): Measurement => ({ ping, jitter, dns });

describe("headline", () => {
  it.each([
    { name: "10% lower ping", b: m(60, 6, 38), a: m(54, 6, 38), title: "↓ 10% Lower Ping Latency", kind: "latency" },
    {
      name: "small ping drop, dns unchanged",
      b: m(60, 6, 38),
      a: m(58, 6, 38),
      title: "↓ 2 ms Faster · 58 ms Peak Ping",
      kind: "latency",
    },
    { name: "dns 10% faster", b: m(60, 6, 40), a: m(60, 6, 36), title: "↑ 10% Faster Domain Lookups", kind: "dns" },
    { name: "ping 5% beats dns", b: m(100, 6, 40), a: m(95, 6, 20), title: "↓ 5% Lower Ping Latency", kind: "latency" },
    { name: "jitter only", b: m(60, 8, 38), a: m(60, 6, 38), title: "↓ 25% Jitter Reduction", kind: "stability" },
    {
      name: "no improvement",
      b: m(60, 6, 38),
      a: m(61, 7, 40),
      title: "Network Fully Accelerated (61 ms)",
      kind: "stability",
    },
    {
      name: "nothing measured",
      b: m(null, null, null),
      a: m(null, null, null),
      title: EN.unverifiedTitle,
      kind: "unverified",
    },
    // A probe that answered only before (or only after) proves nothing.
    {
      name: "ping only before",
      b: m(60, 6, null),
      a: m(null, null, 30),
      title: EN.unverifiedTitle,
      kind: "unverified",
    },
    {
      name: "only dns measured",
      b: m(null, null, 40),
      a: m(null, null, 39),
      title: EN.unverifiedTitle,
      kind: "unverified",
    },
  ])("$name → $title", ({ b, a, title, kind }) => {
    const h = headline("auto", b, a, EN);
    expect(h.title).toBe(title);
    expect(h.kind).toBe(kind);
  });

  it("gives repair its full restore whatever was measured", () => {
    for (const [b, a] of [
      [m(60, 6, 38), m(20, 1, 5)],
      [m(null, null, null), m(null, null, null)],
    ]) {
      expect(headline("repair", b, a, EN)).toEqual({
        kind: "repair",
        pct: 100,
        title: "100% Network Stack Restored",
        subtitle: "Winsock catalog, TCP/IP stack, and DNS resolver cache completely reset to defaults.",
      });
    }
  });
});

describe("measurement", () => {
  it("keeps positive probe values rounded and drops the rest", () => {
    expect(measurementFrom({ median_ms: 41.6, jitter_ms: 3.4 }, { latency_ms: 22.5 })).toEqual(m(42, 3, 23));
    expect(measurementFrom({ median_ms: 0, jitter_ms: null }, null)).toEqual(m(null, null, null));
  });
});

const words = EN;

describe("audit parameters", () => {
  it("take the stated fallbacks for missing fields", () => {
    const byId = Object.fromEntries(auditParams({}, words).map((p) => [p.id, p]));
    expect(Object.keys(byId)).toEqual(["congestion", "mtu", "rss", "autotuning", "eee", "p2p", "dns", "ecn"]);
    expect(byId.congestion).toMatchObject({ current: "default (NewReno)", optimal: false });
    expect(byId.mtu).toMatchObject({ current: "1500 Bytes", target: "1492 Bytes", optimal: false });
    expect(byId.rss).toMatchObject({ current: "Enabled", optimal: true });
    expect(byId.autotuning).toMatchObject({ current: "normal", optimal: true });
    expect(byId.eee).toMatchObject({ current: "Auto / Driver", optimal: false });
    expect(byId.p2p).toMatchObject({ current: "Active (Leaks)", optimal: false });
    expect(byId.dns).toMatchObject({ current: "Automatic (Router)", optimal: false });
    expect(byId.ecn).toMatchObject({ current: "Disabled", optimal: false });
  });

  it("follow the audit where it answers", () => {
    const params = auditParams(
      {
        congestion_provider: "cubic",
        is_congestion_optimal: true,
        current_mtu: 1492,
        optimal_mtu: 1492,
        is_mtu_optimal: true,
        rss_enabled: false,
        eee_enabled: false,
        delivery_optimization_p2p: false,
        is_dhcp_dns: false,
        dns_provider: "Cloudflare",
        ecn_enabled: true,
      },
      words,
    );
    expect(params.map((p) => [p.id, p.current, p.optimal])).toEqual([
      ["congestion", "cubic", true],
      ["mtu", "1492 Bytes", true],
      ["rss", "Disabled", false],
      ["autotuning", "normal", true],
      ["eee", "Disabled", true],
      ["p2p", "Blocked", true],
      ["dns", "Cloudflare", true],
      ["ecn", "Enabled", true],
    ]);
  });
});

describe("texts", () => {
  it("write link speeds in Gbps from 1000 Mbps", () => {
    expect([linkSpeedText(100), linkSpeedText(1000), linkSpeedText(2500), linkSpeedText(null)]).toEqual([
      "100 Mbps",
      "1 Gbps",
      "3 Gbps",
      null,
    ]);
  });

  it("summarise the changes for copying", () => {
    const text = inspectorSummary(
      {
        adapter_name: "eth0",
        current_dns: ["1.1.1.1", "1.0.0.1"],
        delivery_optimization_p2p: false,
        tcp_autotuning_level: "normal",
        metered_connection: true,
      },
      { applied_preset: "gaming", dns_servers: [] },
      "/var/lib/brolt/optimizer_snapshot.json",
    );
    expect(text.split("\n")).toEqual([
      "Brolt Network Optimizer - Technical Changes",
      "Adapter: eth0",
      "Active Preset: gaming",
      "DNS Servers: 1.1.1.1, 1.0.0.1 (Before: DHCP)",
      "Delivery Optimization P2P: Disabled (Blocked)",
      "Energy-Efficient Ethernet: Enabled/Default",
      "TCP Auto-Tuning: normal",
      "Metered Connection: Enabled",
      "Snapshot Backup: /var/lib/brolt/optimizer_snapshot.json",
    ]);
  });
});

describe("Arabic texts", () => {
  // Every text the tab and its inspector show, by its path in the table.
  function texts(table: unknown, path = ""): Array<[string, string]> {
    if (typeof table === "string") return [[path, table]];
    if (typeof table === "function") return [[path, String((table as (...a: number[]) => string)(7, 8))]];
    return Object.entries(table as Record<string, unknown>).flatMap(([k, v]) => texts(v, path ? `${path}.${k}` : k));
  }

  it("give every English text an Arabic counterpart", () => {
    // Product and protocol names that read the same in both languages.
    const sameInBoth = new Set(["targets.congestion", "targets.mtu", "targets.dns", "params.dns.description"]);
    const english = new Map(texts(EN));
    const missing = texts(AR)
      .filter(([path]) => !sameInBoth.has(path))
      .filter(([path, text]) => !/[\u0600-\u06FF]/.test(text) && english.get(path) !== "")
      .map(([path]) => path);
    expect(missing).toEqual([]);
    expect(texts(AR).map(([p]) => p)).toEqual(texts(EN).map(([p]) => p));
  });
});

describe("verification", () => {
  const m = (ping: number | null, jitter: number | null, dns: number | null) => ({ ping, jitter, dns });
  it.each([
    [m(null, null, null), m(null, null, null), false],
    [m(40, null, null), m(null, 5, null), false],
    [m(40, null, null), m(38, null, null), true],
    [m(null, null, 20), m(null, null, 18), true],
  ])("before %j and after %j verified: %s", (before, after, verified) => {
    expect(probesVerified(before, after)).toBe(verified);
  });
});
