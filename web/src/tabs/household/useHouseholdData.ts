// The household as loaded from the backend, reloaded when the user or the
// synced status changes, with the devices' usage summed for today.
import { useCallback, useEffect, useMemo, useState } from "react";
import type { backendClient } from "../../backend/client";
import {
  loadHousehold,
  summarizeDevices,
  utcDate,
  type HouseholdDeps,
  type HouseholdSync,
  type HouseholdView,
} from "../../household/household";
import type { HouseholdTabProps } from "../../shell/viewProps";

export type Client = NonNullable<ReturnType<typeof backendClient>>;

export const EMPTY_VIEW: HouseholdView = { household: null, members: [], invites: [], usage: [], status: null };

interface Options {
  client: Client | null;
  userId: string | null;
  syncedRow: HouseholdTabProps["syncedRow"];
  deps: HouseholdDeps;
  uploads: HouseholdSync;
}

export function useHouseholdData({ client, userId, syncedRow, deps, uploads }: Options) {
  const [loading, setLoading] = useState(true);
  const [view, setView] = useState<HouseholdView>({ ...EMPTY_VIEW, status: syncedRow });

  // The frame hands in fresh objects on each refresh: the tab reloads when
  // the user or the synced status really changes.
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

  const today = utcDate(deps.now());
  const summary = useMemo(() => summarizeDevices(view.usage, today), [view.usage, today]);

  return { loading, view, setView, reload, summary };
}
