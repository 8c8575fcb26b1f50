import { useLang } from "../../i18n/useLang";
import { Modal } from "../../shell/Modal";
import type { AuthModalProps } from "../../shell/viewProps";
import { ComingNote } from "../ComingNote";

export function AuthModal({ open, onClose }: AuthModalProps) {
  const { t } = useLang();
  if (!open) return null;
  return (
    <Modal title={t("topbar.signIn")} onClose={onClose} testId="auth-modal">
      <ComingNote />
    </Modal>
  );
}
