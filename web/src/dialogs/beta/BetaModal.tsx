import { Modal } from "../../shell/Modal";
import type { BetaModalProps } from "../../shell/viewProps";
import { ComingNote } from "../ComingNote";

export function BetaModal({ open, onClose }: BetaModalProps) {
  if (!open) return null;
  return (
    <Modal title="Beta" onClose={onClose} testId="beta-modal">
      <ComingNote />
    </Modal>
  );
}
