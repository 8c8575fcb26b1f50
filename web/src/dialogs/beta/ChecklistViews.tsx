// The checklist dialog's parts: its head, the progress bar, the category
// tabs and one item with its flag box.
import { AlertTriangle, CheckCircle2, Clock, Flag, RefreshCw } from "lucide-react";
import { CloseButton, IconButton } from "../../components";
import { useLang } from "../../i18n/useLang";
import { updateAge, type ChecklistItem, type ItemStatus, type ProgressRow } from "../../beta/betaChecklist";
import { CATEGORIES, TAGS, verifiedPercent, type CategoryFilter } from "./checklistModel";

export function ChecklistHead({
  tester,
  rechecking,
  onRecheck,
  onClose,
}: {
  tester: string;
  rechecking: boolean;
  onRecheck: () => void;
  onClose: () => void;
}) {
  const { t } = useLang();
  return (
    <header className="beta-modal-head">
      <span className="beta-dot" aria-hidden />
      <div className="beta-modal-titles">
        <h2>{t("betaChecklist.title")}</h2>
        <span className="beta-muted">
          {t("betaChecklist.testerId")} <code>{tester.slice(0, 8)}...</code> • {t("betaChecklist.discordSync")}
        </span>
      </div>
      <IconButton label={t("betaChecklist.recheckTip")} disabled={rechecking} onClick={onRecheck}>
        <RefreshCw size={15} className={rechecking ? "spin" : undefined} />
      </IconButton>
      <CloseButton onClick={onClose} />
    </header>
  );
}

export function ChecklistProgress({ verified, flagged, total }: { verified: number; flagged: number; total: number }) {
  const { t } = useLang();
  return (
    <div className="beta-progress">
      <span data-testid="beta-verified">
        {t("betaChecklist.verified")}: {verified} / {total}
      </span>
      {flagged > 0 && (
        <span className="beta-flagged-count">
          {t("betaChecklist.issues")}: {flagged}
        </span>
      )}
      <div className="beta-bar">
        <div style={{ width: `${verifiedPercent(verified, total)}%` }} />
      </div>
    </div>
  );
}

export function CategoryTabs({
  category,
  countOf,
  onCategory,
}: {
  category: CategoryFilter;
  countOf: (c: CategoryFilter) => number;
  onCategory: (c: CategoryFilter) => void;
}) {
  const { t } = useLang();
  return (
    <div className="beta-categories" role="tablist">
      {CATEGORIES.map((c) => (
        <button
          key={c}
          type="button"
          role="tab"
          aria-selected={category === c}
          className={`beta-category${category === c ? " beta-category-active" : ""}`}
          onClick={() => onCategory(c)}
        >
          {t(`betaChecklist.${c}`)} ({countOf(c)})
        </button>
      ))}
    </div>
  );
}

function StateIcon({ status }: { status: ItemStatus }) {
  return (
    <span className="beta-state" aria-label={status}>
      {status === "auto_checked" ? (
        <CheckCircle2 size={16} className="beta-ok" />
      ) : status === "flagged" ? (
        <AlertTriangle size={16} className="beta-warn" />
      ) : (
        <Clock size={16} className="beta-muted" />
      )}
    </span>
  );
}

export interface FlagEdit {
  text: string;
  setText(text: string): void;
  cancel(): void;
  post(): void;
}

function FlagBox({ edit }: { edit: FlagEdit }) {
  const { t } = useLang();
  return (
    <div className="beta-flag-box">
      <label>
        {t("betaChecklist.describeIssue")}
        <textarea
          autoFocus
          value={edit.text}
          placeholder={t("betaChecklist.issuePlaceholder")}
          onChange={(e) => edit.setText(e.target.value)}
        />
      </label>
      <div className="beta-flag-actions">
        <button type="button" className="button-ghost" onClick={edit.cancel}>
          {t("betaChecklist.cancel")}
        </button>
        <button type="button" className="button-primary" disabled={!edit.text.trim()} onClick={edit.post}>
          {t("betaChecklist.flagAndPost")}
        </button>
      </div>
    </div>
  );
}

export function ChecklistRow({
  item,
  row,
  status,
  onToggleManual,
  onFlag,
  flagEdit,
}: {
  item: ChecklistItem;
  row: ProgressRow | undefined;
  status: ItemStatus;
  onToggleManual: () => void;
  onFlag: () => void;
  // Only while this item's flag box is open.
  flagEdit: FlagEdit | null;
}) {
  const { t } = useLang();
  const age = row?.updated_at && updateAge(row.updated_at);
  return (
    <li className={`beta-item beta-item-${status}`} data-item={item.id}>
      <div className="beta-item-main">
        {item.auto_checkable ? (
          <StateIcon status={status} />
        ) : (
          <input
            type="checkbox"
            title="Click to toggle manual verification"
            checked={status === "manually_checked"}
            onChange={onToggleManual}
          />
        )}
        <div className="beta-item-text">
          <span className="beta-item-label">
            {item.label} {TAGS[status] && <span className={`beta-tag beta-tag-${status}`}>{TAGS[status]}</span>}
          </span>
          <span className="beta-muted">
            {t("betaChecklist.signal")} {item.detection_method}
            {age && ` • ${age}`}
          </span>
          {status === "flagged" && row?.note && (
            <span className="beta-note">
              {t("betaChecklist.testerNote")} {row.note}
            </span>
          )}
        </div>
        <IconButton label={t("betaChecklist.flagTip")} onClick={onFlag}>
          <Flag size={14} />
        </IconButton>
      </div>
      {flagEdit && <FlagBox edit={flagEdit} />}
    </li>
  );
}
