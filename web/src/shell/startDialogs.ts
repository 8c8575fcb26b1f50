// The dialogs a page raises by itself: the testing agreement until it is on
// record, then the quota set-up when the plan is not yet known.
import { useEffect, useRef, useState } from "react";
import { inDesktopShell } from "../bridge";
import { getBetaConsentStatus } from "../bridge/settings";
import type { DialogName } from "./shellTypes";

// Whether the agreement's record has been read: the quota set-up waits for
// it, so the agreement is asked first.
export function useConsentAsk(raiseDialog: (name: DialogName) => void): boolean {
  const [consentSettled, setConsentSettled] = useState(false);
  useEffect(() => {
    let active = true;
    if (inDesktopShell()) {
      getBetaConsentStatus().then(
        (answer) => {
          if (!active) return;
          if (!answer) raiseDialog("consent");
          setConsentSettled(true);
        },
        () => {
          if (!active) return;
          raiseDialog("consent");
          setConsentSettled(true);
        },
      );
    } else {
      setConsentSettled(true);
    }
    return () => {
      active = false;
    };
  }, [raiseDialog]);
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
