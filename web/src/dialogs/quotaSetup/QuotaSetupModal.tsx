// The plan set-up form arrives with the quota's own update; until then the
// prompt shows nothing.
import type { QuotaSetupModalProps } from "../../shell/viewProps";

export function QuotaSetupModal(_props: QuotaSetupModalProps) {
  return null;
}
