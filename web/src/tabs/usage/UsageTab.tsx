// The usage tab: the billing cycle against the quota, a total for the chosen
// timeframe, and every program that used the network. Every figure is the
// program's own answer; the tab only picks which answer to show.
import { CircleOff, RefreshCw, Search, SlidersHorizontal } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { UsageTotals } from "../../bridge/records";
import { getNetworkUsageTotals } from "../../bridge/usage";
import { formatBytes, isolateDate } from "../../format";
import { Panel } from "../../components";
import { useLang } from "../../i18n/useLang";
import type { UsageTabProps } from "../../shell/viewProps";
import {
  TIMEFRAMES,
  cycleFigures,
  datePart,
  mergeShellRecord,
  tableRows,
  timeframe as timeframeOf,
  type QuickFilter,
  type TimeframeId,
} from "./usageModel";
import "./usage.css";

export interface UsageTabViewProps extends Omit<UsageTabProps, "onQuickFilter" | "onOpenQuotaSetup"> {
  onQuickFilter?: (filter: string) => void;
  onOpenQuotaSetup?: () => void;
  // Overrides the offline flag worked out from the service status.
  serviceOffline?: boolean;
}

const QUICK_FILTERS: ReadonlyArray<{ id: QuickFilter; key: string }> = [
  { id: "all", key: "nav.all" },
  { id: "active", key: "nav.activeApps" },
  { id: "high", key: "nav.highUsage" },
];

const pct1 = (v: number) => v.toFixed(1);

