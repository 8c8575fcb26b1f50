// The shield tab: the DPI shield add-on's state and controls, the automatic
// profile choice, the reachability of the four game and voice services, and
// the add-on's install view.
import { useState } from "react";
import { useLang } from "../../i18n/useLang";
import { ShieldAdvanced } from "./ShieldAdvanced";
import { ShieldInstallView } from "./ShieldInstallView";
import { ShieldNotices } from "./ShieldNotices";
import { ShieldHead, ShieldMain } from "./ShieldOverview";
import { AutotuneResult, ServiceStatus } from "./ShieldResults";
import { ShieldSettings } from "./ShieldSettings";
import "./shield.css";
import { useShield } from "./useShield";

export function ShieldTab() {
  const { isArabic } = useLang();
  const shield = useShield();
  const [preview, setPreview] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const dir = isArabic ? "rtl" : "ltr";

  if (!shield.status.installed || preview) {
    return (
      <div className="shield-tab tab-column" dir={dir} data-testid="tab-shield">
        <ShieldInstallView
          installing={shield.installing}
          preview={preview}
          onInstall={() => void shield.install().then((ok) => ok && setPreview(false))}
          onExitPreview={() => setPreview(false)}
        />
      </div>
    );
  }

  return (
    <div className="shield-tab tab-column" dir={dir} data-testid="tab-shield">
      <ShieldHead shield={shield} />
      <ShieldMain shield={shield} />
      <ShieldSettings shield={shield} />
      <ShieldNotices shield={shield} />
      {shield.autotuneResult && (
        <AutotuneResult tune={shield.autotuneResult} onChoose={(id) => void shield.chooseProfile(id)} />
      )}
      <ServiceStatus results={shield.probeResults} />
      <ShieldAdvanced
        shield={shield}
        open={advancedOpen}
        onToggle={() => setAdvancedOpen((o) => !o)}
        onPreview={() => setPreview(true)}
      />
    </div>
  );
}
