// Where a latency probe goes: a region's ping endpoint, and a resolver's
// JSON lookup of the fixed probe name (type A).
import type { LatencyTargets } from "../backend/settings";

export function regionPingUrl(targets: LatencyTargets, regionId: string): string {
  return targets.regionPingUrl.split("{region}").join(regionId);
}

// Null for a resolver the settings do not name.
export function dnsProbeUrl(targets: LatencyTargets, resolverId: string): string | null {
  const endpoint = targets.resolvers[resolverId];
  if (!endpoint) return null;
  const query = `name=${encodeURIComponent(targets.dnsProbeName)}&type=A`;
  return `${endpoint.url}${endpoint.url.includes("?") ? "&" : "?"}${query}`;
}
