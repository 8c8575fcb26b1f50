// Where the user is, from the backend's IP geolocation function; what it
// learns is kept in local storage so an offline start still knows.
import { pageSettings } from "../backend/settings";
import { countryPolicy, resolveQuotaPolicy, type QuotaPolicy } from "../isp/recognize";
import { KEYS, readStored, writeStored } from "../storage/storage";
import { countryCodeOfName } from "./countries";
import type { Foreign } from "../text/bidi";

export interface GeoResult {
  countryCode: string; // upper case, "UNKNOWN" when none
  countryName: string;
  isCapped: boolean;
  policy: QuotaPolicy;
  isp?: Foreign;
  city?: Foreign;
  ip?: string;
  region?: Foreign;
  as?: Foreign;
  org?: Foreign;
}

// Texts that stand for "not known".
export function isGeoPlaceholder(field: "isp" | "city" | "other", value: string): boolean {
  if (value === "" || value === "—") return true;
  if (field === "isp") return value === "Auto-detected ISP";
  if (field === "city") return value === "Detected City";
  return false;
}

function known(field: "isp" | "city" | "other", value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const v = value.trim();
  return isGeoPlaceholder(field, v) ? undefined : v;
}

// The country's own name: an Egyptian ISP row would otherwise name the
// country after the ISP.
function countryNameOf(code: string): string {
  return countryPolicy(code).name;
}

function withKnown(base: GeoResult, fields: Partial<Record<"isp" | "city" | "ip" | "region" | "as" | "org", string>>) {
  for (const [k, v] of Object.entries(fields)) if (v) (base as unknown as Record<string, string>)[k] = v;
  return base;
}

export async function lookupGeo(): Promise<GeoResult> {
  try {
    const answer = await fetch(`${pageSettings().backendUrl}/functions/v1/geo`);
    if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
    const g = (await answer.json()) as Record<string, unknown>;
    if (!g || typeof g !== "object") throw new Error("The answer is not an object");

    let code = (known("other", g.countryCode) ?? known("other", g.country) ?? "").toUpperCase();
    if (code.length > 2) code = countryCodeOfName(code);
    const isp = known("isp", g.isp);
    const org = known("other", g.org);
    const as = known("other", g.as);
    const city = known("city", g.city);
    const policy = resolveQuotaPolicy(code, isp, as, org);
    const countryName = countryNameOf(code);

    if (code) {
      writeStored(KEYS.countryCode, code);
      writeStored(KEYS.countryName, countryName);
    }
    if (isp) writeStored(KEYS.isp, isp);
    if (org) writeStored(KEYS.org, org);
    if (as) writeStored(KEYS.as, as);
    if (city) writeStored(KEYS.city, city);

    return withKnown(
      { countryCode: code || "UNKNOWN", countryName, isCapped: policy.hasQuotaCap, policy },
      { isp, city, ip: known("other", g.ip), region: known("other", g.region), as, org },
    );
  } catch (e) {
    console.warn("Could not auto-detect country via geo function:", e);
    const code = known("other", readStored(KEYS.countryCode))?.toUpperCase() || "EG";
    const isp = known("isp", readStored(KEYS.isp));
    const org = known("other", readStored(KEYS.org));
    const as = known("other", readStored(KEYS.as));
    const policy = resolveQuotaPolicy(code, isp, as, org);
    return withKnown(
      { countryCode: code, countryName: countryNameOf(code), isCapped: policy.hasQuotaCap, policy },
      { isp, org, as, city: known("city", readStored(KEYS.city)) },
    );
  }
}
