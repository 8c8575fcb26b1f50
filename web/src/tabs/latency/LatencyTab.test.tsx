import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PingSample } from "../../bridge/records";
import { installFakeBridge, type CommandHandler, type FakeBridge } from "../../testing/fakeBridge";
import { settle, startOnFakeClock } from "../../testing/pageStart";
import { submitLatencyTelemetry } from "../../backend/telemetry";
import { resetI18n } from "../../i18n";
import { bidiFindings } from "../../testing/bidiScan";
import en from "../../i18n/en.json";
import { LatencyTab } from "./LatencyTab";
import {
  IDLE_ROW,
  activeResolver,
  dnsResolvers,
  fastestResolver,
  gamingRegions,
  jitterLabel,
  lowestMeasured,
  pingLabel,
  regionGrade,
  systemDnsTile,
  type TargetRow,
} from "./latencyView";
import { KEYS } from "../../storage/storage";

vi.mock("../../backend/telemetry", async (original) => {
  const real = await original<typeof import("../../backend/telemetry")>();
  return { ...real, submitLatencyTelemetry: vi.fn(real.submitLatencyTelemetry) };
});

const done = (median: number): TargetRow => ({ ...IDLE_ROW, status: "done", median });

describe("latency tab figures", () => {
  it.each([
    [null, "No sample", "No sample"],
    [4.9, "Optimal", "Stable"],
    [49, "Optimal", "Moderate"],
    [50, "Good", "Moderate"],
    [99, "Good", "Moderate"],
    [100, "Fair", "Moderate"],
  ])("labels %s ms as %s (ping) and %s (jitter)", (ms, ping, jitter) => {
    expect(pingLabel(ms)).toBe(ping);
    expect(jitterLabel(ms)).toBe(jitter);
  });

  it.each([
    [49, "Optimal", "emerald"],
    [50, "Good", "cyan"],
    [89, "Good", "cyan"],
    [90, "Fair", "amber"],
    [139, "Fair", "amber"],
    [140, "High", "rose"],
  ])("grades a region at %s ms as %s", (ms, label, color) => {
    expect(regionGrade(ms)).toEqual({ label, color });
  });

  it("finds the lowest measured target, the first on a tie, and a fastest resolver only when all answered", () => {
    const ids = ["a", "b", "c"];
    expect(lowestMeasured(ids, { a: done(30), b: done(20), c: done(20) })).toBe("b");
    expect(lowestMeasured(ids, { a: { ...IDLE_ROW, status: "error" }, c: done(70) })).toBe("c");
    expect(lowestMeasured(ids, {})).toBeNull();
    expect(fastestResolver(ids, { a: done(30), b: done(20), c: done(25) })).toBe("b");
    expect(fastestResolver(ids, { a: done(30), b: done(20), c: { ...IDLE_ROW, status: "error" } })).toBeNull();
  });

  it("knows the active resolver by either address, and what the System DNS tile says", () => {
    const resolvers = dnsResolvers();
    const google = resolvers.find((r) => r.id === "google")!;
    const info = { adapter_name: "eth0", current_dns: ["192.168.1.1", google.secondary], is_dhcp: false };
    expect(activeResolver(info, resolvers)?.id).toBe("google");
    expect(systemDnsTile(info, google)).toEqual({ value: "Google Public DNS", adapter: "eth0" });
    expect(systemDnsTile({ adapter_name: null, current_dns: ["9.9.9.9"], is_dhcp: false }, null)).toEqual({
      value: "9.9.9.9",
      adapter: "Active Adapter",
    });
    expect(systemDnsTile({ adapter_name: "wlan0", current_dns: ["9.9.9.9"], is_dhcp: true }, null).value).toBe("DHCP");
    expect(systemDnsTile(null, null)).toEqual({ value: "Default", adapter: "Active Adapter" });
  });

  it("builds the targets from the settings the program injects", () => {
    window.__BROLT_SETTINGS__ = {
      latencyTargets: {
        regionPingUrl: "http://127.0.0.1:9/ping?r={region}",
        resolverUrl: "http://127.0.0.1:8/{resolver}/dns-query",
        dnsProbeName: "probe.test",
        resolvers: {},
      },
    };
    try {
      expect(gamingRegions().map((r) => r.url)[0]).toBe("http://127.0.0.1:9/ping?r=me-central-1");
      const cf = dnsResolvers()[0];
      expect(cf).toMatchObject({ name: "Cloudflare 1.1.1.1", primary: "1.1.1.1", secondary: "1.0.0.1" });
      expect(cf.url).toBe("http://127.0.0.1:8/cloudflare/dns-query?name=probe.test&type=A");
    } finally {
      delete window.__BROLT_SETTINGS__;
    }
    expect(dnsResolvers()[1].url).toBe("https://dns.google/resolve?name=example.com&type=A");
  });
});

