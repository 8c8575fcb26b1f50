// The sign-in dialog of the dashboard: a provider, an e-mail link, or e-mail
// and password (sign in, create an account, reset a forgotten password),
// with a lock after repeated failures.
import { ExternalLink, KeyRound, Link2, Mail } from "lucide-react";
import { useEffect, useState, type FormEvent } from "react";
import { useAuth } from "../../auth/useAuth";
import { afterFailure, COOLDOWN_SECONDS, errorMessage, failureMessage } from "../../auth/cooldown";
import { passwordStrength } from "../../auth/passwordStrength";
import { pageSettings } from "../../backend/settings";
import { openUrl } from "../../bridge";
import { useLang } from "../../i18n/useLang";
import { Modal } from "../../components";
import type { AuthModalProps } from "../../shell/viewProps";
import "./auth.css";

type Tab = "oauth" | "link" | "password";
type Note = { kind: "ok" | "error"; text: string } | null;

// The maker's account page, in the system browser when the program can open one.
export function openMyBrolt(note?: string) {
  const url = `${pageSettings().webUrl}/my-brolt`;
  openUrl(url).catch((e) => {
    if (note) console.warn(note, e);
    window.open(url, "_blank");
  });
}

function useCountdown(): [number, () => void] {
  const [left, setLeft] = useState(0);
  useEffect(() => {
    if (left <= 0) return;
    const timer = setTimeout(() => setLeft((s) => Math.max(0, s - 1)), 1000);
    return () => clearTimeout(timer);
  }, [left]);
  return [left, () => setLeft(COOLDOWN_SECONDS)];
}

function StrengthMeter({ password }: { password: string }) {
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

// After a password-reset link: choose the new password.
function NewPassword({ onDone }: { onDone: () => void }) {
  const auth = useAuth();
  const { t } = useLang();
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<Note>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!password) return;
    if (passwordStrength(password).score < 2) {
      setNote({ kind: "error", text: "Please use a stronger password (min 8 chars, numbers & mixed case)." });
      return;
    }
    setBusy(true);
    try {
      await auth.updatePassword(password);
      setNote({ kind: "ok", text: "Password updated. You are signed in." });
      setTimeout(onDone, 1200);
    } catch (err) {
      setNote({ kind: "error", text: errorMessage(err) || "Authentication failed" });
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="auth-form" onSubmit={submit}>
      <p className="auth-lead">Choose a new password for {auth.user?.email ?? "your account"}.</p>
      {note && <AuthNote note={note} />}
      <label className="auth-field">
        <span>{t("auth.passwordLabel")}</span>
        <input
          type="password"
          autoComplete="new-password"
          required
          value={password}
          placeholder={t("auth.passwordPlaceholder")}
          onChange={(e) => setPassword(e.target.value)}
          dir="ltr"
        />
      </label>
      {password && <StrengthMeter password={password} />}
      <button type="submit" className="button-primary auth-submit" disabled={busy}>
        {busy ? t("auth.processing") : "Save new password"}
      </button>
    </form>
  );
}

function AuthNote({ note }: { note: NonNullable<Note> }) {
  return (
    <div
      className={`auth-note auth-note-${note.kind}`}
      role={note.kind === "error" ? "alert" : "status"}
      dir="auto"
      data-testid="auth-note"
    >
      {note.text}
    </div>
  );
}

