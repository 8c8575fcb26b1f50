// The frame of a dialog: a dimmed page, a titled box, a close button.
import { X } from "lucide-react";
import type { ReactNode } from "react";
import { useLang } from "../i18n/useLang";
import { IconButton } from "./IconButton";

// The icon button that closes a dialog or dismisses a notice.
export function CloseButton({ onClick, size = 16 }: { onClick: () => void; size?: number }) {
  const { t } = useLang();
  return (
    <IconButton label={t("common.close")} onClick={onClick}>
      <X size={size} />
    </IconButton>
  );
}

// The dimmed page and the dialog box on it, in the page's direction. A click
// on the dimmed page closes the dialog when it can be closed.
export function ModalFrame({
  onClose,
  children,
  testId,
  className,
  backdropClassName,
}: {
  onClose?: () => void;
  children?: ReactNode;
  testId?: string;
  className?: string; // e.g. a wider box
  backdropClassName?: string;
}) {
  const { isArabic } = useLang();
  return (
    <div className={backdropClassName ? `modal-backdrop ${backdropClassName}` : "modal-backdrop"} onClick={onClose}>
      <div
        className={className ? `modal ${className}` : "modal"}
        role="dialog"
        aria-modal="true"
        dir={isArabic ? "rtl" : "ltr"}
        data-testid={testId}
        onClick={onClose && ((e) => e.stopPropagation())}
      >
        {children}
      </div>
    </div>
  );
}

// A dialog with the usual title row and close button.
export function Modal({
  title,
  onClose,
  children,
  testId,
  className,
}: {
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  testId?: string;
  className?: string;
}) {
  return (
    <ModalFrame onClose={onClose} testId={testId} className={className}>
      <header className="modal-head">
        <h2>{title}</h2>
        <CloseButton onClick={onClose} />
      </header>
      <div className="modal-body">{children}</div>
    </ModalFrame>
  );
}
