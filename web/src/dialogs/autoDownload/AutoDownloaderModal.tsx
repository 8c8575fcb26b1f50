import { useLang } from "../../i18n/useLang";
import { Modal } from "../../shell/Modal";
import type { AutoDownloaderModalProps } from "../../shell/viewProps";
import { ComingNote } from "../ComingNote";

export function AutoDownloaderModal({ open, onClose }: AutoDownloaderModalProps) {
  const { t } = useLang();
  if (!open) return null;
  return (
    <Modal title={t("nav.downloads")} onClose={onClose} testId="auto-download-modal">
      <ComingNote />
    </Modal>
  );
}
