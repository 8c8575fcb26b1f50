// Where the dashboard shows the location picker a tab asked for.
import { useLocationPickerRequest } from "../../shell/locationPickerRequest";
import { LocationPicker } from "./LocationPicker";

export function LocationPickerSlot() {
  const asked = useLocationPickerRequest();
  if (!asked) return null;
  return <LocationPicker key={asked.asker} {...asked.request} />;
}
