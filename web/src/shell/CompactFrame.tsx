// Every window but the dashboard: the widget, with the beta dialog in beta
// mode and the consent prompt.
import { useEffect } from "react";
import { useAuth } from "../auth/useAuth";
import { openDashboard } from "../bridge/program";
import { BetaConsent } from "../dialogs/beta/BetaConsent";
import { BetaModal } from "../dialogs/beta/BetaModal";
import { CompactView } from "../tabs/compact/CompactView";
import { useShell } from "./ShellProvider";

export function CompactFrame() {
  const shell = useShell();
  const { data, derived } = shell;
  // A password-reset link opened the widget: the new password is chosen in
  // the dashboard's sign-in dialog.
  const { recovery } = useAuth();
  useEffect(() => {
    if (recovery) openDashboard().catch(() => {});
  }, [recovery]);
  return (
    <>
      <CompactView
        usage={data.usage}
        latency={data.latency}
        speed={data.speed}
        quota={data.quota}
        service={data.service}
        outage={data.outage}
        onDismissOutage={() => void shell.dismissOutage()}
        onRefresh={() => void shell.refresh(true)}
        refreshing={shell.refreshing}
        lastManualResult={data.lastManualResult}
        manualTestRunning={shell.manualTestRunning}
        onRunTest={shell.runSpeedTest}
        unlimited={derived.unlimited}
        quotaSetupRequired={derived.quotaSetupRequired}
        onOpenBetaChecklist={shell.betaMode ? () => shell.openDialog("beta") : undefined}
        connectionMeta={data.meta}
        downloaderStats={data.downloaderStats}
        availableUpdate={shell.update}
        recentlyUpdated={shell.recentlyUpdated}
        onApplyUpdate={() => void shell.applyUpdate()}
      />
      {shell.betaMode && (
        <BetaModal
          open={shell.dialogs.beta}
          onClose={() => shell.closeDialog("beta")}
          backend={shell.services.backendClient ?? null}
          userId={shell.user?.id ?? null}
          onRecheck={() => shell.services.betaSync?.()}
        />
      )}
      <BetaConsent open={shell.dialogs.consent} onAccepted={() => shell.closeDialog("consent")} />
    </>
  );
}
