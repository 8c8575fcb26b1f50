// The country table (ISO 3166-1 numeric -> codes, short name, flag) and the
// lookup that accepts any of those forms.
import rows from "virtual:brolt/countries";

export interface Country {
  numeric: string; // three digits, or empty for entries outside the standard
  alpha2: string;
  alpha3: string;
  name: string;
  flag: string;
}

export const GLOBE = "\u{1F310}";

// The two regional-indicator symbols of a two-letter code.
export function flagOf(alpha2: string): string {
  if (!/^[A-Za-z]{2}$/.test(alpha2)) return GLOBE;
  return Array.from(alpha2.toUpperCase(), (c) => String.fromCodePoint(0x1f1e6 + c.charCodeAt(0) - 65)).join("");
}

export const COUNTRIES: readonly Country[] = rows.map(([numeric, alpha2, alpha3, name]) => ({
  numeric,
  alpha2,
  alpha3,
  name,
  flag: flagOf(alpha2),
}));

// Entries the world map names that the standard lists elsewhere or not at all.
export const WORLD_MAP_EXTRAS: Readonly<Record<string, Country>> = {
  "N. Cyprus": { numeric: "", alpha2: "X-NC", alpha3: "NCY", name: "Northern Cyprus", flag: GLOBE },
  Somaliland: { numeric: "", alpha2: "X-SL", alpha3: "SML", name: "Somaliland", flag: GLOBE },
  Kosovo: { numeric: "", alpha2: "XK", alpha3: "XKX", name: "Kosovo", flag: flagOf("XK") },
  "Indian Ocean Ter.": {
    numeric: "",
    alpha2: "IO",
    alpha3: "IOT",
    name: "British Indian Ocean Territory",
    flag: flagOf("IO"),
  },
  "Siachen Glacier": { numeric: "", alpha2: "X-SG", alpha3: "XSG", name: "Siachen Glacier", flag: GLOBE },
};

const byNumeric = new Map(COUNTRIES.map((c) => [c.numeric, c]));
const byCode = new Map<string, Country>();
for (const c of COUNTRIES) {
  for (const key of [c.alpha2, c.alpha3, c.name.toUpperCase()]) if (!byCode.has(key)) byCode.set(key, c);
}
const extrasByKey = new Map<string, Country>();
for (const [mapName, c] of Object.entries(WORLD_MAP_EXTRAS)) {
  for (const key of [mapName.toUpperCase(), c.alpha2, c.alpha3]) extrasByKey.set(key, c);
}

export function countryByNumeric(id: string): Country | undefined {
  return byNumeric.get(id);
}

export function findCountry(text: string | null | undefined): Country | null {
  if (!text) return null;
  const key = text.trim().toUpperCase();
  const hit =
    byNumeric.get(key) ??
    (key === "TÜRKIYE" || key === "TURKIYE" ? byNumeric.get("792") : undefined) ??
    extrasByKey.get(key) ??
    byCode.get(key);
  if (hit) return hit;
  return {
    numeric: "",
    alpha2: /^[A-Z]{2}$/.test(key) ? key : "",
    alpha3: /^[A-Z]{3}$/.test(key) ? key : "",
    name: text,
    flag: GLOBE,
  };
}

// Long country names some geolocation answers give instead of a code.
const NAME_TO_CODE: Readonly<Record<string, string>> = {
  TÜRKIYE: "TR",
  TURKEY: "TR",
  EGYPT: "EG",
  "UNITED STATES": "US",
  "UNITED KINGDOM": "GB",
  GERMANY: "DE",
  FRANCE: "FR",
  "SAUDI ARABIA": "SA",
  "UNITED ARAB EMIRATES": "AE",
  LEBANON: "LB",
  CANADA: "CA",
  AUSTRALIA: "AU",
};

export function countryCodeOfName(upper: string): string {
  return NAME_TO_CODE[upper] ?? upper;
}

// A country's name in the page's language, from its two-letter code; the
// given name when the code is not one the language names.
export function countryNameIn(lang: string, alpha2: string | null | undefined, fallback: string): string {
  if (!alpha2 || !/^[A-Za-z]{2}$/.test(alpha2)) return fallback;
  try {
    const name = new Intl.DisplayNames([lang], { type: "region", fallback: "none" }).of(alpha2.toUpperCase());
    return name || fallback;
  } catch {
    return fallback;
  }
}
