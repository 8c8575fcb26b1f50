// The latency tab: the background ping and jitter with their chart, and two
// benchmarks run on demand, one target after another: round trips to six
// cloud regions and DNS-over-HTTPS lookups at four resolvers, any of which
// can become the system's DNS.
import { Activity, CheckCircle2, Gamepad2, Globe, RefreshCw, Server, Timer, XCircle, Zap } from "lucide-react";
import { useMemo, useState } from "react";
import { submitLatencyTelemetry, type LatencyTarget } from "../../backend/telemetry";
import {
  applySystemDns,
  getConnectionMedium,
  getSystemDnsInfo,
  probeDnsLatency,
  probeEndpointLatency,
} from "../../bridge/network";
import { Panel, PingChart } from "../../components";
import { useLang } from "../../i18n/useLang";
import type { LatencyTabProps } from "../../shell/viewProps";
import {
  IDLE_ROW,
  activeResolver,
  applyFailureText,
  dnsResolvers,
  fastestResolver,
  gamingRegions,
  jitterLabel,
  lowestMeasured,
  pingLabel,
  readSystemDnsInfo,
  regionGrade,
  systemDnsTile,
  type SystemDnsInfo,
  type TargetRow,
} from "./latencyView";
import "../measure.css";
import "./latency.css";

type View = "gaming" | "dns";
type Rows = Record<string, TargetRow>;

const row = (rows: Rows, id: string) => rows[id] ?? IDLE_ROW;

// A probe that did not answer: told apart from one never run ("—").
function ProbeFailed({ testId }: { testId: string }) {
  return (
    <span className="latency-failed measure-text-rose" data-testid={testId}>
      <XCircle size={14} aria-hidden /> Failed
    </span>
  );
}

