// The frame of a dialog: a dimmed page, a titled box, a close button.
import { X } from "lucide-react";
import { useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useLang } from "../i18n/useLang";
import { openDialog } from "./dialogStack";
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

// The dimmed page and the dialog box on it, in the page's direction, laid
// over the page and every dialog opened before it. A click on the dimmed
// page, or Escape, closes the dialog when it can be closed; while it is the
// top dialog it keeps the keyboard (see dialogStack).
export function ModalFrame({
  onClose,
  children,
  testId,
  className,
  backdropClassName,
  labelledBy,
  onTop = false,
}: {
  onClose?: () => void;
  children?: ReactNode;
  testId?: string;
  className?: string; // e.g. a wider box
  backdropClassName?: string;
  labelledBy?: string; // the id of the dialog's title
  onTop?: boolean; // stays above every other dialog (the testing agreement)
}) {
  const { isArabic } = useLang();
  const host = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  // What had the focus before the dialog was drawn: the button that opened it.
  const [opener] = useState(() => document.activeElement);
  const close = useRef(onClose);
  useLayoutEffect(() => {
    close.current = onClose;
  });
  useLayoutEffect(
    () =>
      openDialog({
        host: host.current!,
        box: box.current!,
        onTop,
        close: () => {
          close.current?.();
          return !!close.current;
        },
        opener,
        lastFocus: null,
      }),
    [onTop, opener],
  );
  return createPortal(
    <div
      ref={host}
      className={backdropClassName ? `modal-backdrop ${backdropClassName}` : "modal-backdrop"}
      onClick={onClose}
    >
      <div
        ref={box}
        className={className ? `modal ${className}` : "modal"}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        dir={isArabic ? "rtl" : "ltr"}
        data-testid={testId}
        onClick={onClose && ((e) => e.stopPropagation())}
      >
        {children}
      </div>
    </div>,
    document.body,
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
  const titleId = useId();
  return (
    <ModalFrame onClose={onClose} testId={testId} className={className} labelledBy={titleId}>
      <header className="modal-head">
        <h2 id={titleId}>{title}</h2>
        <CloseButton onClick={onClose} />
      </header>
      <div className="modal-body">{children}</div>
    </ModalFrame>
  );
}
