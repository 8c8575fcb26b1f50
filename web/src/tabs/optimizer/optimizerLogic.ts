// The optimizer tab's rules: the before-and-after measurement, the headline
// a run earns, the eight audited parameters and the inspector's summary.

import type { OptimizerAudit, OptimizerRestoreInfo } from "../../bridge/records";
import { revealControls } from "../../format";

export type OptimizerAuditRecord = OptimizerAudit;
export type RestoreInfo = OptimizerRestoreInfo;

// One measurement: each value, or null when no probe answered with one.
// Unmeasured values are shown as such, never replaced by typical figures.
export interface Measurement {
  ping: number | null;
  jitter: number | null;
  dns: number | null;
}

export interface EndpointAnswer {
  median_ms?: number | null;
  jitter_ms?: number | null;
}

export interface DnsAnswer {
  latency_ms?: number | null;
}

const positive = (v: unknown): number | null =>
  typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.round(v) : null;

export function measurementFrom(endpoint: EndpointAnswer | null, dns: DnsAnswer | null): Measurement {
  return { ping: positive(endpoint?.median_ms), jitter: positive(endpoint?.jitter_ms), dns: positive(dns?.latency_ms) };
}

export type ImprovementKind = "repair" | "latency" | "dns" | "stability" | "unverified";

export interface Headline {
  kind: ImprovementKind;
  pct: number | null;
  title: string;
  subtitle: string;
}

interface Change {
  diff: number;
  pct: number;
  after: number;
  baseline: number;
}

function change(baseline: number | null, after: number | null): Change | null {
  if (baseline === null || after === null) return null;
  const diff = baseline - after;
  return { diff, pct: baseline === 0 ? 0 : Math.round((diff / baseline) * 100), after, baseline };
}

export interface HeadlineTexts {
  repairTitle: string;
  repairSubtitle: string;
  latencyTitle: (pct: number) => string;
  latencySubtitle: (baseline: number, after: number) => string;
  dnsTitle: (pct: number) => string;
  dnsSubtitle: (after: number) => string;
  fasterTitle: (diff: number, after: number) => string;
  fasterSubtitle: string;
  jitterTitle: (pct: number) => string;
  jitterSubtitle: string;
  fullTitle: (after: number) => string;
  fullSubtitle: string;
  unverifiedTitle: string;
  unverifiedSubtitle: string;
}

// Whether any measure was probed both before and after the run.
export function probesVerified(baseline: Measurement, after: Measurement): boolean {
  return (["ping", "jitter", "dns"] as const).some((k) => baseline[k] !== null && after[k] !== null);
}

// The first rule that holds. Only pairs measured both before and after
// count, so a run whose probes failed never claims a gain it did not see.
export function headline(preset: string, baseline: Measurement, after: Measurement, texts: HeadlineTexts): Headline {
  if (preset === "repair")
    return { kind: "repair", pct: 100, title: texts.repairTitle, subtitle: texts.repairSubtitle };
  const ping = change(baseline.ping, after.ping);
  const dns = change(baseline.dns, after.dns);
  const jitter = change(baseline.jitter, after.jitter);
  if (ping && ping.pct >= 5)
    return {
      kind: "latency",
      pct: ping.pct,
      title: texts.latencyTitle(ping.pct),
      subtitle: texts.latencySubtitle(ping.baseline, ping.after),
    };
  if (dns && dns.pct >= 10)
    return { kind: "dns", pct: dns.pct, title: texts.dnsTitle(dns.pct), subtitle: texts.dnsSubtitle(dns.after) };
  if (ping && ping.diff > 0)
    return {
      kind: "latency",
      pct: ping.pct,
      title: texts.fasterTitle(ping.diff, ping.after),
      subtitle: texts.fasterSubtitle,
    };
  if (jitter && jitter.diff > 0)
    return { kind: "stability", pct: jitter.pct, title: texts.jitterTitle(jitter.pct), subtitle: texts.jitterSubtitle };
  if (after.ping !== null && (ping || dns || jitter))
    return { kind: "stability", pct: 100, title: texts.fullTitle(after.ping), subtitle: texts.fullSubtitle };
  return { kind: "unverified", pct: null, title: texts.unverifiedTitle, subtitle: texts.unverifiedSubtitle };
}

export type ParamId = "congestion" | "mtu" | "rss" | "autotuning" | "eee" | "p2p" | "dns" | "ecn";

export interface AuditParam {
  id: ParamId;
  current: string;
  target: string;
  optimal: boolean;
}

