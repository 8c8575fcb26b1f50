// The location picker alone, opened the way the settings tab opens it, with
// the detected place given in the page's query (country, name, city, isp).
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { LocationPicker } from "../../src/dialogs/locationPicker/LocationPicker";
import { i18n, startLanguageSync } from "../../src/i18n";
import "../../src/style.css";

i18n();
startLanguageSync();
const q = new URLSearchParams(location.search);

function Page() {
  const [open, setOpen] = useState(true);
  const [verified, setVerified] = useState("");
  return (
    <>
      <output data-testid="verified">{verified}</output>
      <button type="button" onClick={() => setOpen(true)} data-testid="reopen">
        open
      </button>
      <LocationPicker
        open={open}
        onClose={() => setOpen(false)}
        onVerified={(id, label) => setVerified(`${id} ${label}`)}
        currentDistrict={localStorage.getItem("broltSelectedDistrict")}
        countryCode={q.get("country") ?? "EG"}
        countryName={q.get("name") ?? "Egypt"}
        isp={q.get("isp") ?? "WE"}
        city={q.get("city") ?? "Cairo"}
      />
    </>
  );
}

createRoot(document.getElementById("root")!).render(<Page />);
