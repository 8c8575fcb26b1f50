// The optimizer tab's upper views: the heading, the audit's verdict with the
// presets, the metered notice, the message line, the restore point and the
// running run.
import { Activity, RefreshCw, RotateCcw, Search, ShieldAlert, Wrench, X, Zap } from "lucide-react";
import { IconButton, Panel } from "../../components";
import { linkSpeedText, type OptimizerAuditRecord } from "./optimizerLogic";
import type { OptimizerTexts } from "./optimizerTexts";
import type { OptimizerMessage } from "./useOptimizer";

export function OptimizerHead({
  tx,
  auditing,
  onInspect,
  onRefresh,
}: {
  tx: OptimizerTexts;
  auditing: boolean;
  onInspect: () => void;
  onRefresh: () => void;
}) {
  return (
    <div className="opt-head head-row head-row-wrap">
      <div>
        <h2>{tx.headTitle}</h2>
        <p className="muted-text">{tx.headSubtitle}</p>
      </div>
      <div className="opt-head-actions">
        <button type="button" className="opt-button plain-button" title={tx.inspectTip} onClick={onInspect}>
          <Search size={14} aria-hidden /> {tx.inspectSettings}
        </button>
        <button type="button" className="opt-button plain-button" disabled={auditing} onClick={onRefresh}>
          <RefreshCw size={14} className={auditing ? "spin" : ""} aria-hidden /> {tx.refreshAudit}
        </button>
      </div>
    </div>
  );
}

export function OptimizerHero({
  tx,
  audit,
  busy,
  applying,
  onRun,
}: {
  tx: OptimizerTexts;
  audit: OptimizerAuditRecord | null;
  busy: boolean;
  applying: string | null;
  onRun: (preset: "auto" | "repair") => void;
}) {
  const count = audit?.optimizations_available_count ?? 0;
  const fullyOptimized = !count;
  const speed = linkSpeedText(audit?.link_speed_mbps);
  return (
    <Panel variant="hero" cut="lg" accent={fullyOptimized ? "emerald" : "purple"} className="opt-hero">
      <div className="opt-hero-top">
        <span className={`opt-status ${fullyOptimized ? "opt-good" : "opt-warn"}`} data-testid="opt-status">
          ● {fullyOptimized ? tx.fullyOptimized : tx.available(count)}
        </span>
        <span className="muted-text">
          {audit?.adapter_name || tx.activeAdapter}
          {speed && ` · ${tx.link(speed)}`}
        </span>
      </div>
      <h3 className="page-title">{fullyOptimized ? tx.heroOptimal : tx.heroSuboptimal}</h3>
      <p className="muted-text">{fullyOptimized ? tx.heroOptimalText : tx.heroSuboptimalText}</p>
      <div className="opt-actions">
        <button
          type="button"
          className="button-primary"
          disabled={busy}
          onClick={() => onRun("auto")}
          data-testid="opt-auto"
        >
          <Zap size={14} aria-hidden />{" "}
          {applying === "auto" ? tx.autoRunning : fullyOptimized ? tx.autoReoptimize : tx.autoOptimize}
        </button>
        <button
          type="button"
          className="opt-button plain-button"
          title={tx.repairTip}
          disabled={busy}
          onClick={() => onRun("repair")}
          data-testid="opt-repair"
        >
          <Wrench size={14} aria-hidden /> {tx.repairButton}
        </button>
      </div>
    </Panel>
  );
}

export function MeteredNotice({ tx, onTurnOff }: { tx: OptimizerTexts; onTurnOff: () => void }) {
  return (
    <Panel accent="amber" className="opt-notice">
      <ShieldAlert size={18} aria-hidden />
      <div>
        <strong>{tx.meteredNotice}</strong>
        <p className="muted-text">{tx.meteredNoticeText}</p>
      </div>
      <button type="button" className="opt-button plain-button" onClick={onTurnOff}>
        {tx.turnOffDataSaver}
      </button>
    </Panel>
  );
}

export function MessageLine({
  tx,
  message,
  onDismiss,
}: {
  tx: OptimizerTexts;
  message: OptimizerMessage;
  onDismiss: () => void;
}) {
  return (
    <div className={`opt-message opt-message-${message.kind}`} role="status" data-testid="opt-message">
      <span dir="auto">{message.text}</span>
      <IconButton label={tx.close} onClick={onDismiss}>
        <X size={14} />
      </IconButton>
    </div>
  );
}

export function RestorePanel({
  tx,
  activePreset,
  revertDisabled,
  onInspect,
  onRevert,
}: {
  tx: OptimizerTexts;
  activePreset: string | null | undefined;
  revertDisabled: boolean;
  onInspect: () => void;
  onRevert: () => void;
}) {
  return (
    <Panel accent="cyan" className="opt-restore">
      <RotateCcw size={18} aria-hidden />
      <div>
        <strong data-testid="opt-restore">{tx.restoreTitle}</strong>
        {activePreset && <span className="opt-pill">{activePreset}</span>}
        <p className="muted-text">{tx.restoreText}</p>
      </div>
      <div className="opt-actions">
        <button type="button" className="opt-button plain-button" onClick={onInspect}>
          {tx.inspectChanges}
        </button>
        <button
          type="button"
          className="opt-button plain-button"
          disabled={revertDisabled}
          onClick={onRevert}
          data-testid="opt-revert"
        >
          {tx.revertOriginal}
        </button>
      </div>
    </Panel>
  );
}

export function RunningPanel({ tx, line }: { tx: OptimizerTexts; line: string }) {
  return (
    <Panel className="opt-running">
      <Activity size={18} className="opt-pulse animated" aria-hidden />
      <div>
        <strong data-testid="opt-phase">{line}</strong>
        <p className="muted-text">{tx.phaseNote}</p>
      </div>
    </Panel>
  );
}
