// What was detected of the line, the connection mode, the plan or the
// unmetered note, the update delayer, and the verified district.
import { Globe2, MapPin, Wifi } from "lucide-react";
import { SettingsRow, SettingsSection, SwitchRow } from "../../components";
import { revealControls } from "../../format";
import { useLang } from "../../i18n/useLang";
import { districtBadge, isKnown, isUnmetered, modeChoices, planRow, policyBadge, policyLine } from "./settingsModel";
import type { SettingsData } from "./useSettingsLoad";
import type { SettingsSwitches } from "./useSettingsSwitches";

interface ConnectionSectionProps {
  data: SettingsData;
  switches: SettingsSwitches;
  syncedSource: string | null | undefined;
  onOpenQuotaSetup: () => void;
  onPickLocation: () => void;
}

export function ConnectionSection({
  data,
  switches,
  syncedSource,
  onOpenQuotaSetup,
  onPickLocation,
}: ConnectionSectionProps) {
  const { t } = useLang();
  const { detectedIsp, countryLine, mode, policy, delayer } = data;
  const { chooseMode, toggleDelayer } = switches;
  const unmetered = isUnmetered(mode, policy);
  const badge = policyBadge(policy, syncedSource, mode);
  const plan = planRow(t, data.quotaGb, data.resetDay);
  const district = districtBadge(data.districtId, data.label, data.detectedCity);
  const modes = modeChoices(t, policy);
  return (
    <SettingsSection
      icon={<Globe2 size={17} />}
      title={t("settings.connTypeIsp")}
      subtitle={t("settings.connTypeDesc")}
    >
      <div className="settings-detected">
        <div>
          {t("settings.detected")} {isKnown(detectedIsp) ? `${revealControls(detectedIsp)} · ` : ""}
          {countryLine}
          {badge === "isp" && <span className="pill pill-updated">ISP Rule</span>}
          {badge === "manual" && <span className="pill pill-warn">Manual Override</span>}
        </div>
        <div className="settings-row-desc" data-testid="settings-policy">
          {t("settings.policy")} {policyLine(t, mode, policy)}
        </div>
      </div>
      <div className="settings-modes" role="radiogroup" aria-label={t("settings.connTypeIsp")}>
        {modes.map((m) => (
          <button
            key={m.id}
            type="button"
            role="radio"
            aria-checked={mode === m.id}
            data-mode={m.id}
            className={`settings-mode${mode === m.id ? " settings-mode-active" : ""}`}
            onClick={() => chooseMode(m.id)}
          >
            <strong>{m.title}</strong>
            <span>{m.desc}</span>
          </button>
        ))}
      </div>
      {unmetered ? (
        <div className="settings-box settings-unmetered" data-testid="settings-unmetered">
          <div className="settings-box-title">
            <Wifi size={15} /> {t("overview.unmeteredConnection", { defaultValue: "Unmetered Connection" })}
          </div>
          <div className="settings-row-desc">
            {t("overview.unmeteredDesc", {
              defaultValue: "Your line has no monthly cap: quota tracking and update pauses are off.",
            })}
          </div>
        </div>
      ) : (
        <>
          <SettingsRow
            title={plan.title}
            description={
              <>
                {plan.text}{" "}
                <button type="button" className="link-button" onClick={onOpenQuotaSetup}>
                  {t("settings.wrongPlanLink")}
                </button>
              </>
            }
            control={
              <button type="button" className="button-ghost" onClick={onOpenQuotaSetup}>
                {plan.button}
              </button>
            }
          />
          <SwitchRow
            title={t("settings.smartDelayerTitle")}
            description={t("settings.smartDelayerDesc")}
            badge={delayer ? t("common.active") : t("common.disabled")}
            id="smart-windows-update-delayer-toggle"
            checked={delayer}
            onChange={toggleDelayer}
          />
        </>
      )}
      <SettingsRow
        title={
          <>
            <MapPin size={14} /> {t("settings.verifiedDistrict")}
          </>
        }
        description={t("settings.usedForRegional")}
        badge={<span data-testid="settings-district">{district ?? t("settings.noDistrictSelected")}</span>}
        control={
          <button type="button" className="button-ghost" onClick={onPickLocation}>
            {district ? t("settings.changeLocation") : t("settings.setLocation")}
          </button>
        }
      />
    </SettingsSection>
  );
}
