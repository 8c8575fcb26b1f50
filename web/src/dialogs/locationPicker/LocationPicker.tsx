// The dialog where the user confirms a district once: on a map held inside
// the geofence of the network location (or the computer's GPS fix), or by a
// phone check that the hosted backend reports back.
import { useRef, useState } from "react";
import { backendClient } from "../../backend/client";
import type { BoundarySet } from "../../geo/boundaries";
import { Modal } from "../../components";
import { rawText, revealControls } from "../../text/bidi";
import type { LocationPickerRequest } from "../../shell/locationPickerRequest";
import { MapPane } from "./MapPane";
import { PhonePane } from "./PhonePane";
import { PickerFooter, PickerTabs, PickerTitle, SaveError, type PickerTab } from "./PickerParts";
import { saveArgs } from "./pickerSave";
import { DEFAULT_RADIUS_M, featureById } from "./pickerGeometry";
import { useDistrictChoice, useMapConfirm } from "./useMapChoice";
import { usePhoneCheck } from "./usePhoneCheck";
import { usePickerCountry, usePickerPlace, type KeptPlace } from "./usePickerPlace";
import "./locationPicker.css";

export type { LocationMethod } from "./pickerSave";

export interface LocationPickerProps extends LocationPickerRequest {
  // The phone check's poll period.
  pollMs?: number;
}

export function LocationPicker(props: LocationPickerProps) {
  // The geofence outlives a closing of the dialog; everything else starts afresh.
  const kept = useRef<KeptPlace>({ base: null, radius: DEFAULT_RADIUS_M });
  if (!props.open) return null;
  return <PickerDialog {...props} kept={kept.current} />;
}

function labelIn(boundaries: BoundarySet | null, district: string): string {
  const f = featureById(boundaries, district);
  return f?.properties.label || f?.properties.name || district;
}

function PickerDialog({
  kept,
  onClose,
  onVerified,
  currentDistrict,
  countryCode,
  countryName,
  isp,
  city,
  client: givenClient,
  pollMs = 2000,
}: LocationPickerProps & { kept: KeptPlace }) {
  const client = givenClient === undefined ? backendClient() : givenClient;
  const { code, name, shownName } = usePickerCountry(countryCode, countryName);
  const [tab, setTab] = useState<PickerTab>("map");
  const { gps, boundaries, loadingSet, base, radius, nearby } = usePickerPlace(kept, code, name, city);
  const { selected, setSelected, flyTo, chooseNearby } = useDistrictChoice(rawText(currentDistrict), nearby);
  const label = selected ? labelIn(boundaries, selected) : "";
  const unavailable = !!featureById(boundaries, selected)?.properties.isCountryFallback;
  const argsFor = (district: string) => saveArgs(district, isp, city, code);

  const { saving, saveError, setSaveError, confirmMap } = useMapConfirm({
    selected,
    label,
    unavailable,
    byGps: !!gps.fix,
    saveArgs: argsFor,
    client,
    onVerified,
    onClose,
  });
  const phone = usePhoneCheck(tab === "phone", client, pollMs, {
    saveArgs: argsFor,
    failed: setSaveError,
    labelOf: (district) => labelIn(boundaries, district),
    done: (district, districtLabel) => {
      onVerified(district, districtLabel);
      onClose();
    },
  });

  return (
    <Modal
      title={<PickerTitle code={code} shownName={shownName} />}
      onClose={onClose}
      testId="location-picker"
      className="lp-modal"
    >
      <PickerTabs tab={tab} setTab={setTab} />

      {tab === "map" ? (
        <MapPane
          gps={gps}
          radius={radius}
          nearby={nearby}
          onPickNearby={chooseNearby}
          loadingSet={loadingSet}
          base={base}
          shownName={shownName}
          selected={selected}
          onSelect={(id) => setSelected(id)}
          city={city}
          boundaries={boundaries}
          flyTo={flyTo}
        />
      ) : (
        <PhonePane
          phone={phone}
          confirmedLabel={
            phone.phoneConfirmed ? (featureById(boundaries, phone.phoneConfirmed)?.properties.label ?? null) : null
          }
        />
      )}

      <SaveError text={saveError} />
      <PickerFooter
        tab={tab}
        city={city}
        shownName={shownName}
        unavailable={unavailable}
        saving={saving}
        selected={selected}
        onClose={onClose}
        confirmMap={() => void confirmMap()}
      />
      <span hidden data-testid="picked-district">
        {revealControls(selected)}
        {label ? ` ${revealControls(label)}` : ""}
      </span>
    </Modal>
  );
}
