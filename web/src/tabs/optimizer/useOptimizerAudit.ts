// The optimizer's audit of the computer and its restore point, loaded when
// the tab opens and again after each change.
import { useCallback, useEffect, useState } from "react";
import { getOptimizerAudit, getOptimizerRestoreInfo } from "../../bridge/network";
import type { OptimizerAuditRecord, RestoreInfo } from "./optimizerLogic";

export function useOptimizerAudit() {
  const [audit, setAudit] = useState<OptimizerAuditRecord | null>(null);
  const [restore, setRestore] = useState<RestoreInfo | null>(null);
  const [auditing, setAuditing] = useState(false);

  const loadAudit = useCallback(async () => {
    setAuditing(true);
    try {
      const a = await getOptimizerAudit();
      const r = await getOptimizerRestoreInfo();
      setAudit(a);
      setRestore(r);
    } catch (e) {
      console.error("[OptimizerTab] Failed to fetch audit:", e);
    } finally {
      setAuditing(false);
    }
  }, []);

  useEffect(() => {
    void loadAudit();
  }, [loadAudit]);

  return { audit, restore, auditing, loadAudit };
}