export function LatencyTab({ latency, onRefresh, detectedIspName, detectedCountry, district }: LatencyTabProps) {
  const { t } = useLang();
  const regions = useMemo(gamingRegions, []);
  const resolvers = useMemo(dnsResolvers, []);
  const [view, setView] = useState<View>("gaming");
  const [regionRows, setRegionRows] = useState<Rows>({});
  const [resolverRows, setResolverRows] = useState<Rows>({});
  const [pinging, setPinging] = useState(false);
  const [benchmarking, setBenchmarking] = useState(false);
  const [dnsInfo, setDnsInfo] = useState<SystemDnsInfo | null>(null);
  const [applying, setApplying] = useState<string | null>(null);
  const [applyMessage, setApplyMessage] = useState<{ text: string; kind: "success" | "error" } | null>(null);

  const submit = async (rows: LatencyTarget[]) => {
    if (rows.length === 0) return;
    let medium: string | null;
    try {
      medium = await getConnectionMedium();
    } catch {
      medium = null;
    }
    await submitLatencyTelemetry(rows, {
      isp: detectedIspName || null,
      country: detectedCountry,
      district,
      medium,
      // As the service does: nothing measured through a VPN reaches the public figures.
      isVpn: latency.at(-1)?.is_vpn === true,
    });
  };

  const pingAllRegions = async () => {
    setPinging(true);
    const collected: LatencyTarget[] = [];
    for (const region of regions) {
      setRegionRows((rows) => ({ ...rows, [region.id]: { ...row(rows, region.id), status: "testing" } }));
      try {
        const a = await probeEndpointLatency(region.url);
        setRegionRows((rows) => ({
          ...rows,
          [region.id]: {
            status: "done",
            median: a.median_ms,
            min: a.min_ms,
            max: a.max_ms,
            jitter: a.jitter_ms,
            samples: a.samples ?? [],
            dnssec: null,
          },
        }));
        collected.push({
          target_id: region.id,
          target_type: "gaming_region",
          ping_ms: a.median_ms,
          min_ms: a.min_ms,
          max_ms: a.max_ms,
          jitter_ms: a.jitter_ms,
        });
      } catch {
        setRegionRows((rows) => ({ ...rows, [region.id]: { ...row(rows, region.id), status: "error" } }));
      }
    }
    await submit(collected);
    setPinging(false);
  };

  const runDnsBenchmark = async () => {
    setBenchmarking(true);
    const collected: LatencyTarget[] = [];
    for (const resolver of resolvers) {
      setResolverRows((rows) => ({ ...rows, [resolver.id]: { ...row(rows, resolver.id), status: "testing" } }));
      try {
        const a = await probeDnsLatency(resolver.url);
        setResolverRows((rows) => ({
          ...rows,
          [resolver.id]: {
            status: "done",
            median: a.latency_ms,
            min: a.min_ms,
            max: a.max_ms,
            jitter: a.jitter_ms,
            samples: a.samples ?? [],
            dnssec: a.dnssec === true,
          },
        }));
        collected.push({
          target_id: resolver.id,
          target_type: "dns_resolver",
          ping_ms: a.latency_ms,
          min_ms: a.min_ms,
          max_ms: a.max_ms,
          jitter_ms: a.jitter_ms,
        });
      } catch {
        setResolverRows((rows) => ({ ...rows, [resolver.id]: { ...row(rows, resolver.id), status: "error" } }));
      }
    }
    await submit(collected);
    setBenchmarking(false);
  };

  const readDnsInfo = async () => {
    try {
      const info = readSystemDnsInfo(await getSystemDnsInfo());
      if (info) setDnsInfo(info);
    } catch (e) {
      console.error("[LatencyTab] Failed to fetch system DNS info:", e);
    }
  };

  const showView = (next: View) => {
    setView(next);
    if (next === "dns") void readDnsInfo();
  };

  const apply = async (id: string, servers: string[] | null, name: string) => {
    setApplying(id);
    setApplyMessage(null);
    try {
      await applySystemDns(servers);
      setApplyMessage({
        text:
          servers === null
            ? "DNS reset to Automatic (DHCP)!"
            : `${name} applied to ${dnsInfo?.adapter_name || "network interface"}!`,
        kind: "success",
      });
      await readDnsInfo();
    } catch (e) {
      console.error("[LatencyTab] apply_system_dns failed:", e);
      setApplyMessage({ text: applyFailureText(e), kind: "error" });
    } finally {
      setApplying(null);
    }
  };

  const newest = latency.length > 0 ? latency[latency.length - 1] : null;
  const bestRegionId = lowestMeasured(
    regions.map((r) => r.id),
    regionRows,
  );
  const bestRegion = regions.find((r) => r.id === bestRegionId) ?? null;
  const active = activeResolver(dnsInfo, resolvers);
  const dnsTile = systemDnsTile(dnsInfo, active);
  const fastestId = fastestResolver(
    resolvers.map((r) => r.id),
    resolverRows,
  );
  const automatic = !dnsInfo || dnsInfo.is_dhcp || dnsInfo.current_dns.length === 0;

  return (
    <div className="measure-tab latency-tab" data-testid="tab-latency">
      <header className="measure-head">
        <div>
          <h1>{t("latency.title")}</h1>
          <p className="measure-subtitle">{t("latency.subtitle")}</p>
        </div>
        <button type="button" className="button-ghost" onClick={onRefresh} data-testid="latency-refresh">
          <RefreshCw size={14} aria-hidden /> {t("common.refresh")}
        </button>
      </header>

      <div className="measure-tiles">
        <Panel className="measure-tile" accent="purple" cut="sm">
          <div className="measure-tile-label">
            <Activity size={14} aria-hidden /> {t("common.ping")}
          </div>
          <div className="measure-tile-value" data-testid="latency-ping">
            {newest ? newest.ping_ms : "—"}
            {newest && <small>{t("common.ms")}</small>}
          </div>
          <div className="measure-tile-note" dir="auto" data-testid="latency-ping-label">
            {pingLabel(newest ? newest.ping_ms : null)}
          </div>
        </Panel>
        <Panel className="measure-tile" accent="amber" cut="sm">
          <div className="measure-tile-label">
            <Timer size={14} aria-hidden /> {t("common.jitter")}
          </div>
          <div className="measure-tile-value" data-testid="latency-jitter">
            {newest ? `±${newest.jitter_ms}` : "—"}
            {newest && <small>{t("common.ms")}</small>}
          </div>
          <div className="measure-tile-note" dir="auto">
            {jitterLabel(newest ? newest.jitter_ms : null)}
          </div>
        </Panel>
        <Panel className="measure-tile" accent="cyan" cut="sm">
          <div className="measure-tile-label">
            <Gamepad2 size={14} aria-hidden /> Gaming Latency
          </div>
          <div className="measure-tile-value" data-testid="latency-best-region">
            {bestRegion ? regionRows[bestRegion.id].median : "—"}
            {bestRegion && <small>{t("common.ms")}</small>}
          </div>
          <div className="measure-tile-note" dir="auto">
            {bestRegion ? bestRegion.name : "6 regions available"}
          </div>
        </Panel>
        <Panel className="measure-tile" accent="emerald" cut="sm">
          <div className="measure-tile-label">
            <Server size={14} aria-hidden /> System DNS
          </div>
          <div className="measure-tile-value latency-dns-value" data-testid="latency-system-dns">
            {dnsTile.value}
          </div>
          <div className="measure-tile-note" dir="auto">
            {dnsTile.adapter}
          </div>
        </Panel>
      </div>

      <Panel className="measure-card" cut="md">
        <div className="latency-card-head">
          <div>
            <h2>{t("speed.pingOverTime")}</h2>
            <p className="measure-subtitle">{t("speed.pingOverTimeDesc")}</p>
          </div>
          {newest && (
            <div className="latency-chart-figures">
              <span>
                {t("common.ping")} <strong className="num">{newest.ping_ms}</strong> {t("common.ms")}
              </span>
              <span>
                {t("common.jitter")} <strong className="num">±{newest.jitter_ms}</strong> {t("common.ms")}
              </span>
            </div>
          )}
        </div>
        {latency.length === 0 ? (
          <p className="latency-empty" data-testid="latency-no-samples">
            {t("speed.noPingSamples")}
          </p>
        ) : (
          <PingChart samples={latency} />
        )}
      </Panel>

      <Panel className="measure-card" cut="md">
        <div className="latency-card-head">
          <div className="latency-views" role="tablist">
            <button
              type="button"
              role="tab"
              aria-selected={view === "gaming"}
              className={view === "gaming" ? "latency-view latency-view-on" : "latency-view"}
              onClick={() => showView("gaming")}
              data-testid="latency-view-gaming"
            >
              <Gamepad2 size={14} aria-hidden /> Gaming Latency
            </button>
            <button
              type="button"
              role="tab"
              aria-selected={view === "dns"}
              className={view === "dns" ? "latency-view latency-view-on" : "latency-view"}
              onClick={() => showView("dns")}
              data-testid="latency-view-dns"
            >
              <Globe size={14} aria-hidden /> DNS Benchmarker
            </button>
          </div>
          {view === "gaming" ? (
            <button
              type="button"
              className="button-primary"
              disabled={pinging}
              onClick={() => void pingAllRegions()}
              data-testid="latency-ping-regions"
            >
              <Zap size={14} aria-hidden /> {pinging ? "Pinging..." : t("quota.pingAllRegions")}
            </button>
          ) : (
            <button
              type="button"
              className="button-primary"
              disabled={benchmarking}
              onClick={() => void runDnsBenchmark()}
              data-testid="latency-run-dns"
            >
              <Zap size={14} aria-hidden /> {benchmarking ? "Benchmarking..." : t("quota.runDnsBenchmark")}
            </button>
          )}
        </div>

        {view === "gaming" ? (
          <>
            <p className="measure-subtitle latency-desc">{t("quota.gamingMatrixDesc")}</p>
            <div className="latency-grid">
              {regions.map((region) => {
                const r = row(regionRows, region.id);
                const grade = r.status === "done" && r.median !== null ? regionGrade(r.median) : null;
                return (
                  <div
                    key={region.id}
                    className={`latency-target latency-target-${r.status}`}
                    data-testid={`region-${region.id}`}
                    data-status={r.status}
                  >
                    <div className="latency-target-head">
                      <strong dir="auto">{region.name}</strong>
                      {r.status === "testing" ? (
                        <span className="measure-badge measure-badge-grey">Testing...</span>
                      ) : grade ? (
                        <span className={`measure-badge measure-badge-${grade.color}`} data-testid="region-grade">
                          {grade.label}
                        </span>
                      ) : null}
                    </div>
                    <div className="latency-target-sub">{region.location}</div>
                    <div className="latency-target-figure">
                      <span className="latency-target-caption" dir="auto">
                        Ping (Median)
                      </span>
                      {r.status === "error" ? (
                        <ProbeFailed testId="region-median" />
                      ) : (
                        <>
                          <span
                            className={grade ? `num measure-text-${grade.color}` : "num"}
                            data-testid="region-median"
                          >
                            {r.median !== null ? r.median : "—"}
                          </span>
                          <small>ms</small>
                        </>
                      )}
                    </div>
                    {r.min !== null && r.max !== null && (
                      <div className="latency-target-sub num" dir="ltr">
                        {r.min}–{r.max} ms
                      </div>
                    )}
                    <div className="latency-target-row">
                      <span>Jitter</span>
                      <span className="num">{r.jitter !== null ? `±${r.jitter} ms` : "—"}</span>
                    </div>
                  </div>
                );
              })}
            </div>
          </>
        ) : (
          <>
            <div className="latency-dns-current" data-testid="latency-current-dns">
              <span dir="ltr">
                Current DNS ({dnsInfo?.adapter_name || "Active Interface"}):{" "}
                <strong className="num">
                  {automatic ? "Automatic (DHCP / Router Default)" : dnsInfo!.current_dns.join(", ")}
                </strong>
              </span>
              {active && (
                <span className="measure-text-emerald" dir="ltr">
                  <CheckCircle2 size={14} aria-hidden /> Active: {active.name}
                </span>
              )}
              {!automatic && (
                <button
                  type="button"
                  className="button-ghost"
                  disabled={applying !== null}
                  onClick={() => void apply("dhcp", null, "")}
                  data-testid="latency-dns-reset"
                  dir="auto"
                >
                  {applying === "dhcp" ? "Resetting..." : "Reset to Automatic (DHCP)"}
                </button>
              )}
            </div>
            {applyMessage && (
              <div
                className={`measure-notice measure-notice-${applyMessage.kind === "success" ? "emerald" : "rose"}`}
                role={applyMessage.kind === "error" ? "alert" : "status"}
                dir="auto"
                data-testid="latency-apply-message"
              >
                {applyMessage.text}
              </div>
            )}
            <p className="measure-subtitle latency-desc">{t("quota.dnsBenchDesc")}</p>
            <div className="latency-grid latency-grid-dns">
              {resolvers.map((resolver) => {
                const r = row(resolverRows, resolver.id);
                const isActive = active?.id === resolver.id;
                return (
                  <div
                    key={resolver.id}
                    className={`latency-target latency-target-${r.status}`}
                    data-testid={`resolver-${resolver.id}`}
                    data-status={r.status}
                  >
                    <div className="latency-target-head">
                      <strong>{resolver.name}</strong>
                      {fastestId === resolver.id && (
                        <span className="measure-badge measure-badge-emerald" data-testid="resolver-fastest">
                          Fastest
                        </span>
                      )}
                    </div>
                    <div className="latency-target-sub num" dir="ltr">
                      {resolver.primary}
                    </div>
                    <div className="latency-features">
                      {resolver.features.map((f) => (
                        <span key={f} className="latency-feature">
                          {f}
                        </span>
                      ))}
                    </div>
                    <div className="latency-target-figure">
                      <span className="latency-target-caption" dir="auto">
                        DoH Latency
                      </span>
                      {r.status === "testing" ? (
                        <span className="latency-testing">Testing...</span>
                      ) : r.status === "error" ? (
                        <ProbeFailed testId="resolver-latency" />
                      ) : (
                        <>
                          <span className="num" data-testid="resolver-latency">
                            {r.median !== null ? r.median : "—"}
                          </span>
                          <small>ms</small>
                        </>
                      )}
                    </div>
                    {r.jitter !== null && (
                      <div className="latency-target-sub num" dir="ltr">
                        ±{r.jitter} ms jitter
                      </div>
                    )}
                    {r.dnssec !== null && (
                      <div className="latency-target-row">
                        <span>DNSSEC</span>
                        <span className={r.dnssec ? "measure-text-emerald" : ""} data-testid="resolver-dnssec">
                          {r.dnssec ? "Verified ✓" : "Standard"}
                        </span>
                      </div>
                    )}
                    {isActive ? (
                      <div className="latency-in-use measure-text-emerald" dir="auto" data-testid="resolver-active">
                        Active (In Use)
                      </div>
                    ) : (
                      <button
                        type="button"
                        className="button-ghost latency-apply"
                        disabled={applying !== null}
                        onClick={() => void apply(resolver.id, [resolver.primary, resolver.secondary], resolver.name)}
                        data-testid="resolver-apply"
                      >
                        {applying === resolver.id ? "Applying..." : "Set as System DNS"}
                      </button>
                    )}
                  </div>
                );
              })}
            </div>
          </>
        )}
      </Panel>
    </div>
  );
}
