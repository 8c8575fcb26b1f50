// The beta checklist dialog: every item with the tester's progress, kept
// live from the backend while open, with manual ticks and issue flags.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useMemo, useState } from "react";
import { ModalFrame } from "../../components";
import { useLang } from "../../i18n/useLang";
import type { BetaModalProps } from "../../shell/viewProps";
import "./beta.css";
import { MANUAL_NOTE, testerId as resolveTesterId, type ItemStatus } from "../../beta/betaChecklist";
import { flaggedCount, inCategory, verifiedCount, type CategoryFilter } from "./checklistModel";
import { CategoryTabs, ChecklistHead, ChecklistProgress, ChecklistRow } from "./ChecklistViews";
import { useChecklist } from "./useChecklist";

export function BetaModal({ open, onClose, backend, userId, onRecheck }: BetaModalProps) {
  const { t } = useLang();
  const client = backend as SupabaseClient | null;
  const tester = useMemo(() => resolveTesterId(userId), [userId]);
  const { items, progress, loading, load, write } = useChecklist(open, client, tester);
  const [category, setCategory] = useState<CategoryFilter>("all");
  const [rechecking, setRechecking] = useState(false);
  const [flagging, setFlagging] = useState<string | null>(null);
  const [flagText, setFlagText] = useState("");

  if (!open) return null;

  const statusOf = (id: string): ItemStatus => progress.get(id)?.status ?? "pending";
  const verified = verifiedCount(items, progress);
  const shown = inCategory(items, category);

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
  const flagEdit = (id: string) => ({
    text: flagText,
    setText: setFlagText,
    cancel: () => setFlagging(null),
    post: () => {
      const note = flagText.trim();
      if (!note) return;
      write(id, "flagged", note);
      setFlagging(null);
    },
  });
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
    <ModalFrame onClose={onClose} className="beta-modal" testId="beta-modal">
      <ChecklistHead tester={tester} rechecking={rechecking} onRecheck={() => void recheck()} onClose={onClose} />
      <ChecklistProgress verified={verified} flagged={flaggedCount(items, progress)} total={items.length} />
      <CategoryTabs category={category} countOf={(c) => inCategory(items, c).length} onCategory={setCategory} />
      <ul className="beta-items" data-testid="beta-items">
        {loading ? (
          <li className="beta-muted">{t("betaChecklist.loading")}</li>
        ) : shown.length === 0 ? (
          <li className="beta-muted">{t("betaChecklist.emptyCategory")}</li>
        ) : (
          shown.map((item) => (
            <ChecklistRow
              key={item.id}
              item={item}
              row={progress.get(item.id)}
              status={statusOf(item.id)}
              onToggleManual={() => toggleManual(item.id)}
              onFlag={() => openFlag(item.id)}
              flagEdit={flagging === item.id ? flagEdit(item.id) : null}
            />
          ))
        )}
      </ul>
      <footer className="beta-foot">
        <span>{t("betaChecklist.footerInfo")}</span>
        <span>v1.0-beta</span>
      </footer>
    </ModalFrame>
  );
}