// The eight parameters in display order; titles and descriptions are texts
// of the tab. Missing fields take the tab's stated fallbacks.
export function auditParams(
  a: OptimizerAuditRecord | null,
  words: {
    enabled: string;
    disabled: string;
    autoDriver: string;
    leaks: string;
    blocked: string;
    router: string;
    targets: Record<ParamId, string>;
    bytes: (n: number) => string;
    defaultNewReno: string;
  },
): AuditParam[] {
  const x = a ?? {};
  const target = words.targets;
  return [
    {
      id: "congestion",
      current: x.congestion_provider || words.defaultNewReno,
      target: target.congestion,
      optimal: x.is_congestion_optimal ?? false,
    },
    {
      id: "mtu",
      current: words.bytes(x.current_mtu ?? 1500),
      target: words.bytes(x.optimal_mtu ?? 1492),
      optimal: x.is_mtu_optimal ?? false,
    },
    {
      id: "rss",
      current: x.rss_enabled === false ? words.disabled : words.enabled,
      target: target.rss,
      optimal: x.rss_enabled ?? true,
    },
    {
      id: "autotuning",
      current: x.tcp_autotuning_level || "normal",
      target: target.autotuning,
      optimal: x.is_autotuning_optimal ?? true,
    },
    {
      id: "eee",
      current: x.eee_enabled === false ? words.disabled : x.eee_enabled === true ? words.enabled : words.autoDriver,
      target: target.eee,
      optimal: x.eee_enabled === false,
    },
    {
      id: "p2p",
      current: x.delivery_optimization_p2p === false ? words.blocked : words.leaks,
      target: target.p2p,
      optimal: x.delivery_optimization_p2p === false,
    },
    {
      id: "dns",
      current: x.dns_provider || words.router,
      target: target.dns,
      optimal: x.is_dhcp_dns === false,
    },
    {
      id: "ecn",
      current: x.ecn_enabled ? words.enabled : words.disabled,
      target: target.ecn,
      optimal: x.ecn_enabled ?? false,
    },
  ];
}

// "2.5 Gbps" from 1000 Mbit/s up, else "100 Mbps"; null when unknown.
export function linkSpeedText(mbps: number | null | undefined): string | null {
  if (typeof mbps !== "number" || !Number.isFinite(mbps)) return null;
  return mbps >= 1000 ? `${(mbps / 1000).toFixed(0)} Gbps` : `${mbps} Mbps`;
}

export function activePreset(audit: OptimizerAuditRecord | null, restore: RestoreInfo | null): string | null {
  return audit?.active_preset || restore?.applied_preset || null;
}

// The text "Copy" puts on the clipboard, one item a line.
export function inspectorSummary(
  audit: OptimizerAuditRecord | null,
  restore: RestoreInfo | null,
  snapshotPath: string,
): string {
  const a = audit ?? {};
  const current = a.current_dns?.length ? a.current_dns.join(", ") : "DHCP";
  const before = restore?.dns_servers?.length ? restore.dns_servers.join(", ") : "DHCP";
  return [
    "Brolt Network Optimizer - Technical Changes",
    `Adapter: ${revealControls(a.adapter_name) || "Active Network Adapter"}`,
    `Active Preset: ${activePreset(audit, restore) || "None"}`,
    `DNS Servers: ${current} (Before: ${before})`,
    `Delivery Optimization P2P: ${a.delivery_optimization_p2p === false ? "Disabled (Blocked)" : "Enabled"}`,
    `Energy-Efficient Ethernet: ${a.eee_enabled === false ? "Disabled" : "Enabled/Default"}`,
    `TCP Auto-Tuning: ${a.tcp_autotuning_level || "normal"}`,
    `Metered Connection: ${a.metered_connection ? "Enabled" : "Disabled"}`,
    `Snapshot Backup: ${snapshotPath}`,
  ].join("\n");
}

export type Phase = "idle" | "measuring_baseline" | "applying" | "measuring_results" | "complete";

// The step a run is at, named for the line shown while it runs.
export type RunStep = "baseline" | "applyingRepair" | "applying" | "verifying";

export function isRunning(phase: Phase): boolean {
  return phase === "measuring_baseline" || phase === "applying" || phase === "measuring_results";
}

export function phaseLine(
  step: RunStep | "",
  texts: { phaseBaseline: string; phaseApplyingRepair: string; phaseApplying: string; phaseVerifying: string },
): string {
  if (step === "baseline") return texts.phaseBaseline;
  if (step === "applyingRepair") return texts.phaseApplyingRepair;
  if (step === "applying") return texts.phaseApplying;
  return texts.phaseVerifying;
}

// On an unlimited plan the metered flag only holds updates back; on a quota
// it protects the allowance.
export function meteredLabel(
  unlimited: boolean,
  metered: boolean | null | undefined,
  texts: { meteredHolding: string; unmeteredFull: string; meteredProtects: string; disabled: string },
): string {
  if (unlimited) return metered ? texts.meteredHolding : texts.unmeteredFull;
  return metered ? texts.meteredProtects : texts.disabled;
}

// The inspector rows for the congestion provider and the MTU, as the system
// writes them in both languages.
export function congestionText(a: OptimizerAuditRecord | null): string {
  return a?.is_congestion_optimal
    ? `${(a.congestion_provider ?? "").toUpperCase()} (Optimal)`
    : a?.congestion_provider || "default";
}

export function mtuText(a: OptimizerAuditRecord | null): string {
  return a?.is_mtu_optimal
    ? `${a.current_mtu} Bytes (Aligned)`
    : `${a?.current_mtu ?? 1500} Bytes (Optimal: ${a?.optimal_mtu ?? 1492})`;
}
