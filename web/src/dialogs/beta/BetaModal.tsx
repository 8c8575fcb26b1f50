// The beta checklist dialog: every item with the tester's progress, kept
// live from the backend while open, with manual ticks and issue flags.
import type { RealtimeChannel, SupabaseClient } from "@supabase/supabase-js";
import { AlertTriangle, CheckCircle2, Clock, Flag, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { useLang } from "../../i18n/useLang";
import { CloseButton } from "../../components";
import type { BetaModalProps } from "../../shell/viewProps";
import "./beta.css";
import {
  ITEMS_TABLE,
  MANUAL_NOTE,
  PROGRESS_TABLE,
  testerId as resolveTesterId,
  updateAge,
  type Category,
  type ChecklistItem,
  type ItemStatus,
  type ProgressRow,
} from "./betaChecklist";

const CATEGORIES: Array<"all" | Category> = ["all", "desktop", "extension", "website"];
const TAGS: Partial<Record<ItemStatus, string>> = {
  auto_checked: "AUTO-CHECKED",
  manually_checked: "MANUAL-PASS",
  flagged: "FLAGGED",
};

export function verifiedCount(rows: Iterable<ProgressRow>): number {
  let n = 0;
  for (const r of rows) if (r.status === "auto_checked" || r.status === "manually_checked") n++;
  return n;
}

export function BetaModal({ open, onClose, backend, userId, onRecheck }: BetaModalProps) {
  const { t, isArabic } = useLang();
  const client = backend as SupabaseClient | null;
  const tester = useMemo(() => resolveTesterId(userId), [userId]);
  const [items, setItems] = useState<ChecklistItem[]>([]);
  const [progress, setProgress] = useState<Map<string, ProgressRow>>(new Map());
  const [loading, setLoading] = useState(true);
  const [category, setCategory] = useState<"all" | Category>("all");
  const [rechecking, setRechecking] = useState(false);
  const [flagging, setFlagging] = useState<string | null>(null);
  const [flagText, setFlagText] = useState("");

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

  if (!open) return null;

  const statusOf = (id: string): ItemStatus => progress.get(id)?.status ?? "pending";
  const verified = verifiedCount(progress.values());
  const flagged = [...progress.values()].filter((r) => r.status === "flagged").length;
  const countOf = (c: "all" | Category) => (c === "all" ? items.length : items.filter((i) => i.category === c).length);
  const shown = category === "all" ? items : items.filter((i) => i.category === category);

  const toggleManual = (id: string) => {
    const next: ItemStatus = statusOf(id) === "manually_checked" ? "pending" : "manually_checked";
    write(id, next, next === "manually_checked" ? MANUAL_NOTE : null);
  };
  const openFlag = (id: string) => {
    if (flagging === id) {
      setFlagging(null);
      return;
    }
    setFlagging(id);
    setFlagText(progress.get(id)?.note ?? "");
  };
  const postFlag = (id: string) => {
    const note = flagText.trim();
    if (!note) return;
    write(id, "flagged", note);
    setFlagging(null);
  };
  const recheck = async () => {
    setRechecking(true);
    try {
      await onRecheck();
    } finally {
      setRechecking(false);
      void load();
    }
  };

  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div
        className="modal beta-modal"
        role="dialog"
        aria-modal="true"
        dir={isArabic ? "rtl" : "ltr"}
        data-testid="beta-modal"
        onClick={(e) => e.stopPropagation()}
      >
        <header className="beta-modal-head">
          <span className="beta-dot" aria-hidden />
          <div className="beta-modal-titles">
            <h2>{t("betaChecklist.title")}</h2>
            <span className="beta-muted">
              {t("betaChecklist.testerId")} <code>{tester.slice(0, 8)}...</code> • {t("betaChecklist.discordSync")}
            </span>
          </div>
          <button
            type="button"
            className="icon-button"
            title={t("betaChecklist.recheckTip")}
            disabled={rechecking}
            onClick={() => void recheck()}
          >
            <RefreshCw size={15} className={rechecking ? "spin" : undefined} />
          </button>
          <CloseButton onClick={onClose} />
        </header>

        <div className="beta-progress">
          <span data-testid="beta-verified">
            {t("betaChecklist.verified")}: {verified} / {items.length}
          </span>
          {flagged > 0 && (
            <span className="beta-flagged-count">
              {t("betaChecklist.issues")}: {flagged}
            </span>
          )}
          <div className="beta-bar">
            <div style={{ width: `${items.length ? Math.min(100, (verified / items.length) * 100) : 0}%` }} />
          </div>
        </div>

        <div className="beta-categories" role="tablist">
          {CATEGORIES.map((c) => (
            <button
              key={c}
              type="button"
              role="tab"
              aria-selected={category === c}
              className={`beta-category${category === c ? " beta-category-active" : ""}`}
              onClick={() => setCategory(c)}
            >
              {t(`betaChecklist.${c}`)} ({countOf(c)})
            </button>
          ))}
        </div>

        <ul className="beta-items" data-testid="beta-items">
          {loading ? (
            <li className="beta-muted">{t("betaChecklist.loading")}</li>
          ) : shown.length === 0 ? (
            <li className="beta-muted">{t("betaChecklist.emptyCategory")}</li>
          ) : (
            shown.map((item) => {
              const row = progress.get(item.id);
              const status = statusOf(item.id);
              return (
                <li key={item.id} className={`beta-item beta-item-${status}`} data-item={item.id}>
                  <div className="beta-item-main">
                    {item.auto_checkable ? (
                      <span className="beta-state" aria-label={status}>
                        {status === "auto_checked" ? (
                          <CheckCircle2 size={16} className="beta-ok" />
                        ) : status === "flagged" ? (
                          <AlertTriangle size={16} className="beta-warn" />
                        ) : (
                          <Clock size={16} className="beta-muted" />
                        )}
                      </span>
                    ) : (
                      <input
                        type="checkbox"
                        title="Click to toggle manual verification"
                        checked={status === "manually_checked"}
                        onChange={() => toggleManual(item.id)}
                      />
                    )}
                    <div className="beta-item-text">
                      <span className="beta-item-label">
                        {item.label}{" "}
                        {TAGS[status] && <span className={`beta-tag beta-tag-${status}`}>{TAGS[status]}</span>}
                      </span>
                      <span className="beta-muted">
                        {t("betaChecklist.signal")} {item.detection_method}
                        {row?.updated_at && updateAge(row.updated_at) && ` • ${updateAge(row.updated_at)}`}
                      </span>
                      {status === "flagged" && row?.note && (
                        <span className="beta-note">
                          {t("betaChecklist.testerNote")} {row.note}
                        </span>
                      )}
                    </div>
                    <button
                      type="button"
                      className="icon-button"
                      title={t("betaChecklist.flagTip")}
                      onClick={() => openFlag(item.id)}
                    >
                      <Flag size={14} />
                    </button>
                  </div>
                  {flagging === item.id && (
                    <div className="beta-flag-box">
                      <label>
                        {t("betaChecklist.describeIssue")}
                        <textarea
                          autoFocus
                          value={flagText}
                          placeholder={t("betaChecklist.issuePlaceholder")}
                          onChange={(e) => setFlagText(e.target.value)}
                        />
                      </label>
                      <div className="beta-flag-actions">
                        <button type="button" className="button-ghost" onClick={() => setFlagging(null)}>
                          {t("betaChecklist.cancel")}
                        </button>
                        <button
                          type="button"
                          className="button-primary"
                          disabled={!flagText.trim()}
                          onClick={() => postFlag(item.id)}
                        >
                          {t("betaChecklist.flagAndPost")}
                        </button>
                      </div>
                    </div>
                  )}
                </li>
              );
            })
          )}
        </ul>

        <footer className="beta-foot">
          <span>{t("betaChecklist.footerInfo")}</span>
          <span>v1.0-beta</span>
        </footer>
      </div>
    </div>
  );
}
