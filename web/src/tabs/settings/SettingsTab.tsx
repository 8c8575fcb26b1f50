// Every switch of the system on one page. Each control calls one command of
// the program or writes one local-storage key; the tab keeps no settings of
// its own and loads everything afresh each time it is opened.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useState } from "react";
import { useLang } from "../../i18n/useLang";
import { useAskForLocationPicker } from "../../shell/locationPickerRequest";
import { useShell } from "../../shell/ShellProvider";
import { KEYS, readStored } from "../../storage/storage";
import type { SettingsTabProps } from "../../shell/viewProps";
import { ConnectionSection } from "./ConnectionSection";
import { PerformanceSection } from "./PerformanceSection";
import { PrivacySection } from "./PrivacySection";
import { ServiceSection } from "./ServiceSection";
import { MeteredDialog, UninstallDialog } from "./SettingsDialogs";
import { SettingsHeader } from "./SettingsHeader";
import { showsGroup, type Category, type Group } from "./settingsModel";
import { SystemSection } from "./SystemSection";
import { UpdatesSection } from "./UpdatesSection";
import { useLogUpload } from "./useLogUpload";
import { useServiceControl } from "./useServiceControl";
import { useSettingsLoad } from "./useSettingsLoad";
import { useSettingsSwitches } from "./useSettingsSwitches";
import { useUpdateCheck } from "./useUpdateCheck";
import "./settings.css";

export function SettingsTab({ user, syncedRow, onSaved, onOpenQuotaSetup }: SettingsTabProps) {
  const { isArabic } = useLang();
  const { services } = useShell();
  const client = services.backendClient as SupabaseClient | undefined;

  const [category, setCategory] = useState<Category>("all");
  const [pickingLocation, setPickingLocation] = useState(false);
  const data = useSettingsLoad(services);
  const switches = useSettingsSwitches({ data, client, user, onSaved, onOpenQuotaSetup });
  const control = useServiceControl(data.setService);
  const updates = useUpdateCheck(data.version);
  const logs = useLogUpload(client, user?.id ?? null);

  // The dashboard shows the picker; the tab says what it shows.
  useAskForLocationPicker({
    open: pickingLocation,
    onClose: () => setPickingLocation(false),
    onVerified: (id, verifiedLabel) => {
      data.setDistrictId(id);
      data.setLabel(verifiedLabel);
      setPickingLocation(false);
      onSaved();
    },
    currentDistrict: data.districtId,
    countryCode: data.country.code ?? readStored(KEYS.countryCode),
    countryName: data.country.name,
    isp: data.detectedIsp,
    city: data.detectedCity,
    client,
  });

  const shows = (g: Group) => showsGroup(category, g);
  const { version } = data;

  return (
    <div className="settings-tab" dir={isArabic ? "rtl" : "ltr"} data-testid="tab-settings">
      <SettingsHeader category={category} onCategory={setCategory} />
      {shows("system") && <SystemSection data={data} switches={switches} />}
      {shows("service") && <ServiceSection service={data.service} control={control} />}
      {shows("updates") && <UpdatesSection version={version} updates={updates} />}
      {shows("connection") && (
        <ConnectionSection
          data={data}
          switches={switches}
          syncedSource={syncedRow?.source}
          onOpenQuotaSetup={onOpenQuotaSetup}
          onPickLocation={() => setPickingLocation(true)}
        />
      )}
      {shows("performance") && <PerformanceSection data={data} switches={switches} />}
      {shows("privacy") && (
        <PrivacySection telemetry={data.telemetry} onTelemetry={switches.toggleTelemetry} logs={logs} />
      )}

      <p id="app-version-display" className="settings-foot">
        {version ? `Brolt Desktop v${version}` : "Brolt Desktop"} · Windows Kernel Network Intelligence
      </p>

      {control.confirmUninstall && (
        <UninstallDialog
          onClose={() => control.setConfirmUninstall(false)}
          onConfirm={() => void control.uninstall()}
        />
      )}
      {switches.confirmMetered && (
        <MeteredDialog
          adapter={data.adapter}
          onClose={() => switches.setConfirmMetered(false)}
          onEnable={() => void switches.setMeteredMode(true)}
        />
      )}
    </div>
  );
}