describe("latency tab", () => {
  let fake: FakeBridge;
  const refresh = vi.fn();
  const samples: PingSample[] = [
    { id: 1, ping_ms: 40, jitter_ms: 6, recorded_at: 1_765_000_000, formatted_time: "", is_vpn: false },
    { id: 2, ping_ms: 52, jitter_ms: 3, recorded_at: 1_765_000_300, formatted_time: "", is_vpn: false },
  ];

  const tab = (latency: PingSample[], latencyError: string | null) => (
    <LatencyTab
      latency={latency}
      latencyError={latencyError}
      onRefresh={refresh}
      detectedIspName="WE"
      detectedCountry="EG"
      district="Maadi"
    />
  );

  function mount(commands: Record<string, CommandHandler>, latency: PingSample[] = samples) {
    fake = installFakeBridge({ label: "dashboard", commands });
    return render(tab(latency, null));
  }

  beforeEach(() => {
    startOnFakeClock();
  });

  afterEach(() => {
    fake?.remove();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("shows the newest sample in its tiles, and dashes without one", () => {
    const { rerender } = mount({});
    expect(screen.getByTestId("latency-ping").textContent).toBe("52ms");
    expect(screen.getByTestId("latency-ping-label").textContent).toBe("Good");
    expect(screen.getByTestId("latency-jitter").textContent).toBe("±3ms");
    // The system DNS is read only by the DNS view.
    expect(screen.getByTestId("latency-system-dns").textContent).toBe("Default");
    rerender(
      <LatencyTab
        latency={[]}
        latencyError={null}
        onRefresh={refresh}
        detectedIspName=""
        detectedCountry={null}
        district={null}
      />,
    );
    expect(screen.getByTestId("latency-ping").textContent).toBe("—");
    expect(screen.getByTestId("latency-ping-label").textContent).toBe("No sample");
    expect(screen.getByTestId("latency-no-samples").textContent).toBe("No ping samples recorded yet.");
  });

  it("says samples it cannot read cannot be read, over the chart of those read last, never that none were recorded", () => {
    const error = "Prepare failed: file is not a database";
    const { rerender } = mount({}, []);
    rerender(tab([], error));
    expect(screen.getByTestId("latency-unread").textContent).toBe(
      `Ping samples cannot be read${en.common.nothingReadYet}${error}`,
    );
    expect(screen.queryByTestId("latency-no-samples")).toBeNull();
    expect(screen.getByTestId("latency-ping").textContent).toBe("—");
    expect(screen.getByTestId("latency-ping-label").textContent).toBe(en.common.cannotBeRead);
    expect(screen.getByTestId("tab-latency").textContent).not.toMatch(/No ping samples|No sample/);

    rerender(tab(samples, error));
    expect(screen.getByTestId("latency-unread").textContent).toContain(en.latency.samplesUnreadHeld);
    expect(screen.getByTestId("latency-ping").textContent).toBe("52ms");
    expect(document.querySelector(".ping-chart")).not.toBeNull();
  });

  it("pings the regions one after another, marks a failed one and keeps going", async () => {
    const order: string[] = [];
    let release!: () => void;
    mount({
      probe_endpoint_latency: ({ url }) => {
        const id = String(url).match(/ec2\.([a-z0-9-]+)\./)![1];
        order.push(id);
        if (id === "eu-west-2") return Promise.reject("TCP connect to x:443 failed on all attempts");
        if (id === "me-central-1") return new Promise((r) => (release = () => r(answer(64))));
        return answer(id === "eu-central-1" ? 48 : 120);
      },
      get_connection_medium: () => "ethernet",
    });
    function answer(median: number) {
      return { median_ms: median, min_ms: median - 4, max_ms: median + 9, jitter_ms: 3, samples: [median] };
    }
    fireEvent.click(screen.getByTestId("latency-ping-regions"));
    await settle();
    // The first region is in flight, the rest wait their turn.
    expect(order).toEqual(["me-central-1"]);
    expect(screen.getByTestId("region-me-central-1").dataset.status).toBe("testing");
    expect(within(screen.getByTestId("region-me-central-1")).getByText("Testing...")).toBeTruthy();
    expect(screen.getByTestId("latency-ping-regions").textContent).toContain("Pinging...");
    release();
    await settle();
    expect(order).toEqual(["me-central-1", "eu-central-1", "eu-west-2", "eu-west-3", "us-east-1", "us-west-2"]);
    expect(screen.getByTestId("region-eu-west-2").dataset.status).toBe("error");
    // A failed probe reads as failed, not as one never run.
    expect(screen.getByTestId("region-eu-west-2").textContent).toContain("Failed");
    expect(screen.getByTestId("region-eu-west-2").textContent).not.toContain("ms");
    const frankfurt = within(screen.getByTestId("region-eu-central-1"));
    expect(frankfurt.getByTestId("region-grade").textContent).toBe("Optimal");
    expect(frankfurt.getByText("44–57 ms")).toBeTruthy();
    expect(screen.getByTestId("latency-best-region").textContent).toBe("48ms");
    expect(screen.getByTestId("latency-ping-regions").textContent).toContain("Ping All Regions");
    // The medium is asked for once, for the telemetry of the answered regions.
    expect(fake.callsOf("get_connection_medium")).toHaveLength(1);
    expect(vi.mocked(submitLatencyTelemetry).mock.lastCall?.[1]).toEqual({
      isp: "WE",
      country: "EG",
      district: "Maadi",
      medium: "ethernet",
      isVpn: false,
    });
  });

  it("in Arabic, says a failed probe failed and keeps the English progress words in their order", async () => {
    localStorage.setItem(KEYS.lang, "ar");
    resetI18n();
    mount({
      probe_endpoint_latency: ({ url }) =>
        String(url).includes("me-central-1") ? Promise.reject("refused") : new Promise(() => {}),
    });
    fireEvent.click(screen.getByTestId("latency-ping-regions"));
    await settle();
    expect(screen.getByTestId("region-me-central-1").textContent).toContain("فشل");
    expect(screen.getByTestId("region-me-central-1").textContent).not.toContain("Failed");
    // "Pinging..." and "Testing..." keep their dots after the word.
    expect(bidiFindings(document.body)).toEqual([]);
  });

  it("marks the telemetry as measured through a VPN when the newest sample was", async () => {
    const vpn = [...samples, { ...samples[1], id: 3, is_vpn: true }];
    mount(
      { probe_endpoint_latency: () => ({ median_ms: 30, min_ms: 28, max_ms: 35, jitter_ms: 2, samples: [30] }) },
      vpn,
    );
    fireEvent.click(screen.getByTestId("latency-ping-regions"));
    await settle();
    expect(vi.mocked(submitLatencyTelemetry).mock.lastCall?.[1]).toMatchObject({ isVpn: true });
  });

  it("benchmarks the resolvers, marks DNSSEC and no fastest while one failed", async () => {
    mount({
      get_system_dns_info: () => Promise.reject("not available"),
      probe_dns_latency: ({ url }) =>
        String(url).includes("adguard")
          ? Promise.reject("All DNS benchmark queries failed")
          : {
              latency_ms: 20,
              min_ms: 18,
              max_ms: 30,
              jitter_ms: 4,
              dnssec: String(url).includes("google"),
              samples: [20],
            },
      get_connection_medium: () => Promise.reject("no route"),
    });
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    fireEvent.click(screen.getByTestId("latency-view-dns"));
    await settle();
    expect(errors).toHaveBeenCalledWith("[LatencyTab] Failed to fetch system DNS info:", "not available");
    fireEvent.click(screen.getByTestId("latency-run-dns"));
    await settle();
    expect(fake.callsOf("probe_dns_latency").map((a) => a.url)).toEqual(dnsResolvers().map((r) => r.url));
    expect(screen.getByTestId("resolver-adguard").dataset.status).toBe("error");
    expect(within(screen.getByTestId("resolver-adguard")).getByTestId("resolver-latency").textContent).toBe(" Failed");
    expect(within(screen.getByTestId("resolver-google")).getByTestId("resolver-dnssec").textContent).toBe("Verified ✓");
    expect(within(screen.getByTestId("resolver-cloudflare")).getByTestId("resolver-dnssec").textContent).toBe(
      "Standard",
    );
    expect(screen.queryByTestId("resolver-fastest")).toBeNull();
  });

  it("applies a resolver's two addresses, resets with null, and says why an apply failed", async () => {
    let info = { adapter_name: "eth0", current_dns: ["1.0.0.1"], is_dhcp: false };
    mount({
      get_system_dns_info: () => info,
      apply_system_dns: ({ servers }) => {
        info = servers ? { ...info, current_dns: servers as string[] } : { ...info, current_dns: [], is_dhcp: true };
        return null;
      },
    });
    fireEvent.click(screen.getByTestId("latency-view-dns"));
    await settle();
    // The secondary address alone makes Cloudflare the active one.
    expect(within(screen.getByTestId("resolver-cloudflare")).getByTestId("resolver-active")).toBeTruthy();
    expect(screen.getByTestId("latency-system-dns").textContent).toBe("Cloudflare 1.1.1.1");

    fireEvent.click(within(screen.getByTestId("resolver-google")).getByTestId("resolver-apply"));
    await settle();
    expect(fake.callsOf("apply_system_dns")[0]).toEqual({ servers: ["8.8.8.8", "8.8.4.4"] });
    expect(screen.getByTestId("latency-apply-message").textContent).toBe("Google Public DNS applied to eth0!");
    expect(screen.getByTestId("latency-system-dns").textContent).toBe("Google Public DNS");

    fireEvent.click(screen.getByTestId("latency-dns-reset"));
    await settle();
    expect(fake.callsOf("apply_system_dns")[1]).toEqual({ servers: null });
    expect(screen.getByTestId("latency-apply-message").textContent).toBe("DNS reset to Automatic (DHCP)!");
    expect(screen.getByTestId("latency-current-dns").textContent).toContain("Automatic (DHCP / Router Default)");
    expect(screen.queryByTestId("latency-dns-reset")).toBeNull();

    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.commands.apply_system_dns = () => Promise.reject({ code: 1223 });
    fireEvent.click(within(screen.getByTestId("resolver-adguard")).getByTestId("resolver-apply"));
    await settle();
    expect(screen.getByTestId("latency-apply-message").textContent).toBe(
      "Failed to apply DNS settings (elevation may have been cancelled).",
    );
    fake.commands.apply_system_dns = () => Promise.reject("Operation failed or was cancelled by user: declined");
    fireEvent.click(within(screen.getByTestId("resolver-adguard")).getByTestId("resolver-apply"));
    await settle();
    expect(screen.getByTestId("latency-apply-message").textContent).toBe(
      "Operation failed or was cancelled by user: declined",
    );
  });
});
