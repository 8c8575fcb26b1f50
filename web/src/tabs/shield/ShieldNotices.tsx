// The lines shown between the settings and the results: an action's notice,
// the Direct Fast hint after heals, the blocked alert and the running check.
import { RefreshCw } from "lucide-react";
import { Panel } from "../../components";
import { DIRECT_FAST_PROFILE, FIRST_PROFILE } from "./shieldModel";
import type { ShieldState } from "./useShield";

export function ShieldNotices({ shield }: { shield: ShieldState }) {
  const heals = shield.status.auto_heals_count ?? 0;
  return (
    <>
      {shield.notice && (
        <div className="shield-notice" role="status" data-testid="shield-notice">
          {shield.notice}
        </div>
      )}

      {heals > 0 && shield.selectedProfile === FIRST_PROFILE && (
        <div className="shield-hint">
          <span>
            Watchdog auto-resolved {heals} connection freeze{heals > 1 ? "s" : ""}. Switch to{" "}
            <strong>Superonline (Direct Fast)</strong> to eliminate DNS UDP proxy stalls permanently.
          </span>
          <button type="button" className="button-ghost" onClick={() => void shield.chooseProfile(DIRECT_FAST_PROFILE)}>
            Switch to Direct Fast
          </button>
        </div>
      )}

      {shield.blockedNotice && (
        <div className="shield-blocked" role="alert" data-testid="shield-blocked">
          <span dir="auto">{shield.blockedNotice}</span>
          <button type="button" className="button-primary" onClick={() => void shield.findBestConnection()}>
            Run Auto-Tune Now
          </button>
        </div>
      )}

      {shield.autotuning && (
        <Panel className="shield-tuning" variant="subtle" cut="md">
          <RefreshCw size={16} className="spin" aria-hidden />
          <div>
            <strong dir="auto">Testing Connection Settings...</strong>
            <p dir="auto">
              Checking which profile works best on your network. Brolt will select the fastest working option
              automatically.
            </p>
          </div>
        </Panel>
      )}
    </>
  );
}
