// Which dialogs are open, and in which order they were raised.
import { useCallback, useState } from "react";
import type { DialogName } from "./shellTypes";

// Dialogs stack from this layer up; the testing agreement lies above them all.
const DIALOG_LAYER = 50;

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
  const [dialogOrder, setDialogOrder] = useState<DialogName[]>([]);
  const raiseDialog = useCallback((name: DialogName) => {
    setDialogOrder((o) => (o[o.length - 1] === name ? o : [...o.filter((n) => n !== name), name]));
    setDialogs((d) => (d[name] ? d : { ...d, [name]: true }));
  }, []);
  const dialogLayer = useCallback(
    (name: DialogName) => DIALOG_LAYER + Math.max(0, dialogOrder.indexOf(name)),
    [dialogOrder],
  );
  const closeDialog = useCallback((name: DialogName) => setDialogs((d) => (d[name] ? { ...d, [name]: false } : d)), []);
  return { dialogs, raiseDialog, closeDialog, dialogLayer };
}
