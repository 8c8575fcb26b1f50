// The auth hook: the window's sign-in state and its actions, for every
// component that shows or changes the sign-in.
import type { Session, User } from "@supabase/supabase-js";
import { createContext, useContext, useEffect, useSyncExternalStore, type ReactNode } from "react";
import { SignIn } from "./signIn";

// Without a provider (or a backend) the page is signed out and every action
// fails with the missing client's message.
const signedOut = new SignIn(null);
const SignInContext = createContext<SignIn>(signedOut);

export function SignInProvider({ signIn, children }: { signIn: SignIn | null | undefined; children: ReactNode }) {
  const value = signIn ?? signedOut;
  useEffect(() => value.start(), [value]);
  return <SignInContext.Provider value={value}>{children}</SignInContext.Provider>;
}

export interface AuthHook {
  user: User | null;
  session: Session | null;
  loading: boolean;
  recovery: boolean;
  signInWithOAuthDesktop(provider: "google" | "discord"): Promise<void>;
  signInWithOtp(email: string): Promise<void>;
  signInWithPassword(email: string, password: string): Promise<unknown>;
  signUp(email: string, password: string): Promise<unknown>;
  signOut(): Promise<void>;
  resetPassword(email: string): Promise<void>;
  updatePassword(password: string): Promise<void>;
  endRecovery(): void;
}

export function useAuth(): AuthHook {
  const signIn = useContext(SignInContext);
  const snap = useSyncExternalStore(signIn.onChange, signIn.snapshot);
  return {
    ...snap,
    signInWithOAuthDesktop: (provider) => signIn.signInWithOAuthDesktop(provider),
    signInWithOtp: (email) => signIn.signInWithOtp(email),
    signInWithPassword: (email, password) => signIn.signInWithPassword(email, password),
    signUp: (email, password) => signIn.signUp(email, password),
    signOut: () => signIn.signOut(),
    resetPassword: (email) => signIn.resetPassword(email),
    updatePassword: (password) => signIn.updatePassword(password),
    endRecovery: () => signIn.endRecovery(),
  };
}
