// The lock after repeated failures of the sign-in forms: the failure count
// and the seconds left of the cooldown.
import { useEffect, useState } from "react";
import { afterFailure, COOLDOWN_SECONDS, failureMessage } from "../../auth/cooldown";
import type { Foreign } from "../../format";

function useCountdown(): [number, () => void] {
  const [left, setLeft] = useState(0);
  useEffect(() => {
    if (left <= 0) return;
    const timer = setTimeout(() => setLeft((s) => Math.max(0, s - 1)), 1000);
    return () => clearTimeout(timer);
  }, [left]);
  return [left, () => setLeft(COOLDOWN_SECONDS)];
}

export function useLockout() {
  const [failures, setFailures] = useState(0);
  const [cooldown, startCooldown] = useCountdown();

  // Counts the failure, starts the cooldown at the limit, and gives the text
  // the form shows.
  const failed = (form: "link" | "password", error: unknown): Foreign => {
    const outcome = afterFailure(failures, form);
    setFailures(outcome.failures);
    if (outcome.cooldown) startCooldown();
    return failureMessage(outcome, form, error);
  };

  return { cooldown, failed, succeeded: () => setFailures(0) };
}

export type Lockout = ReturnType<typeof useLockout>;
