// The sign-in dialog's guard against repeated failures: one counter for
// the e-mail link and the password forms together. Four failed link
// requests, or five failures counted on the password form, lock both for
// 30 seconds; a success sets the counter back to zero, the lock does not.
import { failureText } from "../backend/unreachable";
import type { Foreign } from "../text/bidi";

export const COOLDOWN_SECONDS = 30;
export const LINK_LIMIT = 4;
export const PASSWORD_LIMIT = 5;

export interface FailureOutcome {
  failures: number;
  cooldown: boolean;
}

export function afterFailure(failures: number, form: "link" | "password"): FailureOutcome {
  const next = failures + 1;
  return { failures: next, cooldown: next >= (form === "link" ? LINK_LIMIT : PASSWORD_LIMIT) };
}

// The text of a failure: the lock notice, else the error's own message, else
// the form's fallback.
export function failureMessage(outcome: FailureOutcome, form: "link" | "password", error: unknown): Foreign {
  if (outcome.cooldown) {
    return form === "link"
      ? "Too many requests. Cooldown active for 30s."
      : "Too many failed login attempts. Temporarily locked for 30 seconds.";
  }
  return failureText(error) || (form === "link" ? "Failed to send magic link" : "Authentication failed");
}
