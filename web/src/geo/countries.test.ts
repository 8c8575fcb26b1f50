import { describe, expect, it } from "vitest";
import { COUNTRIES, countryNameIn, findCountry, flagOf } from "./countries";

describe("country table", () => {
  it("holds the standard's countries but ten, in numeric order, with short names", () => {
    expect(COUNTRIES).toHaveLength(239);
    expect(COUNTRIES.slice(0, 4).map((c) => c.name)).toEqual(["Afghanistan", "Albania", "Antarctica", "Algeria"]);
    expect(COUNTRIES.at(-1)?.name).toBe("Zambia");
    const numerics = COUNTRIES.map((c) => c.numeric);
    expect([...numerics].sort()).toEqual(numerics);
    for (const gone of ["BV", "CC", "CX", "GF", "GI", "GP", "SJ", "TK", "TV", "YT"]) {
      expect(COUNTRIES.some((c) => c.alpha2 === gone)).toBe(false);
    }
    const names = new Map(COUNTRIES.map((c) => [c.alpha2, c.name]));
    expect(names.get("RU")).toBe("Russia");
    expect(names.get("TR")).toBe("Turkey");
    expect(names.get("BQ")).toBe("Bonaire, Sint Eustatius and Saba");
    expect(names.get("KR")).toBe("South Korea");
    expect(names.get("ST")).toBe("São Tomé and Príncipe");
  });

  it("finds one entry by numeric code, either letter code or name", () => {
    const egypt = findCountry("Egypt");
    expect(egypt).toMatchObject({ numeric: "818", alpha2: "EG", alpha3: "EGY", flag: "\u{1F1EA}\u{1F1EC}" });
    for (const text of ["EGY", "eg", "818", " egypt "]) expect(findCountry(text)).toBe(egypt);
    expect(findCountry("Turkiye")?.numeric).toBe("792");
    expect(findCountry("TÜRKIYE")?.name).toBe("Turkey");
  });

  it.each([
    ["N. Cyprus", { alpha2: "X-NC", alpha3: "NCY", name: "Northern Cyprus", flag: "\u{1F310}" }],
    ["kosovo", { alpha2: "XK", alpha3: "XKX", flag: flagOf("XK") }],
    ["IOT", { name: "British Indian Ocean Territory" }],
    ["qq", { alpha2: "QQ", alpha3: "", name: "qq", flag: "\u{1F310}" }],
    ["Qqq", { alpha2: "", alpha3: "QQQ", name: "Qqq" }],
    ["Atlantis", { alpha2: "", alpha3: "", name: "Atlantis" }],
  ])("%s", (text, expected) => {
    expect(findCountry(text)).toMatchObject(expected);
  });

  it("finds nothing for no text", () => {
    expect(findCountry("")).toBeNull();
    expect(findCountry(undefined)).toBeNull();
  });
});

it.each([
  ["en", "EG", "Egypt", "Egypt"],
  ["ar", "EG", "Egypt", "مصر"],
  ["ar", "eg", "Egypt", "مصر"],
  ["ar", "X-NC", "Northern Cyprus", "Northern Cyprus"],
  ["ar", null, "Somewhere", "Somewhere"],
  ["ar", "QM", "Private Use", "Private Use"],
])("in %s, the country %s (%s) is named %s", (lang, code, fallback, name) => {
  expect(countryNameIn(lang, code, fallback)).toBe(name);
});
