// The checklist's items and the tester's progress: read when the dialog
// opens, kept live from the backend while open, and saved on each change.
import type { RealtimeChannel, SupabaseClient } from "@supabase/supabase-js";
import { useCallback, useEffect, useState } from "react";
import {
  ITEMS_TABLE,
  PROGRESS_TABLE,
  type ChecklistItem,
  type ItemStatus,
  type ProgressRow,
} from "../../beta/betaChecklist";

export function useChecklist(open: boolean, client: SupabaseClient | null, tester: string) {
  const [items, setItems] = useState<ChecklistItem[]>([]);
  const [progress, setProgress] = useState<Map<string, ProgressRow>>(new Map());
  const [loading, setLoading] = useState(true);

  const load = useCallback(async () => {
    if (!client) {
      setLoading(false);
      return;
    }
    try {
      const [list, rows] = await Promise.all([
        client.from(ITEMS_TABLE).select("*").order("sort_order", { ascending: true }),
        client.from(PROGRESS_TABLE).select("*").eq("tester_user_id", tester),
      ]);
      if (list.error) throw list.error;
      if (rows.error) throw rows.error;
      setItems((list.data ?? []) as ChecklistItem[]);
      setProgress(new Map(((rows.data ?? []) as ProgressRow[]).map((r) => [r.item_id, r])));
    } catch (e) {
      console.error("[BetaModal] Error loading checklist:", e);
    } finally {
      setLoading(false);
    }
  }, [client, tester]);

  useEffect(() => {
    if (!open) return;
    setLoading(true);
    void load();
    if (!client) return;
    let channel: RealtimeChannel | null = null;
    try {
      channel = client
        .channel("beta-checklist-realtime")
        .on(
          "postgres_changes",
          { event: "*", schema: "public", table: PROGRESS_TABLE, filter: `tester_user_id=eq.${tester}` },
          (change) => {
            const row = change.new as ProgressRow | undefined;
            if (row?.item_id) setProgress((p) => new Map(p).set(row.item_id, row));
          },
        )
        .subscribe();
    } catch (e) {
      console.warn("[BetaModal] Live updates unavailable:", e);
    }
    return () => {
      if (channel) void client.removeChannel(channel);
    };
  }, [open, client, tester, load]);

  const write = useCallback(
    (itemId: string, status: ItemStatus, note: string | null) => {
      const row: ProgressRow = {
        tester_user_id: tester,
        item_id: itemId,
        status,
        note,
        updated_at: new Date().toISOString(),
      };
      setProgress((p) => new Map(p).set(itemId, row));
      if (!client) return;
      void Promise.resolve(client.from(PROGRESS_TABLE).upsert(row, { onConflict: "tester_user_id,item_id" })).catch(
        (e) => console.error("[BetaModal] Could not save progress:", e),
      );
    },
    [client, tester],
  );

  return { items, progress, loading, load, write };
}
