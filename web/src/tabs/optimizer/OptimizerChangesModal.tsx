// The optimizer's technical inspector: what each preset setting is, by the
// mechanism that changes it, before and now.
import { Copy } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { pageSettings } from "../../backend";
import { Modal } from "../../components";
import { changeSections } from "./changeSections";
import { activePreset, inspectorSummary, type OptimizerAuditRecord, type RestoreInfo } from "./optimizerLogic";
import type { OptimizerTexts } from "./optimizerTexts";
import { revealControls } from "../../format";

const COPIED_MS = 2000;

export function OptimizerChangesModal({
  audit,
  restore,
  texts,
  onClose,
  onRevert,
  reverting,
}: {
  audit: OptimizerAuditRecord | null;
  restore: RestoreInfo | null;
  texts: OptimizerTexts;
  onClose: () => void;
  onRevert: () => Promise<void>;
  reverting: boolean;
}) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const a = audit ?? {};
  const snapshotPath = pageSettings().optimizerSnapshotPath;
  const hasSnapshot = !!(a.has_restore_snapshot || restore);
  const preset = activePreset(audit, restore);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(inspectorSummary(audit, restore, snapshotPath));
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (e) {
      console.warn("[OptimizerTab] Copy failed:", e);
    }
  };

  return (
    <Modal title={texts.inspectorTitle} onClose={onClose} testId="optimizer-inspector">
      <div className="opt-inspector">
        <div className="opt-inspector-head">
          {preset && <span className="opt-pill">{preset.toUpperCase()}</span>}
          <p className="muted-text">{texts.inspectorSubtitle}</p>
          <p>
            {texts.activeAdapterLabel} <strong>{revealControls(a.adapter_name) || texts.activeNetworkAdapter}</strong> ·{" "}
            <span className={hasSnapshot ? "opt-good" : "muted-text"}>
              {hasSnapshot ? texts.snapshotSaved : texts.defaultState}
            </span>
          </p>
          <button type="button" className="opt-button plain-button" title={texts.copyTip} onClick={() => void copy()}>
            <Copy size={13} aria-hidden /> {copied ? texts.copied : texts.copy}
          </button>
        </div>
        <div className="opt-sections">
          {changeSections(a, restore, texts, pageSettings().latencyTargets.resolvers.cloudflare).map((s) => (
            <section key={s.title} className="opt-section">
              <header>
                <strong>{s.title}</strong>
                <code dir="auto">{s.mechanism}</code>
              </header>
              {s.rows.map(([k, v]) => (
                <div key={k} className="opt-section-row">
                  <span className="muted-text" dir="auto">
                    {k}
                  </span>
                  <span dir="auto">{v}</span>
                </div>
              ))}
              <p className="opt-small">{s.note}</p>
            </section>
          ))}
        </div>
        <p className="opt-small">
          {texts.backupPath} <code dir="ltr">{snapshotPath}</code>
        </p>
        <div className="opt-actions">
          {hasSnapshot && (
            <button
              type="button"
              className="opt-button plain-button"
              disabled={reverting}
              onClick={() => void onRevert()}
            >
              {texts.revertBaseline}
            </button>
          )}
          <button type="button" className="button-primary" onClick={onClose}>
            {texts.close}
          </button>
        </div>
      </div>
    </Modal>
  );
}
