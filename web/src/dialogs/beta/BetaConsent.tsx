// The consent prompt asks for a recorded choice, which arrives with the
// consent's own update; until then the prompt shows nothing.
import type { BetaConsentProps } from "../../shell/viewProps";

export function BetaConsent(_props: BetaConsentProps) {
  return null;
}
