// The sign-in dialog's three ways in: a provider, an e-mail link, or e-mail
// and password.
import { ExternalLink, KeyRound, Link2, Mail } from "lucide-react";
import { useLang } from "../../i18n/useLang";
import { EmailField, PasswordField, StrengthMeter } from "./authParts";
import type { SignInForm } from "./useSignInForm";

export type SignInTab = "oauth" | "link" | "password";

export function SignInTabs({ tab, onTab }: { tab: SignInTab; onTab: (tab: SignInTab) => void }) {
  const { t } = useLang();
  const tabs: Array<{ id: SignInTab; label: string; Icon: typeof Mail }> = [
    { id: "oauth", label: t("auth.tabOAuth"), Icon: ExternalLink },
    { id: "link", label: t("auth.tabMagicLink"), Icon: Link2 },
    { id: "password", label: t("auth.tabPassword"), Icon: KeyRound },
  ];
  return (
    <div className="auth-tabs" role="tablist">
      {tabs.map(({ id, label, Icon }) => (
        <button
          key={id}
          type="button"
          role="tab"
          aria-selected={tab === id}
          className={tab === id ? "auth-tab auth-tab-active" : "auth-tab"}
          data-auth-tab={id}
          onClick={() => onTab(id)}
        >
          <Icon size={14} aria-hidden />
          {label}
        </button>
      ))}
    </div>
  );
}

const PROVIDERS = [
  { id: "google", mark: "G", text: "auth.continueGoogle" },
  { id: "discord", mark: "D", text: "auth.continueDiscord" },
] as const;

export function ProviderButtons({ form }: { form: SignInForm }) {
  const { t } = useLang();
  return (
    <div className="auth-form stack">
      {PROVIDERS.map(({ id, mark, text }) => (
        <button
          key={id}
          type="button"
          className="auth-provider"
          disabled={form.busy}
          onClick={() => void form.startProvider(id)}
        >
          <span className={`auth-provider-mark auth-provider-${id}`} aria-hidden>
            {mark}
          </span>
          {t(text)}
        </button>
      ))}
    </div>
  );
}

export function LinkForm({ form }: { form: SignInForm }) {
  const { t } = useLang();
  const { cooldown, busy } = form;
  return (
    <form className="auth-form stack" onSubmit={form.sendLink}>
      <EmailField value={form.email} onChange={form.setEmail} />
      <button type="submit" className="button-primary auth-submit" disabled={busy || cooldown > 0}>
        <Mail size={15} aria-hidden />
        {cooldown > 0
          ? t("auth.cooldownActive", { sec: cooldown })
          : busy
            ? t("auth.sendingLink")
            : t("auth.sendMagicLink")}
      </button>
    </form>
  );
}

export function PasswordForm({ form }: { form: SignInForm }) {
  const { t } = useLang();
  const { cooldown, busy, signUpMode, password } = form;
  return (
    <form className="auth-form stack" onSubmit={form.submitPassword}>
      <EmailField value={form.email} onChange={form.setEmail} />
      <PasswordField
        value={password}
        onChange={form.setPassword}
        autoComplete={signUpMode ? "new-password" : "current-password"}
      />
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
        <button type="button" className="auth-link" onClick={form.toggleSignUp}>
          {signUpMode ? t("auth.alreadyHaveAccount") : t("auth.dontHaveAccount")}
        </button>
        {!signUpMode && (
          <button
            type="button"
            className="auth-link"
            dir="auto"
            disabled={busy}
            onClick={() => void form.forgotPassword()}
          >
            Forgot password?
          </button>
        )}
      </div>
    </form>
  );
}
