// The household tab's state and commands: the household as loaded from the
// backend, the create and join forms, invites, leaving and removing.
import { useState } from "react";
import type { HouseholdDeps, HouseholdSync } from "../../household/household";
import type { SignedInUser } from "../../shell/services";
import type { HouseholdTabProps } from "../../shell/viewProps";
import { useHouseholdActions } from "./useHouseholdActions";
import { EMPTY_VIEW, useHouseholdData, type Client } from "./useHouseholdData";
import { useCreateForm, useJoinForm } from "./useHouseholdForms";

export type { Client } from "./useHouseholdData";

interface Options {
  client: Client | null;
  user: SignedInUser | null;
  syncedRow: HouseholdTabProps["syncedRow"];
  deps: HouseholdDeps;
  uploads: HouseholdSync;
}

export function useHousehold({ client, user, syncedRow, deps, uploads }: Options) {
  // One flag for every command in flight: the forms and the invite button
  // wait on each other.
  const [busy, setBusy] = useState(false);
  const { loading, view, setView, reload, summary } = useHouseholdData({
    client,
    userId: user?.id ?? null,
    syncedRow,
    deps,
    uploads,
  });
  const create = useCreateForm({ client, user, deps, uploads, reload, setBusy });
  const join = useJoinForm({ client, deps, uploads, reload, setBusy });
  const actions = useHouseholdActions({
    client,
    user,
    household: view.household,
    deps,
    reload,
    setBusy,
    clearView: () => setView({ ...EMPTY_VIEW, status: syncedRow }),
  });

  return { loading, view, summary, busy, create, join, ...actions };
}

export type HouseholdState = ReturnType<typeof useHousehold>;
