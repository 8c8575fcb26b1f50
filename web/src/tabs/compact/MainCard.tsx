// The widget's main card: the newest ping, what is left of the quota, and
// the speed test button.
import { Gauge } from "lucide-react";
import type { PingSample } from "../../bridge/records";
import { useLang } from "../../i18n/useLang";
import type { QuotaLine } from "./compactModel";

interface MainCardProps {
  newest: PingSample | null;
  jitter: number;
  quota: QuotaLine;
  setupRequired: boolean;
  unlimited: boolean;
  // The usage cannot be read: the plan's size and renewal day only.
  unread: boolean;
  resetDay: number | null;
  testing: boolean;
  onRunTest: () => void;
}

function QuotaFigure({
  quota,
  setupRequired,
  unlimited,
  unread,
  resetDay,
}: Pick<MainCardProps, "quota" | "setupRequired" | "unlimited" | "unread" | "resetDay">) {
  const { t } = useLang();
  if (setupRequired) {
    return (
      <>
        <div className="cv-quota-big">{t("compact.planNotConfigured")}</div>
        <div className="cv-muted">{t("compact.quotaSetupRequired")}</div>
      </>
    );
  }
  if (unlimited) {
    return (
      <>
        <div className="cv-quota-big">UNLIMITED</div>
        <div className="cv-muted">{t("compact.unlimitedData")}</div>
      </>
    );
  }
  if (unread) {
    return (
      <>
        <div className="cv-quota-big">
          <bdi>— {t("common.gb")}</bdi> <span className="cv-quota-unit">{t("compact.left")}</span>
        </div>
        <div className="cv-muted">{t("overview.usedOf", { used: "—", total: quota.quotaGb, pct: "—" })}</div>
        {resetDay !== null && <div className="cv-muted">{t("usage.resetsOn", { day: resetDay })}</div>}
      </>
    );
  }
  return (
    <>
      <div className="cv-quota-big">
        <bdi>
          {quota.leftGb.toFixed(1)} {t("common.gb")}
        </bdi>{" "}
        <span className="cv-quota-unit">{t("compact.left")}</span>
      </div>
      <div className="cv-muted">
        {t("compact.daysLeft", { days: Math.round(quota.daysLeft) })} · {t("compact.used", { pct: quota.usedPct })}
      </div>
      <div className="cv-bar">
        <div className="meter-fill meter-fill-mirror" style={{ width: `${quota.usedPct}%` }} />
      </div>
    </>
  );
}

export function MainCard(p: MainCardProps) {
  const { t } = useLang();
  return (
    <section className="cv-main">
      <div className="cv-ping" data-testid="cv-ping">
        <bdi>
          <span className="cv-ping-value">{p.newest ? p.newest.ping_ms : "—"}</span>
          <span className="cv-ping-unit">{p.jitter !== 0 ? `±${p.jitter}ms` : t("common.ms")}</span>
        </bdi>
      </div>
      <div className="cv-quota" data-testid="cv-quota">
        <QuotaFigure
          quota={p.quota}
          setupRequired={p.setupRequired}
          unlimited={p.unlimited}
          unread={p.unread}
          resetDay={p.resetDay}
        />
      </div>
      <button type="button" className="button-primary cv-test" disabled={p.testing} onClick={p.onRunTest}>
        <Gauge size={15} aria-hidden />
        {p.testing ? t("compact.testing") : t("compact.testSpeed")}
      </button>
    </section>
  );
}
