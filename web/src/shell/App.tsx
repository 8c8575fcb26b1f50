// The root of the pages: the same page runs in both windows and shows the
// dashboard frame or the widget, or only an empty box while suspended.
import { useEffect } from "react";
import { SignInProvider } from "../auth/useAuth";
import { startLanguageSync } from "../i18n";
import { CompactFrame } from "./CompactFrame";
import { DashboardFrame } from "./DashboardFrame";
import { ShellProvider, useShell } from "./ShellProvider";
import type { ShellServices } from "./services";

function Frame() {
  const shell = useShell();
  if (shell.suspended) return <div className="suspended" data-testid="suspended" />;
  return shell.isDashboard ? <DashboardFrame /> : <CompactFrame />;
}

export function App({ services, search }: { services: ShellServices; search?: string }) {
  useEffect(() => startLanguageSync(), []);
  return (
    <SignInProvider signIn={services.signIn}>
      <ShellProvider services={services} search={search}>
        <Frame />
      </ShellProvider>
    </SignInProvider>
  );
}
