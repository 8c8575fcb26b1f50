// The household's name with its members and devices, and the quota figures
// synced from the provider for any member.
import { LogOut, QrCode } from "lucide-react";
import { ForeignName, Panel, Tile } from "../../components";
import type { HouseholdView } from "../../household/household";
import { relativeTime } from "../../household/household";
import { plural, useHouseholdText } from "./text";
import { revealControls } from "../../format";

export function HouseholdHead({
  view,
  isOwner,
  busy,
  onInvite,
  onLeave,
}: {
  view: HouseholdView;
  isOwner: boolean;
  busy: boolean;
  onInvite: () => void;
  onLeave: () => void;
}) {
  const { t, tx } = useHouseholdText();
  const { household, members } = view;
  const deviceCount = new Set(members.flatMap((m) => m.device_ids ?? [])).size;
  return (
    <Panel variant="hero" className="hh-head">
      <div>
        <h1 className="page-title" data-testid="hh-name">
          {revealControls(household?.name)}
        </h1>
        <span className="pill pill-ok">{isOwner ? tx("Owner", "المالك") : tx("Member", "عضو")}</span>
        <p>
          {plural(members.length, tx("member", "عضو"), tx("members", "أعضاء"))} ·{" "}
          {plural(deviceCount, tx("tracked device", "جهاز متتبَّع"), tx("tracked devices", "أجهزة متتبَّعة"))}
        </p>
      </div>
      <div className="hh-actions button-row">
        {isOwner && (
          <button type="button" className="button-primary" disabled={busy} onClick={onInvite}>
            <QrCode size={14} aria-hidden /> {t("household.inviteMembers")}
          </button>
        )}
        <button type="button" className="button-ghost" onClick={onLeave} data-testid="hh-leave">
          <LogOut size={14} aria-hidden /> {isOwner ? t("common.close") : t("household.leaveHousehold")}
        </button>
      </div>
    </Panel>
  );
}

export function SyncedQuotaCard({ status, now }: { status: HouseholdView["status"]; now: Date }) {
  const { t, tx } = useHouseholdText();
  const remaining = status?.remaining_gb;
  return (
    <Panel className="hh-card" accent="emerald">
      <h2>{t("household.groundTruthQuota")}</h2>
      {status ? (
        <>
          <p className="hh-synced">
            ● {tx("Synced from ", "مُزامَن من ")}
            <ForeignName text={status.isp} fallback="WE" /> · {relativeTime(status.last_verified_at, now)}
          </p>
          <div className="hh-plan">
            <Tile className="hh-plan-tile" label={t("quota.planTier", { defaultValue: tx("Plan Tier", "فئة الباقة") })}>
              <ForeignName text={status.plan_name} fallback="Standard Plan" />
            </Tile>
            <Tile
              className="hh-plan-tile"
              label={t("quota.remainingQuota", { defaultValue: tx("Remaining Quota", "الباقة المتبقية") })}
            >
              {remaining === null || remaining === undefined ? (
                "—"
              ) : (
                <bdi className="ltr-run">{`${Number(remaining).toFixed(1)} GB`}</bdi>
              )}
            </Tile>
            <Tile
              className="hh-plan-tile"
              label={t("quota.renewalDate", { defaultValue: tx("Renewal Date", "تاريخ التجديد") })}
            >
              {status.renewal_date ? <bdi className="ltr-run">{status.renewal_date}</bdi> : "—"}
            </Tile>
            <Tile
              className="hh-plan-tile"
              label={t("quota.renewalCost", { defaultValue: tx("Renewal Cost", "تكلفة التجديد") })}
              valueTestId="hh-renewal-cost"
            >
              {status.renewal_cost_egp != null ? (
                <bdi className="ltr-run">{`${status.renewal_cost_egp} EGP`}</bdi>
              ) : (
                "—"
              )}
            </Tile>
          </div>
        </>
      ) : (
        <>
          <p className="hh-synced">{tx("Not Synced Yet", "لم تتم المزامنة بعد")}</p>
          <p>{t("household.groundTruthQuotaDesc")}</p>
        </>
      )}
    </Panel>
  );
}
