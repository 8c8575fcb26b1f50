// The beta checklist and the consent prompt as both windows open them.
import { BetaConsent } from "../dialogs/beta/BetaConsent";
import { BetaModal } from "../dialogs/beta/BetaModal";
import { useShell } from "./ShellProvider";

export function BetaChecklistDialog() {
  const shell = useShell();
  return (
    <BetaModal
      open={shell.dialogs.beta}
      onClose={() => shell.closeDialog("beta")}
      backend={shell.services.backendClient ?? null}
      userId={shell.user?.id ?? null}
      onRecheck={() => shell.services.betaSync?.()}
    />
  );
}

export function ConsentDialog() {
  const shell = useShell();
  return <BetaConsent open={shell.dialogs.consent} onAccepted={() => shell.closeDialog("consent")} />;
}
