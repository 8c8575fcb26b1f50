// The sign-in forms' state and actions: the e-mail and password, the busy
// flag and the note; the lock after repeated failures is the dialog's.
import { useState, type FormEvent } from "react";
import { passwordStrength } from "../../auth/passwordStrength";
import { useAuth } from "../../auth/useAuth";
import { failureText } from "../../backend/unreachable";
import { WEAK_PASSWORD, type Note } from "./authParts";
import type { Lockout } from "./useLockout";

export function useSignInForm(lock: Lockout) {
  const auth = useAuth();
  const [signUpMode, setSignUpMode] = useState(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<Note>(null);
  const { cooldown } = lock;

  // One request of a form: busy while it runs, its note in place of the last
  // one; a success sets the failure count back to zero.
  const attempt = async (form: "link" | "password", request: () => Promise<Note>) => {
    setBusy(true);
    setNote(null);
    try {
      const done = await request();
      if (done) setNote(done);
      lock.succeeded();
    } catch (err) {
      setNote({ kind: "error", text: lock.failed(form, err) });
    } finally {
      setBusy(false);
    }
  };

  const startProvider = async (provider: "google" | "discord") => {
    setBusy(true);
    setNote(null);
    try {
      await auth.signInWithOAuthDesktop(provider);
      setNote({ kind: "ok", text: "Opening your browser to sign in. You'll be brought right back here." });
    } catch (e) {
      setNote({ kind: "error", text: failureText(e) || "Failed to initiate OAuth flow" });
    } finally {
      setBusy(false);
    }
  };

  const sendLink = async (e: FormEvent) => {
    e.preventDefault();
    if (!email || cooldown > 0) return;
    await attempt("link", async () => {
      await auth.signInWithOtp(email);
      return { kind: "ok", text: "Sign-in link sent! Check your email to sign in." };
    });
  };

  const submitPassword = async (e: FormEvent) => {
    e.preventDefault();
    if (!email || !password || cooldown > 0) return;
    if (signUpMode && passwordStrength(password).score < 2) {
      setNote({ kind: "error", text: WEAK_PASSWORD });
      return;
    }
    await attempt("password", async () => {
      if (!signUpMode) {
        await auth.signInWithPassword(email, password);
        return null;
      }
      await auth.signUp(email, password);
      return { kind: "ok", text: "Account created! Check your email to confirm." };
    });
  };

  const forgotPassword = async () => {
    if (!email) {
      setNote({ kind: "error", text: "Enter your email first, then ask for a reset link." });
      return;
    }
    if (cooldown > 0) return;
    await attempt("link", async () => {
      await auth.resetPassword(email);
      return { kind: "ok", text: "Password reset link sent! Open it from your email to choose a new password." };
    });
  };

  return {
    signUpMode,
    toggleSignUp: () => setSignUpMode((m) => !m),
    email,
    setEmail,
    password,
    setPassword,
    busy,
    note,
    cooldown,
    startProvider,
    sendLink,
    submitPassword,
    forgotPassword,
  };
}

export type SignInForm = ReturnType<typeof useSignInForm>;
