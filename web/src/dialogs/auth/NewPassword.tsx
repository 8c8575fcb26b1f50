// After a password-reset link: choose the new password.
import { useState, type FormEvent } from "react";
import { passwordStrength } from "../../auth/passwordStrength";
import { useAuth } from "../../auth/useAuth";
import { failureText } from "../../backend/unreachable";
import { useLang } from "../../i18n/useLang";
import { AuthNote, PasswordField, StrengthMeter, WEAK_PASSWORD, type Note } from "./authParts";

export function NewPassword({ onDone }: { onDone: () => void }) {
  const auth = useAuth();
  const { t } = useLang();
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<Note>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!password) return;
    if (passwordStrength(password).score < 2) {
      setNote({ kind: "error", text: WEAK_PASSWORD });
      return;
    }
    setBusy(true);
    try {
      await auth.updatePassword(password);
      setNote({ kind: "ok", text: "Password updated. You are signed in." });
      setTimeout(onDone, 1200);
    } catch (err) {
      setNote({ kind: "error", text: failureText(err) || "Authentication failed" });
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="auth-form stack" onSubmit={submit}>
      <p className="auth-lead">Choose a new password for {auth.user?.email ?? "your account"}.</p>
      {note && <AuthNote note={note} />}
      <PasswordField value={password} onChange={setPassword} autoComplete="new-password" />
      {password && <StrengthMeter password={password} />}
      <button type="submit" className="button-primary auth-submit" disabled={busy}>
        {busy ? t("auth.processing") : "Save new password"}
      </button>
    </form>
  );
}
