// The header's sign-in button, or the signed-in user's menu button.
import { LogIn, UserRound } from "lucide-react";
import { useLang } from "../../i18n/useLang";
import type { SignedInUser } from "../../shell/services";

export function AccountButton({
  user,
  onSignIn,
  onAccountMenu,
}: {
  user: SignedInUser | null;
  onSignIn: () => void;
  onAccountMenu: () => void;
}) {
  const { t } = useLang();
  if (user) {
    return (
      <button type="button" className="header-button" title={t("topbar.account")} onClick={onAccountMenu}>
        <UserRound size={15} aria-hidden />
        <span className="header-button-text">{user.email || t("topbar.account")}</span>
      </button>
    );
  }
  return (
    <button type="button" className="header-button" onClick={onSignIn}>
      <LogIn size={15} aria-hidden className="rtl-flip" />
      <span className="header-button-text">{t("topbar.signIn")}</span>
    </button>
  );
}
