// The pages' three telemetry submitters. Each asks for consent first, sends
// nothing it would only have to reject, and never throws: a failure is
// logged and answered as nothing sent.
import type { SupabaseClient } from "@supabase/supabase-js";
import { inDesktopShell } from "../bridge";
import { getTelemetryOptIn } from "../bridge/settings";
import { KEYS, readStored, writeStored, type StorageKey } from "../storage/storage";
import { backendClient } from "./client";
import { rawText, type Foreign } from "../text/bidi";

const QUOTA_SPACING_MS = 21_600_000; // 6 h
const DPI_SPACING_MS = 43_200_000; // 12 h

type Client = SupabaseClient | null;

// The program's setting inside the desktop; when the program does not
// answer, no: nothing is sent on a guess, nor on a stored key no page
// writes. Outside the desktop only a stored "true" is consent.
export async function telemetryConsent(): Promise<boolean> {
  if (inDesktopShell()) {
    try {
      return (await getTelemetryOptIn()) === true;
    } catch {
      return false;
    }
  }
  return readStored(KEYS.telemetryOptIn) === "true";
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const tenth = (v: unknown) => (finite(v) ? Math.round(v * 10) / 10 : null);
const hundredth = (v: unknown) => (finite(v) ? Math.round(v * 100) / 100 : null);

export interface LatencyTarget {
  target_id: string;
  target_type: string;
  ping_ms: number;
  min_ms?: number | null;
  max_ms?: number | null;
  jitter_ms?: number | null;
  isp?: Foreign | null;
  country?: Foreign | null;
  district?: Foreign | null;
  connection_medium?: string | null;
}

export interface LatencyContext {
  isp?: Foreign | null;
  country?: Foreign | null;
  district?: Foreign | null;
  medium?: string | null;
  isVpn?: boolean;
}

export async function submitLatencyTelemetry(
  targets: LatencyTarget[],
  context: LatencyContext = {},
  client: Client = backendClient(),
): Promise<number> {
  if (!client || targets.length === 0 || context.isVpn) return 0;
  if (!(await telemetryConsent())) return 0;
  const p_samples = targets.map((t) => ({
    target_id: t.target_id,
    target_type: t.target_type,
    ping_ms: tenth(t.ping_ms),
    min_ms: tenth(t.min_ms),
    max_ms: tenth(t.max_ms),
    jitter_ms: tenth(t.jitter_ms),
    isp: t.isp || context.isp || null,
    country: t.country || context.country || "EG",
    district: t.district || context.district || null,
    connection_medium: t.connection_medium || context.medium || null,
    is_vpn: false,
  }));
  try {
    const { data, error } = await client.rpc("submit_latency_telemetry", { p_samples, p_source: "desktop_app" });
    if (error) {
      console.warn("[Telemetry] Latency submission notice:", error.message);
      return 0;
    }
    return typeof data === "number" ? data : 0;
  } catch (e) {
    console.error("[Telemetry] Error submitting latency batch:", e);
    return 0;
  }
}

// Milliseconds since the last accepted submission under `key`, or null when
// none is stored (a stored text that is no number counts as none).
function sinceLast(key: StorageKey, now: number): number | null {
  const text = rawText(readStored(key));
  if (text === null || text.trim() === "") return null;
  const last = Number(text);
  return Number.isFinite(last) ? now - last : null;
}

// Whether a quota record may go now: callers that must ask the program for
// more first check this before asking.
export function quotaTelemetryDue(now: number = Date.now()): boolean {
  const since = sinceLast(KEYS.lastQuotaTelemetryAt, now);
  return since === null || since >= QUOTA_SPACING_MS;
}

interface Spaced {
  key: StorageKey;
  spacingMs: number;
  rpc: string;
  notice: string;
  failure: string;
}

async function submitSpaced(kind: Spaced, record: Record<string, unknown>, client: Client): Promise<boolean> {
  const since = sinceLast(kind.key, Date.now());
  if (since !== null && since < kind.spacingMs) return false;
  try {
    const { data, error } = await client!.rpc(kind.rpc, { p_telemetry: record });
    if (error) {
      console.warn(kind.notice, error.message);
      return false;
    }
    // Without storage the next trigger sends again: harmless.
    if (data) writeStored(kind.key, String(Date.now()));
    return Boolean(data);
  } catch (e) {
    console.error(kind.failure, e);
    return false;
  }
}

export interface QuotaTelemetry {
  isp: Foreign | null | undefined;
  country?: Foreign | null;
  district?: Foreign | null;
  quota_cap_gb: number;
  cycle_day: number;
  cycle_length_days?: number | null;
  pct_used: number;
  daily_avg_gb?: number | null;
  days_remaining?: number | null;
  is_on_track_to_exhaust?: boolean | null;
  connection_medium?: string | null;
  source?: string | null;
}

export async function submitQuotaTelemetry(values: QuotaTelemetry, client: Client = backendClient()): Promise<boolean> {
  if (!client || !(await telemetryConsent())) return false;
  if (!values.isp || !(values.quota_cap_gb > 0) || !(values.cycle_day >= 1)) return false;
  return submitSpaced(
    {
      key: KEYS.lastQuotaTelemetryAt,
      spacingMs: QUOTA_SPACING_MS,
      rpc: "submit_quota_telemetry",
      notice: "[Telemetry] Quota submission notice:",
      failure: "[Telemetry] Error submitting quota velocity:",
    },
    {
      isp: values.isp,
      country: values.country || "EG",
      district: values.district || null,
      quota_cap_gb: values.quota_cap_gb,
      cycle_day: values.cycle_day,
      cycle_length_days: values.cycle_length_days || 30,
      pct_used: tenth(values.pct_used),
      daily_avg_gb: hundredth(values.daily_avg_gb),
      days_remaining: values.days_remaining ?? null,
      is_on_track_to_exhaust: values.is_on_track_to_exhaust ?? null,
      connection_medium: values.connection_medium || null,
      source: values.source || "desktop_app",
    },
    client,
  );
}

export interface DpiTelemetry {
  isp: Foreign | null | undefined;
  country?: Foreign | null;
  district?: Foreign | null;
  target_protocol?: string | null;
  technique?: string | null;
  status?: string | null;
  ping_impact_ms?: number | null;
  source?: string | null;
}

export async function submitDpiTelemetry(values: DpiTelemetry, client: Client = backendClient()): Promise<boolean> {
  if (!client || !(await telemetryConsent())) return false;
  if (!values.isp) return false;
  return submitSpaced(
    {
      key: KEYS.lastDpiTelemetryAt,
      spacingMs: DPI_SPACING_MS,
      rpc: "submit_dpi_telemetry",
      notice: "[Telemetry] DPI submission notice:",
      failure: "[Telemetry] Error submitting DPI telemetry:",
    },
    {
      isp: values.isp,
      country: values.country || "EG",
      district: values.district || null,
      target_protocol: values.target_protocol || "https",
      technique: values.technique || "split_sni",
      status: values.status || "bypassed",
      ping_impact_ms: values.ping_impact_ms ?? null,
      source: values.source || "desktop_app",
    },
    client,
  );
}
