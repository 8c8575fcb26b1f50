// The two confirmations of the tab: the uninstaller, and metered mode on the
// active connection.
import { Modal, Panel } from "../../components";
import { useLang } from "../../i18n/useLang";
import { revealControls, type Foreign } from "../../format";

export function UninstallDialog({ onClose, onConfirm }: { onClose: () => void; onConfirm: () => void }) {
  const { t } = useLang();
  return (
    <Modal title={t("settings.uninstallModalTitle")} onClose={onClose} testId="uninstall-confirm">
      <p className="settings-modal-subtitle">{t("settings.uninstallModalSubtitle")}</p>
      <p>{t("settings.uninstallModalDesc")}</p>
      <div className="settings-modal-actions">
        <button type="button" className="button-ghost" onClick={onClose}>
          {t("common.cancel")}
        </button>
        <button id="confirm-launch-uninstaller-btn" type="button" className="button-danger" onClick={onConfirm}>
          {t("settings.proceedUninstall")}
        </button>
      </div>
    </Modal>
  );
}

export function MeteredDialog({
  adapter,
  onClose,
  onEnable,
}: {
  adapter: Foreign | null;
  onClose: () => void;
  onEnable: () => void;
}) {
  return (
    <Modal title="Enable Metered Connection Mode" onClose={onClose} testId="metered-confirm">
      <Panel variant="subtle" cut="sm" className="settings-adapter">
        <bdi>{revealControls(adapter) || "Active connection"}</bdi>
      </Panel>
      <p dir="auto">
        <strong>Warning:</strong> This may pause OneDrive sync, Outlook attachment downloads, and Windows Update in the
        background.
      </p>
      <p dir="auto">
        Enabling this writes <code>UserCost=2</code> to the active network adapter's DusmSvc profile in Windows. Only
        background sync and update engines on this active connection will be constrained. You can disable this at any
        time.
      </p>
      <div className="settings-modal-actions">
        <button type="button" className="button-ghost" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="button-primary" onClick={onEnable}>
          Enable Metered Mode
        </button>
      </div>
    </Modal>
  );
}
