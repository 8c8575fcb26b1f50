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
  const texts = isArabic ? AR : EN;
  const opt = useOptimizer(unlimited, texts);
  const { audit, phase, result, reverting } = opt;
  const [inspectorOpen, setInspectorOpen] = useState(false);
  const inspect = () => setInspectorOpen(true);

  return (
    <div className="optimizer-tab tab-column" dir={isArabic ? "rtl" : "ltr"} data-testid="tab-optimizer">
      <OptimizerHead texts={texts} auditing={opt.auditing} onInspect={inspect} onRefresh={() => void opt.loadAudit()} />
      <OptimizerHero
        texts={texts}
        audit={audit}
        busy={phase !== "idle" || reverting}
        applying={opt.applying}
        onRun={(preset) => void opt.runPreset(preset)}
      />
      {unlimited && audit?.metered_connection && (
        <MeteredNotice texts={texts} onTurnOff={() => void opt.turnOffDataSaver()} />
      )}
      {opt.message && <MessageLine texts={texts} message={opt.message} onDismiss={opt.dismissMessage} />}
      {audit?.has_restore_snapshot && (
        <RestorePanel
          texts={texts}
          activePreset={audit.active_preset}
          revertDisabled={reverting || phase !== "idle"}
          onInspect={inspect}
          onRevert={() => void opt.revert()}
        />
      )}
      {isRunning(phase) && <RunningPanel texts={texts} line={phaseLine(opt.step, texts)} />}
      {phase === "complete" && result && (
        <OptimizerResult
          texts={texts}
          result={result}
          reverting={reverting}
          onDone={opt.finishRun}
          onInspect={inspect}
          onRevert={() => void opt.revert()}
        />
      )}
      <ParameterMatrix texts={texts} audit={audit} isArabic={isArabic} />
      <AdvancedDetails texts={texts} audit={audit} unlimited={unlimited} onInspect={inspect} />
      {inspectorOpen && (
        <OptimizerChangesModal
          audit={audit}
          restore={opt.restore}
          texts={texts}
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
