// The two benchmarks run on demand, one target after another: round trips
// to the cloud regions and DNS-over-HTTPS lookups at the resolvers. What was
// measured goes to the public figures once a run ends.
import { useState, type Dispatch, type SetStateAction } from "react";
import { submitLatencyTelemetry, type LatencyTarget } from "../../backend/telemetry";
import type { PingSample } from "../../bridge/records";
import { getConnectionMedium, probeDnsLatency, probeEndpointLatency } from "../../bridge/network";
import type { Foreign } from "../../format";
import { IDLE_ROW, type TargetRow } from "./latencyView";

export type Rows = Record<string, TargetRow>;
type MeasuredRow = TargetRow & { median: number };

export const rowOf = (rows: Rows, id: string) => rows[id] ?? IDLE_ROW;

export interface BenchmarkContext {
  latency: PingSample[];
  detectedIspName: Foreign;
  detectedCountry: Foreign | null;
  district: Foreign | null;
}

async function regionProbe(url: string): Promise<MeasuredRow> {
  const a = await probeEndpointLatency(url);
  return {
    status: "done",
    median: a.median_ms,
    min: a.min_ms,
    max: a.max_ms,
    jitter: a.jitter_ms,
    samples: a.samples ?? [],
    dnssec: null,
  };
}

async function resolverProbe(url: string): Promise<MeasuredRow> {
  const a = await probeDnsLatency(url);
  return {
    status: "done",
    median: a.latency_ms,
    min: a.min_ms,
    max: a.max_ms,
    jitter: a.jitter_ms,
    samples: a.samples ?? [],
    dnssec: a.dnssec === true,
  };
}

export function useTargetBenchmarks(
  regions: ReadonlyArray<{ id: string; url: string }>,
  resolvers: ReadonlyArray<{ id: string; url: string }>,
  context: BenchmarkContext,
) {
  const [regionRows, setRegionRows] = useState<Rows>({});
  const [resolverRows, setResolverRows] = useState<Rows>({});
  const [pinging, setPinging] = useState(false);
  const [benchmarking, setBenchmarking] = useState(false);

  const submit = async (rows: LatencyTarget[]) => {
    if (rows.length === 0) return;
    let medium: string | null;
    try {
      medium = await getConnectionMedium();
    } catch {
      medium = null;
    }
    await submitLatencyTelemetry(rows, {
      isp: context.detectedIspName || null,
      country: context.detectedCountry,
      district: context.district,
      medium,
      // As the service does: nothing measured through a VPN reaches the public figures.
      isVpn: context.latency.at(-1)?.is_vpn === true,
    });
  };

  const runInTurn = async (
    targets: ReadonlyArray<{ id: string; url: string }>,
    targetType: string,
    probe: (url: string) => Promise<MeasuredRow>,
    setRows: Dispatch<SetStateAction<Rows>>,
  ) => {
    const collected: LatencyTarget[] = [];
    for (const target of targets) {
      setRows((rows) => ({ ...rows, [target.id]: { ...rowOf(rows, target.id), status: "testing" } }));
      try {
        const done = await probe(target.url);
        setRows((rows) => ({ ...rows, [target.id]: done }));
        collected.push({
          target_id: target.id,
          target_type: targetType,
          ping_ms: done.median,
          min_ms: done.min,
          max_ms: done.max,
          jitter_ms: done.jitter,
        });
      } catch {
        setRows((rows) => ({ ...rows, [target.id]: { ...rowOf(rows, target.id), status: "error" } }));
      }
    }
    await submit(collected);
  };

  const pingAllRegions = async () => {
    setPinging(true);
    await runInTurn(regions, "gaming_region", regionProbe, setRegionRows);
    setPinging(false);
  };

  const runDnsBenchmark = async () => {
    setBenchmarking(true);
    await runInTurn(resolvers, "dns_resolver", resolverProbe, setResolverRows);
    setBenchmarking(false);
  };

  return { regionRows, resolverRows, pinging, benchmarking, pingAllRegions, runDnsBenchmark };
}
