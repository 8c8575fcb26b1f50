import { useLang } from "../i18n/useLang";

export function ComingNote() {
  const { isArabic } = useLang();
  return (
    <p className="coming-note">
      {isArabic ? "هذه النافذة تصل في تحديث قادم." : "This dialog is on its way in a coming update."}
    </p>
  );
}
