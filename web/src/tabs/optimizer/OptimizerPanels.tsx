// The optimizer tab's upper views: the heading, the audit's verdict with the
// presets, the metered notice, the message line, the restore point and the
// running run.
import { Activity, RefreshCw, RotateCcw, Search, ShieldAlert, Wrench, X, Zap } from "lucide-react";
import { IconButton, Panel } from "../../components";
import { linkSpeedText, type OptimizerAuditRecord } from "./optimizerLogic";
import type { OptimizerTexts } from "./optimizerTexts";
import type { OptimizerMessage } from "./useOptimizer";
import { revealControls } from "../../format";

export function OptimizerHead({
  texts,
  auditing,
  onInspect,
  onRefresh,
}: {
  texts: OptimizerTexts;
  auditing: boolean;
  onInspect: () => void;
  onRefresh: () => void;
}) {
  return (
    <div className="opt-head head-row head-row-wrap">
      <div>
        <h2>{texts.headTitle}</h2>
        <p className="muted-text">{texts.headSubtitle}</p>
      </div>
      <div className="opt-head-actions">
        <button type="button" className="opt-button plain-button" title={texts.inspectTip} onClick={onInspect}>
          <Search size={14} aria-hidden /> {texts.inspectSettings}
        </button>
        <button type="button" className="opt-button plain-button" disabled={auditing} onClick={onRefresh}>
          <RefreshCw size={14} className={auditing ? "spin" : ""} aria-hidden /> {texts.refreshAudit}
        </button>
      </div>
    </div>
  );
}

export function OptimizerHero({
  texts,
  audit,
  busy,
  applying,
  onRun,
}: {
  texts: OptimizerTexts;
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
          ● {fullyOptimized ? texts.fullyOptimized : texts.available(count)}
        </span>
        <span className="muted-text">
          {revealControls(audit?.adapter_name) || texts.activeAdapter}
          {speed && ` · ${texts.link(speed)}`}
        </span>
      </div>
      <h3 className="page-title">{fullyOptimized ? texts.heroOptimal : texts.heroSuboptimal}</h3>
      <p className="muted-text">{fullyOptimized ? texts.heroOptimalText : texts.heroSuboptimalText}</p>
      <div className="opt-actions">
        <button
          type="button"
          className="button-primary"
          disabled={busy}
          onClick={() => onRun("auto")}
          data-testid="opt-auto"
        >
          <Zap size={14} aria-hidden />{" "}
          {applying === "auto" ? texts.autoRunning : fullyOptimized ? texts.autoReoptimize : texts.autoOptimize}
        </button>
        <button
          type="button"
          className="opt-button plain-button"
          title={texts.repairTip}
          disabled={busy}
          onClick={() => onRun("repair")}
          data-testid="opt-repair"
        >
          <Wrench size={14} aria-hidden /> {texts.repairButton}
        </button>
      </div>
    </Panel>
  );
}

export function MeteredNotice({ texts, onTurnOff }: { texts: OptimizerTexts; onTurnOff: () => void }) {
  return (
    <Panel accent="amber" className="opt-notice">
      <ShieldAlert size={18} aria-hidden />
      <div>
        <strong>{texts.meteredNotice}</strong>
        <p className="muted-text">{texts.meteredNoticeText}</p>
      </div>
      <button type="button" className="opt-button plain-button" onClick={onTurnOff}>
        {texts.turnOffDataSaver}
      </button>
    </Panel>
  );
}

export function MessageLine({
  texts,
  message,
  onDismiss,
}: {
  texts: OptimizerTexts;
  message: OptimizerMessage;
  onDismiss: () => void;
}) {
  return (
    <div className={`opt-message opt-message-${message.kind}`} role="status" data-testid="opt-message">
      <span dir="auto">{message.text}</span>
      <IconButton label={texts.close} onClick={onDismiss}>
        <X size={14} />
      </IconButton>
    </div>
  );
}

export function RestorePanel({
  texts,
  activePreset,
  revertDisabled,
  onInspect,
  onRevert,
}: {
  texts: OptimizerTexts;
  activePreset: string | null | undefined;
  revertDisabled: boolean;
  onInspect: () => void;
  onRevert: () => void;
}) {
  return (
    <Panel accent="cyan" className="opt-restore">
      <RotateCcw size={18} aria-hidden />
      <div>
        <strong data-testid="opt-restore">{texts.restoreTitle}</strong>
        {activePreset && <span className="opt-pill">{activePreset}</span>}
        <p className="muted-text">{texts.restoreText}</p>
      </div>
      <div className="opt-actions">
        <button type="button" className="opt-button plain-button" onClick={onInspect}>
          {texts.inspectChanges}
        </button>
        <button
          type="button"
          className="opt-button plain-button"
          disabled={revertDisabled}
          onClick={onRevert}
          data-testid="opt-revert"
        >
          {texts.revertOriginal}
        </button>
      </div>
    </Panel>
  );
}

export function RunningPanel({ texts, line }: { texts: OptimizerTexts; line: string }) {
  return (
    <Panel className="opt-running">
      <Activity size={18} className="opt-pulse animated" aria-hidden />
      <div>
        <strong data-testid="opt-phase">{line}</strong>
        <p className="muted-text">{texts.phaseNote}</p>
      </div>
    </Panel>
  );
}
