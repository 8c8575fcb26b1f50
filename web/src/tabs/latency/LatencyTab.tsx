// The latency tab: the background ping and jitter with their chart, and two
// benchmarks run on demand, one target after another: round trips to six
// cloud regions and DNS-over-HTTPS lookups at four resolvers, any of which
// can become the system's DNS.
import { RefreshCw } from "lucide-react";
import { useMemo, useState } from "react";
import { useLang } from "../../i18n/useLang";
import { MeasureHead } from "../../measure";
import type { LatencyTabProps } from "../../shell/viewProps";
import { BenchmarkCard, type BenchmarkView } from "./BenchmarkCard";
import { LatencyTiles } from "./LatencyTiles";
import { PingCard } from "./PingCard";
import { RegionGrid } from "./RegionGrid";
import { ResolverGrid } from "./ResolverGrid";
import {
  activeResolver,
  dnsResolvers,
  fastestResolver,
  gamingRegions,
  lowestMeasured,
  systemDnsTile,
} from "./latencyView";
import { useSystemDns } from "./useSystemDns";
import { useTargetBenchmarks } from "./useTargetBenchmarks";
import "./latency.css";

export function LatencyTab({
  latency,
  latencyError,
  onRefresh,
  detectedIspName,
  detectedCountry,
  district,
}: LatencyTabProps) {
  const { t } = useLang();
  const regions = useMemo(gamingRegions, []);
  const resolvers = useMemo(dnsResolvers, []);
  const [view, setView] = useState<BenchmarkView>("gaming");
  const bench = useTargetBenchmarks(regions, resolvers, { latency, detectedIspName, detectedCountry, district });
  const dns = useSystemDns();

  const showView = (next: BenchmarkView) => {
    setView(next);
    if (next === "dns") void dns.readDnsInfo();
  };

  const newest = latency.length > 0 ? latency[latency.length - 1] : null;
  const bestRegionId = lowestMeasured(
    regions.map((r) => r.id),
    bench.regionRows,
  );
  const bestRegion = regions.find((r) => r.id === bestRegionId) ?? null;
  const active = activeResolver(dns.dnsInfo, resolvers);
  const fastestId = fastestResolver(
    resolvers.map((r) => r.id),
    bench.resolverRows,
  );

  return (
    <div className="measure-tab latency-tab tab-column" data-testid="tab-latency">
      <MeasureHead title={t("latency.title")} subtitle={t("latency.subtitle")}>
        <button type="button" className="button-ghost" onClick={onRefresh} data-testid="latency-refresh">
          <RefreshCw size={14} aria-hidden /> {t("common.refresh")}
        </button>
      </MeasureHead>

      <LatencyTiles
        newest={newest}
        unread={newest === null && latencyError !== null}
        best={bestRegion && { name: bestRegion.name, median: bench.regionRows[bestRegion.id].median }}
        dnsTile={systemDnsTile(dns.dnsInfo, active)}
      />
      <PingCard latency={latency} error={latencyError} />

      <BenchmarkCard view={view} showView={showView} {...bench}>
        {view === "gaming" ? (
          <>
            <p className="measure-subtitle latency-desc">{t("quota.gamingMatrixDesc")}</p>
            <RegionGrid regions={regions} rows={bench.regionRows} />
          </>
        ) : (
          <ResolverGrid
            resolvers={resolvers}
            rows={bench.resolverRows}
            fastestId={fastestId}
            active={active}
            {...dns}
          />
        )}
      </BenchmarkCard>
    </div>
  );
}
