// The provider's synced account: its plan and renewal, or how to sync it.
import { ExternalLink } from "lucide-react";
import { ForeignName, Panel, Tile } from "../../components";
import { isolateName } from "../../format";
import { useLang } from "../../i18n/useLang";
import { IspLogo } from "../../isp";
import { syncedAgo } from "../../quota/quotaLogic";
import type { QuotaTabState } from "./useQuotaTab";
import { openPortal } from "./useQuotaTab";

export function SmartQuotaCard({
  state: { synced, portalIsp, portal, f },
  onOpenQuotaSetup,
}: {
  state: QuotaTabState;
  onOpenQuotaSetup?: () => void;
}) {
  const { t } = useLang();
  const ago = synced ? syncedAgo(synced.last_verified_at, Date.now()) : "";

  return (
    <Panel className="quota-smart stack" accent="cyan">
      <div className="quota-card-head">
        <IspLogo name={portalIsp} size="lg" />
        <h3>{t("quota.smartQuota")}</h3>
        <span className="quota-badge quota-badge-cyan">{t("quota.available")}</span>
        {synced && (
          <span className="quota-badge quota-badge-emerald">
            {t("quota.synced")} <bdi>{ago || "live"}</bdi>
          </span>
        )}
      </div>
      <p className="muted-text" dir="auto">
        {synced
          ? "Real account balance and billing cycle verified directly from your provider"
          : `Activate real-time quota telemetry & billing renewal sync for ${isolateName(portalIsp)}.`}
      </p>
      <div className="quota-actions button-row">
        <button
          type="button"
          className="button-primary"
          title={`Open ${portal.url} in default browser`}
          onClick={() => void openPortal(portal.url)}
        >
          <ExternalLink size={14} aria-hidden />{" "}
          {portal.id === "telecomEgypt"
            ? t("quota.openTeToSync")
            : t("quota.openPortalToSync", { portal: portal.name })}
        </button>
        {onOpenQuotaSetup && (
          <button type="button" className="quota-button plain-button" onClick={onOpenQuotaSetup}>
            {f.setupRequired ? t("overview.configurePlan", "Configure Plan") : t("quota.editPlan")}
          </button>
        )}
      </div>
      {synced ? (
        <>
          <div className="figure-tiles quota-tiles-4">
            <Tile className="quota-tile figure-tile" label={t("quota.planTier")}>
              {synced.plan_name ? (
                <ForeignName text={synced.plan_name} />
              ) : (
                <bdi>
                  <ForeignName text={synced.isp} /> Plan
                </bdi>
              )}
            </Tile>
            <Tile className="quota-tile figure-tile" label={t("quota.remainingQuota")}>
              <bdi>
                {synced.has_quota_cap === false
                  ? "Uncapped"
                  : typeof synced.remaining_gb === "number"
                    ? `${synced.remaining_gb.toFixed(1)} GB`
                    : "—"}
              </bdi>
            </Tile>
            <Tile className="quota-tile figure-tile" label={t("quota.renewalDate")}>
              {synced.renewal_date ? <bdi className="ltr-run">{synced.renewal_date}</bdi> : "—"}
            </Tile>
            <Tile className="quota-tile figure-tile" label={t("quota.renewalCost")}>
              <bdi>{synced.renewal_cost_egp != null ? `${synced.renewal_cost_egp} EGP` : "—"}</bdi>
            </Tile>
          </div>
          <p className="quota-small">
            <bdi>Synchronized securely via the Brolt browser extension from your verified self-care session.</bdi>
          </p>
        </>
      ) : (
        <div className="quota-notice">
          <strong>{t("quota.syncNoticeTitle")}</strong>
          <p>{t("quota.syncNoticeDesc")}</p>
          <button type="button" className="quota-button plain-button" onClick={onOpenQuotaSetup}>
            <bdi>Activate Smart Quota</bdi>
          </button>
        </div>
      )}
    </Panel>
  );
}
