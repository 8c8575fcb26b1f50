// The household tab: create or join a home group, invite, see what each
// computer of the home used, leave.
import { Home, Loader2 } from "lucide-react";
import { backendClient } from "../../backend/client";
import { pageSettings } from "../../backend/settings";
import { Panel } from "../../components";
import { householdSync, joinUrl, realDeps, type HouseholdDeps, type HouseholdSync } from "../../household/household";
import type { HouseholdTabProps } from "../../shell/viewProps";
import { DevicesCard } from "./DevicesCard";
import "./household.css";
import { HouseholdForms } from "./HouseholdForms";
import { HouseholdHead, SyncedQuotaCard } from "./HouseholdHead";
import { InviteCard } from "./InviteCard";
import { MembersCard } from "./MembersCard";
import { NoHouseholdView } from "./NoHouseholdView";
import { useHouseholdText } from "./text";
import { useHousehold, type Client } from "./useHousehold";

export interface HouseholdTabOwnProps extends HouseholdTabProps {
  // The page's backend client and the program, unless a test hands in others.
  client?: Client | null;
  deps?: HouseholdDeps;
  sync?: HouseholdSync;
}

export function HouseholdTab({
  user,
  syncedRow,
  onOpenSignIn,
  client: given,
  deps = realDeps,
  sync,
}: HouseholdTabOwnProps) {
  const { t } = useHouseholdText();
  const client = given === undefined ? backendClient() : given;
  const uploads = sync ?? householdSync();
  const state = useHousehold({ client, user, syncedRow, deps, uploads });

  if (!client || !user) {
    return (
      <Panel className="hh-hero" variant="hero">
        <div className="hh-center" data-testid="tab-household">
          <Home size={32} aria-hidden />
          <h1 className="page-title">{t("household.title")}</h1>
          <p>{t("household.unauthSubtitle")}</p>
          <button type="button" className="button-primary" onClick={onOpenSignIn}>
            {t("household.signInToGetStarted")}
          </button>
        </div>
      </Panel>
    );
  }

  if (state.loading) {
    return (
      <div className="hh-center" data-testid="tab-household">
        <Loader2 className="spin" size={24} aria-hidden />
        <span>{t("common.loading")}</span>
      </div>
    );
  }

  const { view } = state;
  const { household, members, invites } = view;
  if (!household) {
    return (
      <div className="hh tab-column tab-column-snug" data-testid="tab-household">
        <NoHouseholdView onJoin={state.join.openForm} onCreate={() => state.create.setOpen(true)} />
        <HouseholdForms state={state} />
      </div>
    );
  }

  const isOwner = household.owner_user_id === user.id;
  const invite = invites[0] ?? null;
  return (
    <div className="hh tab-column tab-column-snug" data-testid="tab-household">
      <HouseholdHead
        view={view}
        isOwner={isOwner}
        busy={state.busy}
        onInvite={() => void state.invitePeople()}
        onLeave={() => void state.leave()}
      />
      <SyncedQuotaCard status={view.status} now={deps.now()} />
      <DevicesCard summary={state.summary} userId={user.id} />
      {isOwner && invite && (
        <InviteCard
          invite={invite}
          link={joinUrl(pageSettings().makerSiteUrl, invite.code)}
          onRevoke={() => void state.revoke(invite.code)}
        />
      )}
      <MembersCard
        household={household}
        members={members}
        userId={user.id}
        isOwner={isOwner}
        onRemove={(id) => void state.remove(id)}
      />
      <HouseholdForms state={state} />
    </div>
  );
}
