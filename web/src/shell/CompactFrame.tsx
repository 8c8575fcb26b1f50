// Every window but the dashboard: the widget, with the beta dialog in beta
// mode and the consent prompt.
import { useEffect } from "react";
import { useAuth } from "../auth/useAuth";
import { openDashboard } from "../bridge/program";
import { CompactView } from "../tabs/compact/CompactView";
import { useCompact } from "../tabs/compact/useCompact";
import { BetaChecklistDialog, ConsentDialog } from "./BetaDialogs";
import { useShell } from "./ShellProvider";

export function CompactFrame() {
  const { betaMode } = useShell();
  const widget = useCompact();
  // A password-reset link opened the widget: the new password is chosen in
  // the dashboard's sign-in dialog.
  const { recovery } = useAuth();
  useEffect(() => {
    if (recovery) openDashboard().catch(() => {});
  }, [recovery]);
  return (
    <>
      <CompactView {...widget} />
      {betaMode && <BetaChecklistDialog />}
      <ConsentDialog />
    </>
  );
}
