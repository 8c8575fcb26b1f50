// The billing cycle against the quota, today's traffic, and the total of the
// chosen timeframe with the switch between timeframes.
import { SlidersHorizontal } from "lucide-react";
import type { QuotaAndPauseStatus, UsageTotals } from "../../bridge/records";
import { Panel } from "../../components";
import { formatBytes, isolateDate } from "../../format";
import { useLang } from "../../i18n/useLang";
import { TIMEFRAMES, datePart, pct1, timeframe, type CycleFigures, type TimeframeId } from "./usageModel";

export interface CycleCardProps {
  figures: CycleFigures;
  quota: QuotaAndPauseStatus | null;
  displayed: UsageTotals | null;
  // The usage totals cannot be read and none were before.
  unread?: boolean;
  frame: TimeframeId;
  pick: (id: TimeframeId) => void;
  onOpenQuotaSetup?: () => void;
}

export function CycleCard({
  figures,
  quota,
  displayed,
  unread = false,
  frame,
  pick,
  onOpenQuotaSetup,
}: CycleCardProps) {
  const { t } = useLang();
  const metered = figures.quota > 0 && !figures.unlimited;
  // The cycle's use also comes with the quota status; without either, a dash.
  const cycleUnknown = unread && !quota;
  const bytes = (v: number | null | undefined) => (unread ? "—" : formatBytes(v));
  return (
    <Panel className="us-cycle" variant="hero" cut="lg">
      <div className="us-cycle-head head-row head-row-wrap">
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
          {onOpenQuotaSetup && (
            <button type="button" className="button-ghost" onClick={onOpenQuotaSetup}>
              <SlidersHorizontal size={14} aria-hidden />
              {t("usage.adjustCycle")}
            </button>
          )}
        </div>
      </div>

      <div className="us-cycle-figure" data-testid="us-cycle-used">
        <bdi>
          {cycleUnknown ? "—" : formatBytes(figures.cycleUsed)}
          {metered && (
            <span className="us-cycle-of">
              {" / "}
              {formatBytes(figures.quota)}
              {" ("}
              {cycleUnknown ? "—" : pct1(figures.usedPercent)}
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
          {t("usage.colDownloaded")}: <bdi>{bytes(displayed?.today_received)}</bdi>
        </span>
        <span>
          {t("usage.colUploaded")}: <bdi>{bytes(displayed?.today_sent)}</bdi>
        </span>
      </div>

      {metered && cycleUnknown ? null : metered ? (
        <div className="us-quota" data-testid="us-quota-bar">
          <div className="us-bar">
            <div className="meter-fill meter-fill-mirror" style={{ width: `${figures.usedPercent}%` }} />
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

      <FrameSwitch displayed={displayed} unread={unread} frame={frame} pick={pick} />
    </Panel>
  );
}

function FrameSwitch({
  displayed,
  unread,
  frame,
  pick,
}: {
  displayed: UsageTotals | null;
  unread: boolean;
  frame: TimeframeId;
  pick: (id: TimeframeId) => void;
}) {
  const { t } = useLang();
  const current = timeframe(frame);
  const frameIndex = TIMEFRAMES.findIndex((f) => f.id === frame);
  return (
    <div className="us-frame">
      <div className="us-frame-total" data-testid="us-frame-total">
        <span className="us-muted">{t("usage.timeframe")}</span> {t(current.summary)}:{" "}
        <bdi>{unread ? "—" : formatBytes(current.total(displayed))}</bdi>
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
  );
}
