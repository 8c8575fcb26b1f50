// The household's members; the owner may remove the others.
import { Crown, UserMinus } from "lucide-react";
import { IconButton, Panel } from "../../components";
import { idStart, type Household, type HouseholdMember } from "../../household/household";
import { rawText } from "../../format";
import { plural, useHouseholdText } from "./text";

export function MembersCard({
  household,
  members,
  userId,
  isOwner,
  onRemove,
}: {
  household: Household;
  members: HouseholdMember[];
  userId: string;
  isOwner: boolean;
  onRemove: (memberId: string) => void;
}) {
  const { t, tx } = useHouseholdText();
  return (
    <Panel className="hh-card">
      <h2>{t("household.members")}</h2>
      <ul className="hh-members">
        {members.map((m) => {
          const devices = m.device_ids?.length ?? 0;
          return (
            <li key={rawText(m.user_id)} data-testid="hh-member">
              <div>
                <strong dir="ltr">User {idStart(m.user_id, 8)}...</strong>
                {m.user_id === household.owner_user_id && (
                  <span className="pill pill-update">
                    <Crown size={11} aria-hidden /> {tx("Owner", "المالك")}
                  </span>
                )}
                {m.user_id === userId && <span className="pill pill-ok">{tx("You", "أنت")}</span>}
                <small>
                  {tx("Joined ", "انضم ")}
                  {m.joined_at ? (
                    <bdi className="ltr-run">{new Date(m.joined_at).toLocaleDateString()}</bdi>
                  ) : (
                    "—"
                  )} · {plural(devices, tx("device", "جهاز"), tx("devices", "أجهزة"))}
                </small>
              </div>
              {isOwner && m.user_id !== userId && (
                <IconButton label={tx("Remove Member", "إزالة العضو")} onClick={() => onRemove(rawText(m.user_id))}>
                  <UserMinus size={14} aria-hidden />
                </IconButton>
              )}
            </li>
          );
        })}
      </ul>
    </Panel>
  );
}
