// What the shield tab knows without asking the program: its profiles, the
// four probed services, the status it shows before the first answer, and
// the small texts it derives from the add-on's numbers.
import { pageSettings } from "../../backend/settings";
import type { ShieldAutotuneResult, ShieldProfileScore, ShieldStatus } from "../../bridge/records";
import { KEYS, readStored, writeStored } from "../../storage/storage";

export const POLL_MS = 4_000;
export const ACTION_NOTICE_MS = 3_500;
export const SETTING_NOTICE_MS = 4_000;

export interface ShieldProfile {
  id: string;
  name: string;
  description: string;
  badge: string;
}

export const PROFILES: ShieldProfile[] = [
  {
    id: "tr-superonline",
    name: "Turkcell Superonline (Recommended)",
    description:
      "Recommended setting. Restores Discord voice chat, Roblox avatars, images & online games on Superonline.",
    badge: "Recommended",
  },
  {
    id: "tr-superonline-2",
    name: "Superonline (Direct Fast)",
    description: "Direct gaming mode. Ideal when you already use a custom DNS such as Cloudflare (1.1.1.1) or Google.",
    badge: "Direct Mode",
  },
  {
    id: "tr-superonline-5",
    name: "Superonline (Strict Networks)",
    description: "Alternative setting for strict subnets if the default setting does not connect.",
    badge: "Strict Mode",
  },
  {
    id: "tr-superonline-6",
    name: "Superonline (Alternative)",
    description: "Direct unblock mode without changing DNS settings.",
    badge: "Alternative",
  },
  {
    id: "tr-superonline-3",
    name: "Superonline (Compatibility)",
    description: "Maximum compatibility for older routers and fiber modems.",
    badge: "Compatibility",
  },
  {
    id: "tr-general",
    name: "Türk Telekom & Vodafone TR",
    description: "Optimized for Türk Telekom, Vodafone, and regional fiber providers across Turkey.",
    badge: "TTNet / Vodafone",
  },
  {
    id: "eg-we",
    name: "Egypt & Regional (WE)",
    description: "Optimized for Telecom Egypt (WE), Vodafone, and regional fiber filters in Egypt.",
    badge: "Egypt & Regional",
  },
  {
    id: "universal",
    name: "Universal Shield (Global)",
    description: "Universal bypass mode that works worldwide for blocked voice chat and gaming servers.",
    badge: "Global",
  },
];

export const FIRST_PROFILE = "tr-superonline";
export const DIRECT_FAST_PROFILE = "tr-superonline-2";

export function profileById(id: string | null | undefined): ShieldProfile | undefined {
  return PROFILES.find((p) => p.id === id);
}

// The rows of the service card, in the probe's target order.
export const SERVICE_LABELS = ["Roblox Web", "Avatars & Icons", "Roblox CDN", "Discord & Voice"] as const;

export interface ServiceRow {
  label: string;
  host: string;
  url: string;
}

// The hosts come from the program's settings, so each row names the host
// the program probes and finds its result by URL.
export function serviceRows(hosts: string[] = pageSettings().shieldProbeHosts): ServiceRow[] {
  return SERVICE_LABELS.map((label, i) => ({ label, host: hosts[i] ?? "", url: `https://${hosts[i] ?? ""}` }));
}

export const DEFAULT_STATUS: ShieldStatus = {
  installed: true,
  running: false,
  active_profile: "tr-superonline",
  active_profile_name: "Turkcell Superonline (Alt 4: Mode -5 + DNS 5353)",
  uptime_seconds: null,
  watchdog_enabled: true,
  auto_heals_count: 0,
  last_auto_heal_at: null,
  isp_detected: "Turkcell Superonline",
  country_detected: "Turkey",
  error: null,
};

// The last status the tab saw, or the built-in one when there is none or it
// is not a status record.
export function readStoredStatus(): ShieldStatus {
  const text = readStored(KEYS.shieldLastStatus);
  if (!text) return DEFAULT_STATUS;
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) return parsed as ShieldStatus;
  } catch {
    // falls through to the built-in status
  }
  return DEFAULT_STATUS;
}

export function storeStatus(status: ShieldStatus): void {
  // When storage fails, the next visit starts from the built-in status.
  writeStored(KEYS.shieldLastStatus, JSON.stringify(status));
}

export function formatUptime(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !(seconds > 0)) return "0s";
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

// Time since the last self-heal, from Unix seconds.
export function healAge(lastHealAt: number, nowSeconds: number): string {
  const ago = Math.max(0, Math.floor(nowSeconds - lastHealAt));
  if (ago < 60) return `${ago}s ago`;
  if (ago < 3600) return `${Math.floor(ago / 60)}m ago`;
  return `${Math.floor(ago / 3600)}h ago`;
}

export function probeChip(serviceName: string): "Web" | "Img" | "CDN" | "Voice" {
  if (serviceName.includes("Web")) return "Web";
  if (serviceName.includes("Avatars")) return "Img";
  if (serviceName.includes("CDN")) return "CDN";
  return "Voice";
}

export function averageLatencyText(avgMs: number): string {
  return avgMs < 900 ? `${avgMs} ms ping` : "Timeout";
}

// The auto-tune's chosen candidate, and whether it reached any service at
// all: a search where nothing got through has no best profile, and the
// program leaves the add-on as it was.
export function bestCandidate(tune: ShieldAutotuneResult): ShieldProfileScore | undefined {
  return tune.candidate_scores.find((c) => c.profile_id === tune.best_profile_id);
}

export function gotThrough(tune: ShieldAutotuneResult): boolean {
  return (bestCandidate(tune)?.reachable_count ?? 0) > 0;
}

// Every target failed. An empty list proves nothing, so it shows no notice.
export function allBlocked(results: Array<{ reachable: boolean }>): boolean {
  return results.length > 0 && results.every((r) => !r.reachable);
}

// The message of a failure as the program or the page raised it.
export function failureText(e: unknown): string {
  if (e && typeof e === "object" && "message" in e && typeof (e as Error).message === "string") {
    return (e as Error).message;
  }
  return String(e);
}
