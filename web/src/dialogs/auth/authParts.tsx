// The small pieces the sign-in views share: the note, the fields and the
// password strength meter.
import { Field } from "../../components";
import { passwordStrength } from "../../auth/passwordStrength";
import { inPageLanguage } from "../../backend/unreachable";
import { useLang } from "../../i18n/useLang";
import type { Foreign } from "../../format";

// An error's text is the backend's, which may quote what was typed.
export type Note = { kind: "ok" | "error"; text: Foreign } | null;

export const WEAK_PASSWORD = "Please use a stronger password (min 8 chars, numbers & mixed case).";

export function AuthNote({ note }: { note: NonNullable<Note> }) {
  const { isArabic } = useLang();
  return (
    <div
      className={`auth-note auth-note-${note.kind}`}
      role={note.kind === "error" ? "alert" : "status"}
      dir="auto"
      data-testid="auth-note"
    >
      {inPageLanguage(note.text, isArabic)}
    </div>
  );
}

export function EmailField({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const { t } = useLang();
  return (
    <Field label={t("auth.emailLabel")} className="auth-field">
      <input
        type="email"
        autoComplete="email"
        required
        value={value}
        placeholder={t("auth.emailPlaceholder")}
        onChange={(e) => onChange(e.target.value)}
        dir="ltr"
      />
    </Field>
  );
}

export function PasswordField({
  value,
  onChange,
  autoComplete,
}: {
  value: string;
  onChange: (v: string) => void;
  autoComplete: "new-password" | "current-password";
}) {
  const { t } = useLang();
  return (
    <Field label={t("auth.passwordLabel")} className="auth-field">
      <input
        type="password"
        autoComplete={autoComplete}
        required
        value={value}
        placeholder={t("auth.passwordPlaceholder")}
        onChange={(e) => onChange(e.target.value)}
        dir="ltr"
      />
    </Field>
  );
}

export function StrengthMeter({ password }: { password: string }) {
  const { t } = useLang();
  const { score, label } = passwordStrength(password);
  return (
    <div className={`strength strength-${score}`} data-testid="password-strength">
      <div className="strength-text">
        <span>{t("auth.passwordStrength")}</span>
        <strong>{label === "None" ? label : t(label)}</strong>
      </div>
      <div className="strength-bars" dir="ltr">
        {[1, 2, 3, 4].map((i) => (
          <span key={i} className={i <= score ? "strength-bar strength-bar-on" : "strength-bar"} />
        ))}
      </div>
    </div>
  );
}
