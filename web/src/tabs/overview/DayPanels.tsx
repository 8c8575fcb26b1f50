// The smaller panels under the speed: today's traffic, update protection
// and outage detection.
import { Radar } from "lucide-react";
import { Panel } from "../../components";
import { formatBytes, isolateDate, revealControls } from "../../format";
import { useLang } from "../../i18n/useLang";
import { LinkButton } from "./LinkButton";
import { updatesCard } from "./overviewModel";
import type { OverviewViewProps } from "./overviewProps";

export function TodayPanel(p: OverviewViewProps) {
  const { t } = useLang();
  const usage = p.data.usage;
  const top = usage?.top_processes?.[0];
  return (
    <Panel className="ov-small-panel">
      <div className="ov-head spread-row">
        <h3>{t("overview.todaysUsage")}</h3>
        <LinkButton onClick={() => p.onOpenTab("usage")}>{t("overview.viewAllApps")}</LinkButton>
      </div>
      <div className="ov-figure" data-testid="ov-today">
        <bdi>{p.derived.usageUnread ? "—" : formatBytes(usage?.today_bytes ?? 0)}</bdi>
      </div>
      <div className="ov-muted ov-small" data-testid="ov-top">
        {top ? (
          <>
            {t("overview.topConsumer")}:{" "}
            <b className="ov-strong">
              <bdi>{revealControls(top.process_name)}</bdi>
            </b>{" "}
            <bdi>({formatBytes(top.total_bytes)})</bdi>
          </>
        ) : (
          t("overview.watchingUsage")
        )}
      </div>
    </Panel>
  );
}

export function UpdatesPanel(p: OverviewViewProps) {
  const { t } = useLang();
  const card = updatesCard(p.data.quota, p.derived.unlimited, p.derived.quotaSetupRequired);
  return (
    <Panel className="ov-small-panel">
      <div className="ov-head spread-row">
        <h3>{t("overview.windowsUpdateProtection")}</h3>
        <LinkButton onClick={() => p.onOpenTab("quota")}>{t("overview.viewSchedule")}</LinkButton>
      </div>
      <div className="ov-figure ov-figure-text" data-testid="ov-updates" data-stage={card.stage}>
        {/* The date stays one left-to-right run inside Arabic text. */}
        {card.title ? t(card.title, card.date ? { date: isolateDate(card.date) } : undefined) : "—"}
      </div>
      <div className="ov-muted ov-small">{t(card.desc)}</div>
    </Panel>
  );
}

export function OutagePanel(p: OverviewViewProps) {
  const { t } = useLang();
  const running = p.data.service?.is_running === true;
  return (
    <Panel className="ov-outage" variant="subtle">
      <span className="ov-feature-icon">
        <Radar size={16} aria-hidden />
      </span>
      <div className="ov-outage-text flex-fill">
        <div className="ov-head spread-row">
          <h3>{t("overview.outageAutoDetection")}</h3>
          <span className={`ov-tag ${running ? "ov-tag-ok" : "ov-tag-off"}`} data-testid="ov-outage-tag">
            {running ? t("common.active") : t("overview.standby")}
          </span>
        </div>
        <p className="ov-muted ov-small">{t("overview.outageDesc")}</p>
      </div>
    </Panel>
  );
}