export function AuthModal({ open, onClose }: AuthModalProps) {
  const auth = useAuth();
  const { t } = useLang();
  const [tab, setTab] = useState<Tab>("oauth");
  const [signUpMode, setSignUpMode] = useState(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<Note>(null);
  const [failures, setFailures] = useState(0);
  const [cooldown, startCooldown] = useCountdown();

  // A user arriving while the dialog is open closes it, unless they came to
  // choose a new password.
  const userId = auth.user?.id;
  useEffect(() => {
    if (open && userId && !auth.recovery) onClose();
  }, [open, userId, auth.recovery, onClose]);

  if (!open) return null;

  const failed = (form: "link" | "password", error: unknown) => {
    const outcome = afterFailure(failures, form);
    setFailures(outcome.failures);
    if (outcome.cooldown) startCooldown();
    setNote({ kind: "error", text: failureMessage(outcome, form, error) });
  };

  const startProvider = async (provider: "google" | "discord") => {
    setBusy(true);
    setNote(null);
    try {
      await auth.signInWithOAuthDesktop(provider);
      setNote({ kind: "ok", text: "Opening your browser to sign in. You'll be brought right back here." });
    } catch (e) {
      setNote({ kind: "error", text: errorMessage(e) || "Failed to initiate OAuth flow" });
    } finally {
      setBusy(false);
    }
  };

  const sendLink = async (e: FormEvent) => {
    e.preventDefault();
    if (!email || cooldown > 0) return;
    setBusy(true);
    setNote(null);
    try {
      await auth.signInWithOtp(email);
      setNote({ kind: "ok", text: "Sign-in link sent! Check your email to sign in." });
      setFailures(0);
    } catch (err) {
      failed("link", err);
    } finally {
      setBusy(false);
    }
  };

  const submitPassword = async (e: FormEvent) => {
    e.preventDefault();
    if (!email || !password || cooldown > 0) return;
    if (signUpMode && passwordStrength(password).score < 2) {
      setNote({ kind: "error", text: "Please use a stronger password (min 8 chars, numbers & mixed case)." });
      return;
    }
    setBusy(true);
    setNote(null);
    try {
      if (signUpMode) {
        await auth.signUp(email, password);
        setNote({ kind: "ok", text: "Account created! Check your email to confirm." });
      } else {
        await auth.signInWithPassword(email, password);
      }
      setFailures(0);
    } catch (err) {
      failed("password", err);
    } finally {
      setBusy(false);
    }
  };

  const forgotPassword = async () => {
    if (!email) {
      setNote({ kind: "error", text: "Enter your email first, then ask for a reset link." });
      return;
    }
    if (cooldown > 0) return;
    setBusy(true);
    setNote(null);
    try {
      await auth.resetPassword(email);
      setNote({ kind: "ok", text: "Password reset link sent! Open it from your email to choose a new password." });
      setFailures(0);
    } catch (err) {
      failed("link", err);
    } finally {
      setBusy(false);
    }
  };

  const close = () => {
    if (auth.recovery) auth.endRecovery();
    onClose();
  };

  const title = auth.recovery ? "Choose a new password" : signUpMode ? t("auth.createAccount") : t("auth.signInTitle");
  const tabs: Array<{ id: Tab; label: string; Icon: typeof Mail }> = [
    { id: "oauth", label: t("auth.tabOAuth"), Icon: ExternalLink },
    { id: "link", label: t("auth.tabMagicLink"), Icon: Link2 },
    { id: "password", label: t("auth.tabPassword"), Icon: KeyRound },
  ];
  const emailField = (
    <label className="auth-field">
      <span>{t("auth.emailLabel")}</span>
      <input
        type="email"
        autoComplete="email"
        required
        value={email}
        placeholder={t("auth.emailPlaceholder")}
        onChange={(e) => setEmail(e.target.value)}
        dir="ltr"
      />
    </label>
  );

  return (
    <Modal title={title} onClose={close} testId="auth-modal">
      <div className="auth">
        <p className="auth-subtitle">{t("auth.subtitle")}</p>
        {auth.recovery ? (
          <NewPassword onDone={close} />
        ) : (
          <>
            {note && <AuthNote note={note} />}
            <div className="auth-tabs" role="tablist">
              {tabs.map(({ id, label, Icon }) => (
                <button
                  key={id}
                  type="button"
                  role="tab"
                  aria-selected={tab === id}
                  className={tab === id ? "auth-tab auth-tab-active" : "auth-tab"}
                  data-auth-tab={id}
                  onClick={() => setTab(id)}
                >
                  <Icon size={14} aria-hidden />
                  {label}
                </button>
              ))}
            </div>

            {tab === "oauth" && (
              <div className="auth-form">
                <button
                  type="button"
                  className="auth-provider"
                  disabled={busy}
                  onClick={() => void startProvider("google")}
                >
                  <span className="auth-provider-mark auth-provider-google" aria-hidden>
                    G
                  </span>
                  {t("auth.continueGoogle")}
                </button>
                <button
                  type="button"
                  className="auth-provider"
                  disabled={busy}
                  onClick={() => void startProvider("discord")}
                >
                  <span className="auth-provider-mark auth-provider-discord" aria-hidden>
                    D
                  </span>
                  {t("auth.continueDiscord")}
                </button>
              </div>
            )}

            {tab === "link" && (
              <form className="auth-form" onSubmit={sendLink}>
                {emailField}
                <button type="submit" className="button-primary auth-submit" disabled={busy || cooldown > 0}>
                  <Mail size={15} aria-hidden />
                  {cooldown > 0
                    ? t("auth.cooldownActive", { sec: cooldown })
                    : busy
                      ? t("auth.sendingLink")
                      : t("auth.sendMagicLink")}
                </button>
              </form>
            )}

            {tab === "password" && (
              <form className="auth-form" onSubmit={submitPassword}>
                {emailField}
                <label className="auth-field">
                  <span>{t("auth.passwordLabel")}</span>
                  <input
                    type="password"
                    autoComplete={signUpMode ? "new-password" : "current-password"}
                    required
                    value={password}
                    placeholder={t("auth.passwordPlaceholder")}
                    onChange={(e) => setPassword(e.target.value)}
                    dir="ltr"
                  />
                </label>
                {signUpMode && password && <StrengthMeter password={password} />}
                <button type="submit" className="button-primary auth-submit" disabled={busy || cooldown > 0}>
                  {cooldown > 0
                    ? t("auth.rateLimitLockout", { sec: cooldown })
                    : busy
                      ? t("auth.processing")
                      : signUpMode
                        ? t("auth.createAccount")
                        : t("auth.signIn")}
                </button>
                <div className="auth-links">
                  <button type="button" className="auth-link" onClick={() => setSignUpMode((m) => !m)}>
                    {signUpMode ? t("auth.alreadyHaveAccount") : t("auth.dontHaveAccount")}
                  </button>
                  {!signUpMode && (
                    <button
                      type="button"
                      className="auth-link"
                      dir="auto"
                      disabled={busy}
                      onClick={() => void forgotPassword()}
                    >
                      Forgot password?
                    </button>
                  )}
                </div>
              </form>
            )}
          </>
        )}
        <footer className="auth-foot">
          <button type="button" className="auth-link" onClick={() => openMyBrolt()}>
            <bdi>Open My Brolt Web Dashboard ({pageSettings().webUrl}/my-brolt)</bdi>
          </button>
        </footer>
      </div>
    </Modal>
  );
}
