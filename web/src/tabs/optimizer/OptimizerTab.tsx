// The optimizer tab: the audit of the connection's settings, the two presets
// with a live measurement before and after, the restore point and revert,
// the metered switch for unlimited plans and the technical inspector.
import { useState } from "react";
import { useLang } from "../../i18n/useLang";
import type { OptimizerTabProps } from "../../shell/viewProps";
import { OptimizerChangesModal } from "./OptimizerChangesModal";
import { AdvancedDetails, ParameterMatrix } from "./OptimizerMatrix";
import {
  MeteredNotice,
  MessageLine,
  OptimizerHead,
  OptimizerHero,
  RestorePanel,
  RunningPanel,
} from "./OptimizerPanels";
import { OptimizerResult } from "./OptimizerResult";
import { isRunning, phaseLine } from "./optimizerLogic";
import { AR, EN } from "./optimizerTexts";
import { useOptimizer } from "./useOptimizer";
import "./optimizer.css";

export function OptimizerTab({ unlimited }: OptimizerTabProps) {
  const { isArabic } = useLang();
  const tx = isArabic ? AR : EN;
  const opt = useOptimizer(unlimited, tx);
  const { audit, phase, result, reverting } = opt;
  const [inspectorOpen, setInspectorOpen] = useState(false);
  const inspect = () => setInspectorOpen(true);

  return (
    <div className="optimizer-tab tab-column" dir={isArabic ? "rtl" : "ltr"} data-testid="tab-optimizer">
      <OptimizerHead tx={tx} auditing={opt.auditing} onInspect={inspect} onRefresh={() => void opt.loadAudit()} />
      <OptimizerHero
        tx={tx}
        audit={audit}
        busy={phase !== "idle" || reverting}
        applying={opt.applying}
        onRun={(preset) => void opt.runPreset(preset)}
      />
      {unlimited && audit?.metered_connection && (
        <MeteredNotice tx={tx} onTurnOff={() => void opt.turnOffDataSaver()} />
      )}
      {opt.message && <MessageLine tx={tx} message={opt.message} onDismiss={opt.dismissMessage} />}
      {audit?.has_restore_snapshot && (
        <RestorePanel
          tx={tx}
          activePreset={audit.active_preset}
          revertDisabled={reverting || phase !== "idle"}
          onInspect={inspect}
          onRevert={() => void opt.revert()}
        />
      )}
      {isRunning(phase) && <RunningPanel tx={tx} line={phaseLine(opt.step, tx)} />}
      {phase === "complete" && result && (
        <OptimizerResult
          tx={tx}
          result={result}
          reverting={reverting}
          onDone={opt.finishRun}
          onInspect={inspect}
          onRevert={() => void opt.revert()}
        />
      )}
      <ParameterMatrix tx={tx} audit={audit} isArabic={isArabic} />
      <AdvancedDetails tx={tx} audit={audit} unlimited={unlimited} onInspect={inspect} />
      {inspectorOpen && (
        <OptimizerChangesModal
          audit={audit}
          restore={opt.restore}
          tx={tx}
          onClose={() => setInspectorOpen(false)}
          onRevert={async () => {
            await opt.revert();
            setInspectorOpen(false);
          }}
          reverting={reverting}
        />
      )}
    </div>
  );
}
