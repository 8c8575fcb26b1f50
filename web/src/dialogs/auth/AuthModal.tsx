// The sign-in dialog of the dashboard: a provider, an e-mail link, or e-mail
// and password (sign in, create an account, reset a forgotten password),
// with a lock after repeated failures.
import { useEffect, useState } from "react";
import { useAuth } from "../../auth/useAuth";
import { pageSettings } from "../../backend/settings";
import { useLang } from "../../i18n/useLang";
import { Modal } from "../../components";
import type { AuthModalProps } from "../../shell/viewProps";
import { AuthNote } from "./authParts";
import { openMyBrolt } from "./myBrolt";
import { NewPassword } from "./NewPassword";
import { LinkForm, PasswordForm, ProviderButtons, SignInTabs, type SignInTab } from "./SignInViews";
import { useLockout, type Lockout } from "./useLockout";
import { useSignInForm } from "./useSignInForm";
import "./auth.css";

// Each opening starts clean (the first tab, empty fields, no note); only the
// lock after repeated failures outlives a closing, so closing is no way
// around it.
export function AuthModal({ open, onClose }: AuthModalProps) {
  const auth = useAuth();
  const lock = useLockout();

  // A user arriving while the dialog is open closes it, unless they came to
  // choose a new password.
  const userId = auth.user?.id;
  useEffect(() => {
    if (open && userId && !auth.recovery) onClose();
  }, [open, userId, auth.recovery, onClose]);

  return open ? <SignInDialog onClose={onClose} lock={lock} /> : null;
}

function SignInDialog({ onClose, lock }: { onClose: () => void; lock: Lockout }) {
  const auth = useAuth();
  const { t } = useLang();
  const [tab, setTab] = useState<SignInTab>("oauth");
  const form = useSignInForm(lock);

  const close = () => {
    if (auth.recovery) auth.endRecovery();
    onClose();
  };

  const title = auth.recovery
    ? "Choose a new password"
    : form.signUpMode
      ? t("auth.createAccount")
      : t("auth.signInTitle");

  return (
    <Modal title={title} onClose={close} testId="auth-modal">
      <div className="auth">
        <p className="auth-subtitle">{t("auth.subtitle")}</p>
        {auth.recovery ? (
          <NewPassword onDone={close} />
        ) : (
          <>
            {form.note && <AuthNote note={form.note} />}
            <SignInTabs tab={tab} onTab={setTab} />
            {tab === "oauth" && <ProviderButtons form={form} />}
            {tab === "link" && <LinkForm form={form} />}
            {tab === "password" && <PasswordForm form={form} />}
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
