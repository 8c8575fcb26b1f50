// The dialogs a page raises by itself: the testing agreement until it is on
// record, then the quota set-up when the plan is not yet known.
import { useCallback, useEffect, useRef, useState } from "react";
import { inDesktopShell } from "../bridge";
import { getBetaConsentStatus } from "../bridge/settings";
import type { DialogName } from "./shellTypes";

// The testing agreement, asked for while it is unanswered whenever the
// window is shown. The record is read afresh each time: the other window may
// have had it accepted since this page started. While the question is open
// in a shown window, the window's focus reads it again, for an answer given
// in the other window. Returns whether the record has been read once: the
// quota set-up waits for it, so the agreement is asked first.
export function useConsentAsk(
  shown: boolean,
  consentOpen: boolean,
  raiseDialog: (name: DialogName) => void,
  closeDialog: (name: DialogName) => void,
): boolean {
  const inShell = inDesktopShell();
  const [consentSettled, setConsentSettled] = useState(!inShell);
  const answered = useRef(!inShell);
  const asking = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const ask = useCallback(() => {
    if (answered.current || asking.current) return;
    asking.current = true;
    const settle = (accepted: boolean) => {
      asking.current = false;
      if (!mounted.current) return;
      if (accepted) {
        answered.current = true;
        closeDialog("consent");
      } else {
        raiseDialog("consent");
      }
      setConsentSettled(true);
    };
    getBetaConsentStatus().then(
      (answer) => settle(!!answer),
      () => settle(false),
    );
  }, [raiseDialog, closeDialog]);

  useEffect(() => {
    if (shown) ask();
  }, [shown, ask]);

  // Closed here only once accepted (it has no other way out).
  const wasOpen = useRef(consentOpen);
  useEffect(() => {
    if (wasOpen.current && !consentOpen) answered.current = true;
    wasOpen.current = consentOpen;
  }, [consentOpen]);

  useEffect(() => {
    if (!shown || !consentOpen) return;
    window.addEventListener("focus", ask);
    return () => window.removeEventListener("focus", ask);
  }, [shown, consentOpen, ask]);

  return consentSettled;
}

// Once per page, when both the status and the policy are known, and only
// after the agreement is answered.
export function useQuotaSetupPrompt(
  ready: { quotaKnown: boolean; policyKnown: boolean; consentSettled: boolean; consentOpen: boolean },
  required: boolean,
  raiseDialog: (name: DialogName) => void,
) {
  const prompted = useRef(false);
  const { quotaKnown, policyKnown, consentSettled, consentOpen } = ready;
  useEffect(() => {
    if (prompted.current || !quotaKnown || !policyKnown || !consentSettled || consentOpen) return;
    prompted.current = true;
    if (required) raiseDialog("quotaSetup");
  }, [quotaKnown, policyKnown, required, consentSettled, consentOpen, raiseDialog]);
}
