// The header's sign-in button, or the signed-in user's button with the
// account menu under it.
import { ExternalLink, LogIn, LogOut } from "lucide-react";
import { useEffect, useRef } from "react";
import { useAuth } from "../../auth/useAuth";
import { useLang } from "../../i18n/useLang";
import type { SignedInUser } from "../../shell/services";
import { openMyBrolt } from "./myBrolt";

export function accountInitial(email: string | null | undefined): string {
  return email ? email.charAt(0).toUpperCase() : "U";
}

export function AccountButton({
  user,
  menuOpen,
  onSignIn,
  onAccountMenu,
  onCloseMenu,
}: {
  user: SignedInUser | null;
  menuOpen: boolean;
  onSignIn: () => void;
  onAccountMenu: () => void;
  onCloseMenu: () => void;
}) {
  const { t } = useLang();
  const auth = useAuth();
  const box = useRef<HTMLDivElement>(null);

  // A press anywhere outside the open menu closes it.
  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onCloseMenu();
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [menuOpen, onCloseMenu]);

  if (!user) {
    return (
      <button type="button" className="header-button" onClick={onSignIn} data-testid="sign-in-button">
        <LogIn size={15} aria-hidden className="rtl-flip" />
        <span className="header-button-text">{t("topbar.signIn")}</span>
      </button>
    );
  }
  const email = user.email ?? null;
  return (
    <div className="account" ref={box}>
      <button
        type="button"
        className="header-button account-button"
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onClick={menuOpen ? onCloseMenu : onAccountMenu}
        title={email ?? undefined}
        data-testid="account-button"
      >
        <span className="account-initial" aria-hidden>
          {accountInitial(email)}
        </span>
        <span className="header-button-text" dir="ltr">
          {email ? email.split("@")[0] : ""}
        </span>
      </button>
      {menuOpen && (
        <div className="account-menu" role="menu" data-testid="account-menu">
          <div className="account-menu-head">
            <div className="account-menu-title">Account</div>
            <div className="account-menu-email" dir="ltr">
              {email}
            </div>
          </div>
          <button
            type="button"
            role="menuitem"
            className="account-menu-item"
            onClick={() => openMyBrolt("[Navbar] openUrl failed, fallback to window.open:")}
          >
            <ExternalLink size={14} aria-hidden />
            My Brolt Web Page
          </button>
          <button
            type="button"
            role="menuitem"
            className="account-menu-item account-menu-signout"
            onClick={() => {
              void auth.signOut();
              onCloseMenu();
            }}
          >
            <LogOut size={14} aria-hidden className="rtl-flip" />
            {t("topbar.signOut")}
          </button>
        </div>
      )}
    </div>
  );
}
