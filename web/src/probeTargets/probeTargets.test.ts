import { describe, expect, it } from "vitest";
import type { LatencyTargets } from "../backend/settings";
import { dnsProbeUrl, regionPingUrl } from "./probeTargets";

const targets = (resolverUrl: string): LatencyTargets => ({
  regionPingUrl: "http://127.0.0.1:9/{region}/ping?r={region}",
  resolvers: { cloudflare: { primary: "1.1.1.1", secondary: "1.0.0.1", url: resolverUrl } },
  dnsProbeName: "a b.test",
});

describe("probe targets", () => {
  it("puts the region id in every place the pattern names it", () => {
    expect(regionPingUrl(targets("x"), "eu-central-1")).toBe("http://127.0.0.1:9/eu-central-1/ping?r=eu-central-1");
  });

  it.each([
    ["http://127.0.0.1:8/dns-query", "http://127.0.0.1:8/dns-query?name=a%20b.test&type=A"],
    ["http://127.0.0.1:8/resolve?ct=json", "http://127.0.0.1:8/resolve?ct=json&name=a%20b.test&type=A"],
  ])("appends the escaped lookup to %s", (url, expected) => {
    expect(dnsProbeUrl(targets(url), "cloudflare")).toBe(expected);
  });

  it("has no lookup for a resolver the settings do not name", () => {
    expect(dnsProbeUrl(targets("x"), "adguard")).toBeNull();
  });
});
