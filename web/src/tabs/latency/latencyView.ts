// The latency tab's targets, thresholds and derived figures.
import { pageSettings } from "../../backend/settings";
import { dnsProbeUrl, regionPingUrl } from "../../probeTargets/probeTargets";
import type { Foreign } from "../../format";

export interface Region {
  id: string;
  name: string;
  location: string;
  url: string;
}

export interface Resolver {
  id: string;
  name: string;
  primary: string;
  secondary: string;
  features: string[];
  url: string;
}

const REGIONS: ReadonlyArray<Omit<Region, "url">> = [
  { id: "me-central-1", name: "Middle East (UAE)", location: "Dubai, UAE" },
  { id: "eu-central-1", name: "Europe Central", location: "Frankfurt, Germany" },
  { id: "eu-west-2", name: "Europe West", location: "London, UK" },
  { id: "eu-west-3", name: "Europe West (Paris)", location: "Paris, France" },
  { id: "us-east-1", name: "US East", location: "N. Virginia, USA" },
  { id: "us-west-2", name: "US West", location: "Oregon, USA" },
];

const RESOLVERS: ReadonlyArray<{ id: string; name: (primary: string) => string; features: string[] }> = [
  { id: "cloudflare", name: (primary) => `Cloudflare ${primary}`, features: ["Fast DoH", "DNSSEC", "Zero-Log"] },
  { id: "google", name: () => "Google Public DNS", features: ["Anycast", "DNSSEC", "EDNS"] },
  { id: "cf-security", name: () => "Cloudflare Security", features: ["Malware Block", "DNSSEC", "Fast DoH"] },
  { id: "adguard", name: () => "AdGuard DNS", features: ["Ad Blocking", "Tracker Block", "Family Safe"] },
];

export function gamingRegions(): Region[] {
  const targets = pageSettings().latencyTargets;
  return REGIONS.map((r) => ({ ...r, url: regionPingUrl(targets, r.id) }));
}

export function dnsResolvers(): Resolver[] {
  const targets = pageSettings().latencyTargets;
  return RESOLVERS.map((r) => {
    const s = targets.resolvers[r.id];
    return {
      id: r.id,
      name: r.name(s.primary),
      primary: s.primary,
      secondary: s.secondary,
      features: r.features,
      // The settings name every resolver listed here.
      url: dnsProbeUrl(targets, r.id)!,
    };
  });
}

export type TargetStatus = "idle" | "testing" | "done" | "error";

export interface TargetRow {
  status: TargetStatus;
  median: number | null;
  min: number | null;
  max: number | null;
  jitter: number | null;
  samples: number[];
  dnssec: boolean | null;
}

export const IDLE_ROW: TargetRow = {
  status: "idle",
  median: null,
  min: null,
  max: null,
  jitter: null,
  samples: [],
  dnssec: null,
};

export function pingLabel(ms: number | null): string {
  if (ms === null) return "No sample";
  if (ms < 50) return "Optimal";
  if (ms < 100) return "Good";
  return "Fair";
}

export function jitterLabel(ms: number | null): string {
  if (ms === null) return "No sample";
  return ms < 5 ? "Stable" : "Moderate";
}

export type RegionColor = "emerald" | "cyan" | "amber" | "rose";

export function regionGrade(median: number): { label: string; color: RegionColor } {
  if (median < 50) return { label: "Optimal", color: "emerald" };
  if (median < 90) return { label: "Good", color: "cyan" };
  if (median < 140) return { label: "Fair", color: "amber" };
  return { label: "High", color: "rose" };
}

const measured = (row: TargetRow | undefined): row is TargetRow & { median: number } =>
  !!row && row.status === "done" && row.median !== null;

// The lowest median among the measured targets, the first in order on a tie.
export function lowestMeasured(ids: string[], rows: Record<string, TargetRow>): string | null {
  let best: string | null = null;
  for (const id of ids) {
    const row = rows[id];
    if (measured(row) && (best === null || row.median < rows[best].median!)) best = id;
  }
  return best;
}

// Only once every resolver has a time is one of them the fastest.
export function fastestResolver(ids: string[], rows: Record<string, TargetRow>): string | null {
  if (ids.length === 0 || !ids.every((id) => measured(rows[id]))) return null;
  return lowestMeasured(ids, rows);
}

export interface SystemDnsInfo {
  adapter_name: Foreign | null;
  current_dns: string[];
  is_dhcp: boolean;
}

export function activeResolver(info: SystemDnsInfo | null, resolvers: Resolver[]): Resolver | null {
  const current = info?.current_dns ?? [];
  return resolvers.find((r) => current.some((a) => a === r.primary || a === r.secondary)) ?? null;
}

// The "System DNS" tile: its main line and the adapter under it.
export function systemDnsTile(
  info: SystemDnsInfo | null,
  active: Resolver | null,
): { value: string; adapter: Foreign } {
  const adapter = info?.adapter_name || "Active Adapter";
  if (active) return { value: active.name, adapter };
  if (info?.is_dhcp) return { value: "DHCP", adapter };
  if (info && info.current_dns.length > 0) return { value: info.current_dns[0], adapter };
  return { value: "Default", adapter };
}

// The program's record as the tab reads it; anything else keeps the last one.
export function readSystemDnsInfo(value: unknown): SystemDnsInfo | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  return {
    adapter_name: typeof v.adapter_name === "string" ? v.adapter_name : null,
    current_dns: Array.isArray(v.current_dns) ? v.current_dns.filter((a): a is string => typeof a === "string") : [],
    is_dhcp: v.is_dhcp === true,
  };
}

export function applyFailureText(e: unknown): string {
  return typeof e === "string" ? e : "Failed to apply DNS settings (elevation may have been cancelled).";
}