export function UsageTab(props: UsageTabViewProps) {
  const { t, isArabic } = useLang();
  const { usage: shellRecord, quota, refreshing } = props;
  const [frame, setFrame] = useState<TimeframeId>("daily");
  const [displayed, setDisplayed] = useState<UsageTotals | null>(shellRecord);
  const [search, setSearch] = useState("");
  const [loading, setLoading] = useState(false);
  const [ownFilter, setOwnFilter] = useState<string>("all");
  const filter = props.onQuickFilter ? props.quickFilter : ownFilter;
  const setFilter = props.onQuickFilter ?? setOwnFilter;

  // The frame's record refreshes the totals; the list stays the one this tab
  // asked for, so a day's list is never replaced by the cycle's.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setDisplayed((d) => mergeShellRecord(shellRecord, d));
  }, [shellRecord, frame]);

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const fetchFrame = async (id: TimeframeId) => {
    setLoading(true);
    try {
      const answer = await getNetworkUsageTotals(timeframeOf(id).sent);
      if (answer && mounted.current) setDisplayed(answer);
    } catch (e) {
      console.error("Failed to fetch usage for timeframe:", e);
    } finally {
      if (mounted.current) setLoading(false);
    }
  };

  // The frame's own record lists the cycle's programs; the daily view asks
  // for the day's.
  useEffect(() => {
    void fetchFrame("daily");
  }, []);

  const pick = (id: TimeframeId) => {
    setFrame(id);
    void fetchFrame(id);
  };
  const refresh = () => {
    props.onRefresh();
    void fetchFrame(frame);
  };

  const current = timeframeOf(frame);
  const figures = cycleFigures(displayed, shellRecord, quota, props.service, props.serviceOffline);
  const metered = figures.quota > 0 && !figures.unlimited;
  const summary = t(current.summary);
  const rows = tableRows(displayed?.top_processes, search, filter);
  const frameIndex = TIMEFRAMES.findIndex((f) => f.id === frame);

  return (
    <div className="usage" data-testid="tab-usage" dir={isArabic ? "rtl" : "ltr"}>
      {figures.offline && (
        <Panel className="us-offline" accent="rose" cut="sm" variant="subtle">
          <CircleOff size={18} aria-hidden className="us-offline-icon" />
          <div className="us-offline-text" data-testid="us-offline">
            <div className="us-head-line">
              <strong>{t("usage.serviceOfflineTitle")}</strong>
              <span className="pill pill-off">{t("common.offline")}</span>
            </div>
            <p>{t("usage.serviceOfflineDesc")}</p>
          </div>
          <button
            type="button"
            className="button-ghost"
            title={t("compact.refreshTitle")}
            disabled={refreshing}
            onClick={refresh}
          >
            <RefreshCw size={14} aria-hidden className={refreshing ? "spin" : undefined} />
            {t("common.retry")}
          </button>
        </Panel>
      )}

      <Panel className="us-cycle" variant="hero" cut="lg">
        <div className="us-cycle-head">
          <div>
            <h2>{t("usage.monthlyCycleUsage")}</h2>
            <div className="us-muted">{t("usage.currentBillingCycle")}</div>
          </div>
          <div className="us-cycle-meta">
            <span data-testid="us-resets">
              {t("usage.resetsOn", { day: figures.resetDay })}
              {typeof quota?.days_remaining === "number" && (
                <>
                  {" · "}
                  {t("compact.daysLeft", { days: Math.round(quota.days_remaining) })}
                </>
              )}
            </span>
            {props.onOpenQuotaSetup && (
              <button type="button" className="button-ghost" onClick={props.onOpenQuotaSetup}>
                <SlidersHorizontal size={14} aria-hidden />
                {t("usage.adjustCycle")}
              </button>
            )}
          </div>
        </div>

        <div className="us-cycle-figure" data-testid="us-cycle-used">
          <bdi>
            {formatBytes(figures.cycleUsed)}
            {metered && (
              <span className="us-cycle-of">
                {" / "}
                {formatBytes(figures.quota)}
                {" ("}
                {pct1(figures.usedPercent)}
                {"%)"}
              </span>
            )}
          </bdi>
        </div>
        {quota?.cycle_start && quota?.next_reset && (
          <div className="us-muted" data-testid="us-cycle-window">
            {t("usage.cycleWindow", {
              start: isolateDate(datePart(quota.cycle_start)),
              end: isolateDate(datePart(quota.next_reset)),
            })}
          </div>
        )}
        <div className="us-today" data-testid="us-today">
          <span>
            {t("usage.colDownloaded")}: <bdi>{formatBytes(displayed?.today_received)}</bdi>
          </span>
          <span>
            {t("usage.colUploaded")}: <bdi>{formatBytes(displayed?.today_sent)}</bdi>
          </span>
        </div>

        {metered ? (
          <div className="us-quota" data-testid="us-quota-bar">
            <div className="us-bar">
              <div style={{ width: `${figures.usedPercent}%` }} />
            </div>
            <div className="us-bar-foot">
              <bdi>{pct1(figures.usedPercent)}% consumed</bdi>
              <bdi>{formatBytes(Math.max(0, figures.quota - figures.cycleUsed))} remaining</bdi>
            </div>
          </div>
        ) : (
          figures.unlimited && (
            <div className="us-unmetered" data-testid="us-unmetered">
              {t("compact.unmeteredLine")} — No monthly data cap
            </div>
          )
        )}

        <div className="us-frame">
          <div className="us-frame-total" data-testid="us-frame-total">
            <span className="us-muted">{t("usage.timeframe")}</span> {summary}:{" "}
            <bdi>{formatBytes(current.total(displayed))}</bdi>
          </div>
          <div className="us-frames" role="tablist">
            <span className="us-frame-marker" style={{ insetInlineStart: `${frameIndex * 20}%` }} aria-hidden />
            {TIMEFRAMES.map((f) => (
              <button
                key={f.id}
                type="button"
                role="tab"
                aria-selected={f.id === frame}
                className={f.id === frame ? "us-frame-on" : undefined}
                data-frame={f.id}
                onClick={() => pick(f.id)}
              >
                {t(f.label)}
              </button>
            ))}
          </div>
        </div>
      </Panel>

      <Panel className="us-apps">
        <div className="us-apps-head">
          <div>
            <h2>
              {t("usage.appDataUsage")} · {summary}
            </h2>
            <div className="us-muted">{t("usage.appDataUsageSubtitle")}</div>
          </div>
          <div className="us-apps-tools">
            <label className="us-search">
              <Search size={14} aria-hidden />
              <input
                type="search"
                value={search}
                placeholder={t("usage.filterApps")}
                aria-label={t("usage.filterApps")}
                onChange={(e) => setSearch(e.target.value)}
              />
            </label>
            <button
              type="button"
              className="icon-button"
              title={t("common.refresh")}
              aria-label={t("common.refresh")}
              disabled={refreshing || loading}
              onClick={refresh}
            >
              <RefreshCw size={15} className={refreshing || loading ? "spin" : undefined} />
            </button>
          </div>
        </div>
        <div className="us-filters">
          <span className="us-muted">{t("nav.quickFilters")}:</span>
          {QUICK_FILTERS.map((f) => (
            <button
              key={f.id}
              type="button"
              className={`us-chip${filter === f.id ? " us-chip-on" : ""}`}
              aria-pressed={filter === f.id}
              onClick={() => setFilter(f.id)}
            >
              {t(f.key)}
            </button>
          ))}
          {loading && <span className="us-muted us-loading">Updating {summary}...</span>}
        </div>
        <div className="us-table-wrap">
          <table className="us-table" data-testid="us-table">
            <thead>
              <tr>
                <th>{t("usage.colApplication")}</th>
                <th>{t("usage.colDownloaded")}</th>
                <th>{t("usage.colUploaded")}</th>
                <th>{t("usage.colTotalData")}</th>
                <th>{t(current.shareColumn)}</th>
              </tr>
            </thead>
            <tbody>
              {rows.length === 0 ? (
                <tr>
                  <td colSpan={5} className="us-empty">
                    <div>{t("usage.noAppsMatch")}</div>
                    <div className="us-muted">Active traffic is recorded continuously by Brolt</div>
                  </td>
                </tr>
              ) : (
                rows.map((r, i) => {
                  const share = typeof r.percentage_of_today === "number" ? r.percentage_of_today : 0;
                  return (
                    <tr key={`${r.process_name}-${i}`}>
                      <td className="us-app" title={r.process_name}>
                        <span className="us-rank">#{i + 1}</span>
                        <bdi>{r.process_name}</bdi>
                      </td>
                      <td>
                        <bdi>{formatBytes(r.bytes_received)}</bdi>
                      </td>
                      <td>
                        <bdi>{formatBytes(r.bytes_sent)}</bdi>
                      </td>
                      <td className="us-strong">
                        <bdi>{formatBytes(r.total_bytes)}</bdi>
                      </td>
                      <td>
                        <div className="us-share">
                          <div className="us-share-bar">
                            <div style={{ width: `${Math.min(share, 100)}%` }} />
                          </div>
                          <bdi>{pct1(share)}%</bdi>
                        </div>
                      </td>
                    </tr>
                  );
                })
              )}
            </tbody>
          </table>
        </div>
      </Panel>
    </div>
  );
}
