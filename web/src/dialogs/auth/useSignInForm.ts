// The sign-in forms' state and actions: the e-mail and password, the busy
// flag, the note, and the lock after repeated failures.
import { useEffect, useState, type FormEvent } from "react";
import { afterFailure, COOLDOWN_SECONDS, errorMessage, failureMessage } from "../../auth/cooldown";
import { passwordStrength } from "../../auth/passwordStrength";
import { useAuth } from "../../auth/useAuth";
import { WEAK_PASSWORD, type Note } from "./authParts";

function useCountdown(): [number, () => void] {
  const [left, setLeft] = useState(0);
  useEffect(() => {
    if (left <= 0) return;
    const timer = setTimeout(() => setLeft((s) => Math.max(0, s - 1)), 1000);
    return () => clearTimeout(timer);
  }, [left]);
  return [left, () => setLeft(COOLDOWN_SECONDS)];
}

export function useSignInForm() {
  const auth = useAuth();
  const [signUpMode, setSignUpMode] = useState(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<Note>(null);
  const [failures, setFailures] = useState(0);
  const [cooldown, startCooldown] = useCountdown();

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
      setNote({ kind: "error", text: WEAK_PASSWORD });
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
