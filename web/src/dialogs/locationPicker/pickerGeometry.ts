// The location picker's arithmetic: where the map starts, how far the pin
// may go, which districts are near, and the phone check's session id and
// countdown. Plain functions; points are [latitude, longitude].
import type { BoundaryFeature, BoundarySet } from "../../geo/boundaries";
import { districtAt, distanceToFeature, featureCentroid, haversineMeters } from "../../geo/geometry";

export type LatLng = [number, number];

export const DEFAULT_RADIUS_M = 40_000;
const MIN_RADIUS_M = 25_000;
const MAX_RADIUS_M = 80_000;
// How far the scan for the nearest district looks before it settles.
const NEAREST_STOP_M = 60_000;

// The centre of the user's IP zone, before any GPS fix: a few cities, else
// the capital; none for countries outside the table.
export function ipZoneCentre(code: string, countryName: string, city: string | null | undefined): LatLng | null {
  const c = code.toUpperCase();
  const name = countryName.toLowerCase();
  const town = (city ?? "").toLowerCase();
  if (c === "TR" || name.includes("turk")) {
    if (town.includes("ankara")) return [39.9334, 32.8597];
    if (town.includes("izmir")) return [38.4237, 27.1428];
    return [41.0082, 28.9784];
  }
  if (c === "EG" || name.includes("egypt")) {
    if (town.includes("alex")) return [31.2001, 29.9187];
    if (town.includes("giza")) return [30.0131, 31.2089];
    return [30.0444, 31.2357];
  }
  const table: Record<string, LatLng> = {
    LB: [33.8938, 35.5018],
    SA: [24.7136, 46.6753],
    AE: [25.2048, 55.2708],
    US: [38.9072, -77.0369],
    GB: [51.5074, -0.1278],
    DE: [52.52, 13.405],
  };
  return table[c] ?? null;
}

// The geofence radius from a GPS accuracy in metres.
export function geofenceRadius(accuracy: number | null | undefined): number {
  if (typeof accuracy !== "number" || !Number.isFinite(accuracy)) return DEFAULT_RADIUS_M;
  return Math.min(MAX_RADIUS_M, Math.max(MIN_RADIUS_M, accuracy));
}

// The map centre held inside the geofence: a centre farther than the radius
// goes back onto the circle along the straight line (in degrees) from the
// base; null when it is inside already.
export function clampToCircle(base: LatLng, centre: LatLng, radius: number): LatLng | null {
  const d = haversineMeters(base[0], base[1], centre[0], centre[1]);
  if (d <= radius) return null;
  const share = radius / d;
  return [base[0] + (centre[0] - base[0]) * share, base[1] + (centre[1] - base[1]) * share];
}

function featureText(f: BoundaryFeature): string {
  const p = f.properties;
  return p.label || p.name || p.id;
}

export interface NearbyDistrict {
  id: string;
  label: string;
}

// Districts within the radius of the base centre, in the locale's order of
// their labels; when none is that close, the single nearest one.
export function nearbyDistricts(
  set: BoundarySet | null,
  base: LatLng,
  radius: number,
  locale?: string,
): NearbyDistrict[] {
  if (!set) return [];
  const near: NearbyDistrict[] = [];
  let nearest: { f: BoundaryFeature; d: number } | null = null;
  for (const f of set.features) {
    if (!f.properties?.id) continue;
    const d = distanceToFeature(f, base[0], base[1], radius);
    if (d <= radius) near.push({ id: f.properties.id, label: featureText(f) });
    else if (!nearest || d < nearest.d) nearest = { f, d };
  }
  if (near.length > 0) return near.sort((a, b) => a.label.localeCompare(b.label, locale));
  if (!nearest) return [];
  return [{ id: nearest.f.properties.id, label: featureText(nearest.f) }];
}

// The district under a point, else the nearest one.
export function pickDistrict(set: BoundarySet | null, point: LatLng): NearbyDistrict | null {
  if (!set || set.features.length === 0) return null;
  const hit = districtAt(point[0], point[1], set);
  if (hit) return { id: hit.id, label: hit.label };
  let best: { f: BoundaryFeature; d: number } | null = null;
  for (const f of set.features) {
    if (!f.properties?.id) continue;
    const d = distanceToFeature(f, point[0], point[1], NEAREST_STOP_M);
    if (!best || d < best.d) best = { f, d };
  }
  return best ? { id: best.f.properties.id, label: featureText(best.f) } : null;
}

// The centroid of the first district naming the city in its label, name or parent.
export function cityCentre(set: BoundarySet, city: string): LatLng | null {
  const wanted = city.trim().toLowerCase();
  if (!wanted) return null;
  const f = set.features.find((x) => {
    const p = x.properties;
    return (p.label || p.name || p.parent || "").toLowerCase().includes(wanted);
  });
  return f ? featureCentroid(f) : null;
}

// The middle of a whole set (the mean of its districts' centroids), for a
// country without an IP-zone centre or a matching city.
export function setCentre(set: BoundarySet): LatLng | null {
  let lat = 0;
  let lng = 0;
  let n = 0;
  for (const f of set.features) {
    const c = featureCentroid(f);
    if (!c) continue;
    lat += c[0];
    lng += c[1];
    n += 1;
  }
  return n === 0 ? null : [lat / n, lng / n];
}

export function featureById(set: BoundarySet | null, id: string): BoundaryFeature | undefined {
  return set?.features.find((f) => f.properties?.id === id);
}

// The device's verification id: a random UUID, else "brolt_desk_" with 13
// random base-36 characters, "_" and the time. Both from the system's random source.
export function newSessionId(now: number = Date.now()): string {
  if (typeof crypto.randomUUID === "function") {
    try {
      return crypto.randomUUID();
    } catch {
      // not a secure context
    }
  }
  const alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  let tail = "";
  while (tail.length < 13) {
    for (const b of crypto.getRandomValues(new Uint8Array(16))) {
      if (b < 252 && tail.length < 13) tail += alphabet[b % 36];
    }
  }
  return `brolt_desk_${tail}_${now}`;
}

export function secondsUntil(expiresAt: string | null, now: number): number {
  if (!expiresAt) return 0;
  const t = new Date(expiresAt).getTime();
  return Number.isFinite(t) ? Math.max(0, Math.floor((t - now) / 1000)) : 0;
}

// "MM:SS", both parts two digits.
export function formatCountdown(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

// Whether a phone's message on the broadcast channel or in the storage
// event is for this dialog's session.
export function isForSession(sessionId: string | null, messageSession: unknown): boolean {
  return messageSession === "direct" || (!!sessionId && messageSession === sessionId);
}
