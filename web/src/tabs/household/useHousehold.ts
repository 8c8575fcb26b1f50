// The household tab's state and commands: the household as loaded from the
// backend, the create and join forms, invites, leaving and removing.
import { useCallback, useEffect, useMemo, useState, type FormEvent } from "react";
import type { backendClient } from "../../backend/client";
import {
  createHousehold,
  createInvite,
  errorText,
  joinHousehold,
  leaveHousehold,
  loadHousehold,
  normalizeCode,
  removeMember,
  revokeInvite,
  summarizeDevices,
  utcDate,
  type HouseholdDeps,
  type HouseholdSync,
  type HouseholdView,
} from "../../household/household";
import { onJoinCode, takeJoinCode } from "../../household/joinLink";
import type { SignedInUser } from "../../shell/services";
import type { HouseholdTabProps } from "../../shell/viewProps";

export type Client = NonNullable<ReturnType<typeof backendClient>>;

const EMPTY_VIEW: HouseholdView = { household: null, members: [], invites: [], usage: [], status: null };

interface Options {
  client: Client | null;
  user: SignedInUser | null;
  syncedRow: HouseholdTabProps["syncedRow"];
  deps: HouseholdDeps;
  uploads: HouseholdSync;
}

export function useHousehold({ client, user, syncedRow, deps, uploads }: Options) {
  const [loading, setLoading] = useState(true);
  const [view, setView] = useState<HouseholdView>({ ...EMPTY_VIEW, status: syncedRow });
  const [createOpen, setCreateOpen] = useState(false);
  const [name, setName] = useState("");
  const [joinOpen, setJoinOpen] = useState(false);
  const [code, setCode] = useState("");
  const [consent, setConsent] = useState(false);
  const [joinError, setJoinError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // The frame hands in fresh objects on each refresh: the tab reloads when
  // the user or the synced status really changes.
  const userId = user?.id ?? null;
  const statusKey = JSON.stringify(syncedRow ?? null);
  const reload = useCallback(async () => {
    if (!client || !userId) {
      setLoading(false);
      return;
    }
    try {
      setView(await loadHousehold(client, userId, syncedRow, deps.now()));
    } catch (e) {
      console.error("[HouseholdTab] Fetch error:", e);
      setView({ ...EMPTY_VIEW, status: syncedRow });
    } finally {
      setLoading(false);
    }
  }, [client, userId, statusKey, deps]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    void reload();
    if (client && userId) void uploads.run(false).catch(() => {});
  }, [reload]); // eslint-disable-line react-hooks/exhaustive-deps

  // A join link opened from outside fills the form, also when it came while
  // another tab was shown (the frame holds its code until this tab takes it).
  useEffect(() => {
    const open = () => {
      const code = takeJoinCode();
      if (code === null) return;
      setCode(normalizeCode(code));
      setJoinError(null);
      setJoinOpen(true);
    };
    open();
    return onJoinCode(open);
  }, []);

  const today = utcDate(deps.now());
  const summary = useMemo(() => summarizeDevices(view.usage, today), [view.usage, today]);
  const { household } = view;

  const submitCreate = async (e: FormEvent) => {
    e.preventDefault();
    if (!client || !user || !name.trim()) return;
    setBusy(true);
    try {
      await createHousehold(client, user.id, name, deps);
      setCreateOpen(false);
      setName("");
      await reload();
      void uploads.run(true);
    } catch (err) {
      window.alert(errorText(err, "Failed to create household"));
    } finally {
      setBusy(false);
    }
  };

  const submitJoin = async (e: FormEvent) => {
    e.preventDefault();
    if (!client || !code.trim() || !consent) return;
    setBusy(true);
    setJoinError(null);
    const failure = await joinHousehold(client, code, deps);
    if (failure !== null) {
      setJoinError(failure);
    } else {
      setJoinOpen(false);
      setCode("");
      setConsent(false);
      await reload();
      void uploads.run(true);
    }
    setBusy(false);
  };

  const openJoin = () => {
    setJoinError(null);
    setJoinOpen(true);
  };

  const invitePeople = async () => {
    if (!client || !user || !household) return;
    setBusy(true);
    try {
      await createInvite(client, household.id, user.id, deps.now());
      await reload();
    } catch (err) {
      window.alert(`Failed to generate invite: ${errorText(err, "")}`);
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
      setView({ ...EMPTY_VIEW, status: syncedRow });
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

  return {
    loading,
    view,
    summary,
    busy,
    create: { open: createOpen, setOpen: setCreateOpen, name, setName, submit: submitCreate },
    join: {
      open: joinOpen,
      setOpen: setJoinOpen,
      openForm: openJoin,
      code,
      setCode,
      consent,
      setConsent,
      error: joinError,
      submit: submitJoin,
    },
    invitePeople,
    revoke,
    leave,
    remove,
  };
}

export type HouseholdState = ReturnType<typeof useHousehold>;
