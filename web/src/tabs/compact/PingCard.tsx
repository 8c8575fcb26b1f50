// Ping stability: the sparkline (or the baseline while samples gather), the
// shield's reach of Roblox and Discord, and the recent minimum, average and
// maximum. While the samples cannot be read, a line says so, above the
// sparkline of those read last if any, never the baseline.
import type { ShieldProbeResult, ShieldStatus } from "../../bridge/records";
import { useLang } from "../../i18n/useLang";
import { unreadTitleKey, type HistoryView } from "../../measure/historyRead";
import { DISCORD_DOMAIN, ROBLOX_DOMAIN, reachable, type PingStats, type SparkPoint } from "./compactModel";
import { Sparkline } from "./Sparkline";
import { openDashboard } from "./useWidget";

function ReachChip({ name, domain, shield, probes }: { name: string; domain: string } & ShieldProps) {
  const runs = shield?.running === true;
  const ok = runs && reachable(domain, probes, shield);
  const tip = `${name}: ${runs ? (ok ? "Reachable / Unblocked" : "Blocked") : "Shield Inactive"}`;
  return (
    <button
      type="button"
      className={`cv-chip${ok ? " cv-chip-ok" : ""}`}
      title={tip}
      onClick={() => openDashboard("shield")}
      data-testid={`cv-chip-${name.toLowerCase()}`}
    >
      {name}
      {ok && " ✓"}
    </button>
  );
}

interface ShieldProps {
  shield: ShieldStatus | null;
  probes: ShieldProbeResult[] | null;
}

interface PingCardProps extends ShieldProps {
  view: HistoryView;
  error: string | null;
  stats: PingStats;
  points: SparkPoint[];
}

export function PingCard({ view, error, stats, points, shield, probes }: PingCardProps) {
  const { t, isArabic } = useLang();
  const unread = view === "unread" || view === "unreadHeld";
  return (
    <section className="cv-pingcard">
      <div className="cv-pingcard-head inline-row">
        <span className="cv-title">{isArabic ? "استقرار البنج" : "Ping Stability"}</span>
        {shield?.installed && (
          <span className="cv-chips">
            <ReachChip name="Roblox" domain={ROBLOX_DOMAIN} shield={shield} probes={probes} />
            <ReachChip name="Discord" domain={DISCORD_DOMAIN} shield={shield} probes={probes} />
          </span>
        )}
        <button type="button" className="cv-link" onClick={() => openDashboard("speed")} data-testid="cv-ping-button">
          <bdi>{stats.current > 0 ? `${stats.current} ms` : t("compact.viewAll")}</bdi>
        </button>
      </div>
      {unread && (
        <div className="cv-ping-unread" role="alert" title={error ?? undefined} data-testid="cv-ping-unread">
          {t(unreadTitleKey("latency", error))}
        </div>
      )}
      {points.length >= 2 ? (
        <Sparkline points={points} spike={stats.spike} />
      ) : unread ? null : (
        <div className="cv-baseline" data-testid="cv-baseline">
          <div dir="auto">
            {stats.current > 0 ? `${stats.current} ms · Monitoring baseline` : "Collecting ping samples..."}
          </div>
          <div className="cv-muted" dir="auto">
            Background pinger monitors for gaming spikes
          </div>
        </div>
      )}
      {view !== "unread" && (
        <div className="cv-pingfoot" data-testid="cv-pingfoot">
          <bdi>
            Min: {stats.min}ms · Avg: {stats.avg}ms · Max:{" "}
            <span className={stats.max > 100 ? "cv-hot" : undefined}>{stats.max}ms</span>
          </bdi>
          <span className={stats.spike ? "cv-hot" : "cv-calm"}>{stats.spike ? "Ping Spike" : "Stable"}</span>
        </div>
      )}
    </section>
  );
}
