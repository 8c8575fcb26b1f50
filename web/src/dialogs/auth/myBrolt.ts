import { pageSettings } from "../../backend/settings";
import { openUrl } from "../../bridge";

// The maker's account page, in the system browser when the program can open one.
export function openMyBrolt(note?: string) {
  const url = `${pageSettings().webUrl}/my-brolt`;
  openUrl(url).catch((e) => {
    if (note) console.warn(note, e);
    window.open(url, "_blank");
  });
}
