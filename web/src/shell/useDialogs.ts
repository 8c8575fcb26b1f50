// Which dialogs are open. A dialog opened while another is open lies over
// it (components/dialogStack); the testing agreement lies above them all.
import { useCallback, useState } from "react";
import type { DialogName } from "./shellTypes";

const allClosed: Record<DialogName, boolean> = {
  auth: false,
  accountMenu: false,
  beta: false,
  consent: false,
  autoDownload: false,
  quotaSetup: false,
};

export function useDialogs() {
  const [dialogs, setDialogs] = useState<Record<DialogName, boolean>>(allClosed);
  const raiseDialog = useCallback((name: DialogName) => setDialogs((d) => (d[name] ? d : { ...d, [name]: true })), []);
  const closeDialog = useCallback((name: DialogName) => setDialogs((d) => (d[name] ? { ...d, [name]: false } : d)), []);
  return { dialogs, raiseDialog, closeDialog };
}
