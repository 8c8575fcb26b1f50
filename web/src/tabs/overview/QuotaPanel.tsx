// The month's quota: what is left, how fast it goes, or what is missing.
import { TriangleAlert } from "lucide-react";
import { Panel } from "../../components";
import { useLang } from "../../i18n/useLang";
import { quotaFigures, wholeDays } from "./overviewModel";
import type { OverviewViewProps } from "./overviewProps";

// A figure computed from gigabytes: short, never a float's tail.
const gb = (v: number) => String(Number(v.toFixed(2)));

export function QuotaPanel(p: OverviewViewProps) {
  const { t } = useLang();
  const { derived, data } = p;
  const details = (
    <button type="button" className="button-ghost" onClick={() => p.onOpenTab("quota")}>
      {t("quota.techDetails", "Quota details")}
    </button>
  );
  if (derived.unlimited) {
    return (
      <Panel variant="hero" cut="lg" className="ov-quota" accent="emerald">
        <div className="ov-head spread-row">
          <h2>{t("overview.monthlyQuota")}</h2>
          <span className="ov-tag ov-tag-ok">● {t("settings.policyUncapped", "Uncapped")}</span>
        </div>
        <div className="ov-quota-big" data-testid="ov-quota-main">
          UNLIMITED
        </div>
        <p className="ov-muted">{t("overview.unmeteredDesc")}</p>
        <div className="ov-actions">{details}</div>
      </Panel>
    );
  }
  if (derived.quotaSetupRequired) {
    return (
      <Panel variant="hero" cut="lg" className="ov-quota" accent="amber">
        <div className="ov-head spread-row">
          <h2>{t("overview.monthlyQuota")}</h2>
          <span className="ov-tag ov-tag-warn">{t("overview.setupRequired")}</span>
        </div>
        <h3 className="ov-quota-title" data-testid="ov-quota-main">
          {t("overview.quotaSetupRequiredTitle")}
        </h3>
        <p className="ov-muted">{t("overview.quotaSetupRequiredDesc")}</p>
        <div className="ov-actions">
          <button type="button" className="button-primary" onClick={p.onOpenQuotaSetup}>
            {t("overview.configurePlan")}
          </button>
        </div>
      </Panel>
    );
  }
  if (derived.quotaUnread) {
    // The plan is known, the usage is not: its size and renewal day, and a
    // dash for every figure.
    return (
      <Panel variant="hero" cut="lg" className="ov-quota">
        <div className="ov-head spread-row">
          <h2>{t("overview.monthlyQuota")}</h2>
        </div>
        <div className="ov-quota-big" data-testid="ov-quota-main">
          <bdi className="ltr-run">— GB</bdi> <span className="ov-quota-unit">{t("overview.remaining")}</span>
        </div>
        <div className="ov-muted" data-testid="ov-quota-used">
          {t("overview.usedOf", { used: "—", total: gb(derived.quotaGb), pct: "—" })}
          {derived.resetDay !== null && (
            <>
              {" · "}
              {t("usage.resetsOn", { day: derived.resetDay })}
            </>
          )}
        </div>
        <div className="ov-actions">{details}</div>
      </Panel>
    );
  }
  const f = quotaFigures(derived.usedGb, derived.totalGb, data.quota);
  return (
    <Panel variant="hero" cut="lg" className="ov-quota">
      <div className="ov-head spread-row">
        <h2>{t("overview.monthlyQuota")}</h2>
        <span className="ov-tag">{t("overview.normal")}</span>
      </div>
      <div className="ov-quota-big" data-testid="ov-quota-main">
        {/* The figure and its unit read left to right as one, as in the widget. */}
        <bdi className="ltr-run">{derived.remainingGb.toFixed(1)} GB</bdi>{" "}
        <span className="ov-quota-unit">{t("overview.remaining")}</span>
      </div>
      <div className="ov-muted" data-testid="ov-quota-used">
        {t("overview.usedOf", { used: derived.usedGb.toFixed(1), total: gb(derived.totalGb), pct: f.usedPct })}
        {" · "}
        {t("overview.daysLeft", { days: wholeDays(f.daysLeft) })}
      </div>
      <div className={`ov-bar${f.overPace ? " ov-bar-hot" : ""}`} role="presentation">
        <div className="meter-fill meter-fill-mirror" style={{ width: `${f.usedPct}%` }} />
      </div>
      <div className="ov-quota-foot spread-row">
        <span className="ov-muted">
          {t("overview.dayProgress", { current: wholeDays(f.daysElapsed), total: wholeDays(f.cycleDays) })}
        </span>
        {f.overPace ? (
          <span className="ov-pace ov-pace-hot" data-testid="ov-pace">
            <TriangleAlert size={13} aria-hidden /> {t("overview.overPaceMonth")}
          </span>
        ) : (
          <span className="ov-pace" data-testid="ov-pace">
            {t("overview.onTrackMonth")}
          </span>
        )}
      </div>
      <div className="ov-actions">{details}</div>
    </Panel>
  );
}
