// What a member does to the household once in it: invite, revoke an invite,
// leave, remove another member.
import {
  createInvite,
  errorText,
  leaveHousehold,
  removeMember,
  revokeInvite,
  type Household,
  type HouseholdDeps,
} from "../../household/household";
import { afterLead, inPageLanguage } from "../../backend/unreachable";
import { useLang } from "../../i18n/useLang";
import type { SignedInUser } from "../../shell/services";
import type { Client } from "./useHouseholdData";

interface Options {
  client: Client | null;
  user: SignedInUser | null;
  household: Household | null;
  deps: HouseholdDeps;
  reload: () => Promise<void>;
  setBusy: (busy: boolean) => void;
  clearView: () => void;
}

export function useHouseholdActions({ client, user, household, deps, reload, setBusy, clearView }: Options) {
  const { isArabic } = useLang();
  const invitePeople = async () => {
    if (!client || !user || !household) return;
    setBusy(true);
    try {
      await createInvite(client, household.id, user.id, deps.now());
      await reload();
    } catch (err) {
      window.alert(inPageLanguage(afterLead("Failed to generate invite", errorText(err, "")), isArabic));
    } finally {
      setBusy(false);
    }
  };

  const revoke = async (c: string) => {
    if (!client) return;
    try {
      await revokeInvite(client, c);
      await reload();
    } catch (err) {
      console.error("Failed to revoke invite:", err);
    }
  };

  const leave = async () => {
    if (!client || !user || !household || !window.confirm("Are you sure you want to leave this household?")) return;
    try {
      await leaveHousehold(client, household, user.id);
      clearView();
      await reload();
    } catch (err) {
      console.error("Failed to leave household:", err);
    }
  };

  const remove = async (memberId: string) => {
    if (!client || !household || !window.confirm("Remove this member from household?")) return;
    try {
      await removeMember(client, household.id, memberId);
      await reload();
    } catch (err) {
      console.error("Failed to remove member:", err);
    }
  };

  return { invitePeople, revoke, leave, remove };
}
