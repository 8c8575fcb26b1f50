// The picker's frame: its title, the map and phone tabs, and the footer with
// the network location and the buttons.
import { Map as MapIcon, Smartphone } from "lucide-react";
import { ForeignName } from "../../components";
import { isolate, type Foreign } from "../../text/bidi";
import { flagOf } from "../../geo/countries";
import { useLang } from "../../i18n/useLang";

export type PickerTab = "map" | "phone";

export function PickerTitle({ code, shownName }: { code: string; shownName: string }) {
  const { t } = useLang();
  const isEgypt = code === "EG";
  return (
    <span className="lp-title">
      {t("locationPicker.title")}
      <small>
        {flagOf(code)}{" "}
        {isEgypt
          ? t("locationPicker.egyptDistricts")
          : t("locationPicker.regionalSubregions", { country: isolate(shownName) })}
      </small>
    </span>
  );
}

export function PickerTabs({ tab, setTab }: { tab: PickerTab; setTab: (tab: PickerTab) => void }) {
  const { t } = useLang();
  return (
    <div className="lp-tabs" role="tablist">
      <button
        type="button"
        role="tab"
        aria-selected={tab === "map"}
        className={tab === "map" ? "lp-tab-on" : ""}
        onClick={() => setTab("map")}
      >
        <MapIcon size={14} aria-hidden /> {t("locationPicker.tabInteractiveMap")}
      </button>
      <button
        type="button"
        role="tab"
        aria-selected={tab === "phone"}
        className={tab === "phone" ? "lp-tab-on" : ""}
        onClick={() => setTab("phone")}
      >
        <Smartphone size={14} aria-hidden /> {t("locationPicker.tabPhoneGps")}
      </button>
    </div>
  );
}

interface PickerFooterProps {
  tab: PickerTab;
  city: Foreign | null;
  shownName: string;
  unavailable: boolean;
  saving: boolean;
  selected: string;
  onClose: () => void;
  confirmMap: () => void;
}

export function PickerFooter({
  tab,
  city,
  shownName,
  unavailable,
  saving,
  selected,
  onClose,
  confirmMap,
}: PickerFooterProps) {
  const { t, isArabic } = useLang();
  return (
    <footer className="lp-foot">
      <span data-testid="lp-zone">
        {t("locationPicker.ipZoneLabel")} <ForeignName text={city} fallback={t("locationPicker.detectedArea")} />
        {/* While the country is still being detected it has no name, and no comma. */}
        {shownName && (isArabic ? "، " : ", ")}
        {shownName}
      </span>
      {tab === "map" && unavailable && (
        <span className="lp-unavailable">{t("locationPicker.districtUnavailable")}</span>
      )}
      <div className="lp-foot-actions">
        <button type="button" className="button-ghost" onClick={onClose}>
          {t("common.cancel")}
        </button>
        {tab === "map" && (
          <button
            type="button"
            className="button-primary"
            onClick={confirmMap}
            disabled={saving || !selected || unavailable}
            title={unavailable ? t("locationPicker.districtUnavailable") : undefined}
            data-testid="confirm-location"
          >
            {saving ? t("common.saving") : t("locationPicker.confirmLocation")}
          </button>
        )}
      </div>
    </footer>
  );
}

export function SaveError({ text }: { text: string | null }) {
  const { isArabic } = useLang();
  if (!text) return null;
  return (
    <p className="lp-error" role="alert" data-testid="save-error">
      {isArabic ? "تعذر على البرنامج حفظ الحي: " : "The program could not save the district: "}
      <bdi>{text}</bdi>
    </p>
  );
}
