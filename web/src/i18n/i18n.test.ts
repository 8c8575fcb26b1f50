import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LANG_CHANNEL, LANG_EVENT, currentLang, i18n, messages, resetI18n, setLang, startLanguageSync } from ".";
import { installFakeBridge } from "../testing/fakeBridge";
import { KEYS } from "../storage/storage";

type Table = Record<string, Record<string, string>>;

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();
}

describe("message tables", () => {
  const en = messages.en as Table;
  const ar = messages.ar as Table;

  it("hold the same sections and keys in the same order", () => {
    expect(Object.keys(ar)).toEqual(Object.keys(en));
    for (const section of Object.keys(en)) {
      expect(Object.keys(ar[section]), section).toEqual(Object.keys(en[section]));
    }
  });

  it("hold the 21 sections in their order, with the widget's refresh tip and the saving label added", () => {
    // Keys the pages use beyond the 725: compact.refreshTitle, common.saving,
    // the usage tab's read-error title and its two descriptions, and the
    // update cards' words for the times no hold is in place (ten in the
    // overview, eight in the quota tab), the top-up calculator's two for a
    // plan not set up and one without a cap, and the speed test's lines for
    // a result the history could not take; the delayer card's for a pause
    // the service has yet to lift (six in the quota tab) and the outage
    // notice's for a report that could not be sent (three); and the words for
    // a speed or ping history that cannot be read (two each in common, speed
    // and latency).
    const sections: [string, number][] = [
      ["common", 41],
      ["topbar", 13],
      ["nav", 19],
      ["glance", 18],
      ["overview", 52],
      ["compact", 41],
      ["usage", 38],
      ["turbo", 43],
      ["speed", 38],
      ["latency", 4],
      ["quota", 102],
      ["household", 31],
      ["settings", 110],
      ["locationPicker", 39],
      ["quotaSetup", 34],
      ["auth", 29],
      ["betaChecklist", 20],
      ["betaConsent", 23],
      ["autoDlModal", 26],
      ["testMode", 39],
      ["updates", 9],
    ];
    expect(Object.entries(en).map(([s, keys]) => [s, Object.keys(keys).length])).toEqual(sections);
    expect(en.common.saving).toBeDefined();
    expect(en.compact.refreshTitle).toBeDefined();
    expect(en.testMode.activeFixture).toBe("Active: {{val}}");
  });

  it("give every key the same placeholders and a text in both languages", () => {
    for (const section of Object.keys(en)) {
      for (const key of Object.keys(en[section])) {
        const name = `${section}.${key}`;
        expect(en[section][key].trim(), name).not.toBe("");
        expect(ar[section][key].trim(), name).not.toBe("");
        expect(placeholders(ar[section][key]), name).toEqual(placeholders(en[section][key]));
      }
    }
  });

  it("write Arabic texts in Arabic, apart from units", () => {
    const latinOnly = Object.entries(ar).flatMap(([s, keys]) =>
      Object.entries(keys)
        .filter(([, text]) => !/[\u0600-\u06FF]/.test(text))
        .map(([k]) => `${s}.${k}`),
    );
    expect(latinOnly.sort()).toEqual(["common.gb", "common.kbps", "common.mb", "common.mbps", "common.ms"]);
  });
});

describe("translate", () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem(KEYS.lang, "ar");
    resetI18n();
  });

  it("looks in the current table, then English, then the call's default, then gives the key", () => {
    const inst = i18n();
    inst.addResource("en", "translation", "probe.englishOnly", "Only in English");
    const t = inst.t;
    expect(t("nav.overview")).toBe("نظرة عامة");
    expect(t("probe.englishOnly")).toBe("Only in English");
    expect(t("probe.nowhere", "Call-site default")).toBe("Call-site default");
    expect(t("probe.nowhere")).toBe("probe.nowhere");
    // A table's text wins over a different default at the call site.
    expect(t("nav.overview", "Something else")).toBe("نظرة عامة");
  });

  it("inserts placeholder values as they are, without escaping", () => {
    expect(i18n().t("updates.bannerTitle", { version: "<2.0 & up>" })).toBe(
      "الإصدار v<2.0 & up> من Brolt جاهز للتثبيت",
    );
  });
});

describe("language detection", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    { stored: null, preferred: ["ar-EG", "en"], lang: "ar" },
    { stored: null, preferred: ["ar"], lang: "ar" },
    { stored: null, preferred: ["fr-FR", "fr"], lang: "en" },
    { stored: "xx", preferred: ["ar-SA"], lang: "ar" },
    { stored: "xx", preferred: ["de"], lang: "en" },
    { stored: "en", preferred: ["ar-EG"], lang: "en" },
    { stored: "ar", preferred: ["en-US"], lang: "ar" },
  ])("stored $stored, preferred $preferred → $lang", ({ stored, preferred, lang }) => {
    localStorage.clear();
    if (stored !== null) localStorage.setItem(KEYS.lang, stored);
    vi.spyOn(navigator, "languages", "get").mockReturnValue(preferred);
    vi.spyOn(navigator, "language", "get").mockReturnValue(preferred[0]);
    resetI18n();
    expect(currentLang()).toBe(lang);
    expect(localStorage.getItem(KEYS.lang)).toBe(lang);
    expect(document.documentElement.getAttribute("lang")).toBe(lang);
    expect(document.documentElement.getAttribute("dir")).toBe(lang === "ar" ? "rtl" : "ltr");
  });
});

describe("language sync between windows", () => {
  let stop: () => void;
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem(KEYS.lang, "en");
    resetI18n();
  });
  afterEach(() => {
    stop?.();
    delete window.__BROLT__;
  });

  it("follows the program's event, the other window's storage change and the window event", async () => {
    const fake = installFakeBridge();
    stop = startLanguageSync();
    await Promise.resolve();
    fake.fire(LANG_EVENT, "ar");
    expect(currentLang()).toBe("ar");
    window.dispatchEvent(new StorageEvent("storage", { key: KEYS.lang, newValue: "en" }));
    expect(currentLang()).toBe("en");
    window.dispatchEvent(new CustomEvent(LANG_EVENT, { detail: "ar" }));
    expect(currentLang()).toBe("ar");
    // Anything but the two codes is ignored.
    fake.fire(LANG_EVENT, "fr");
    window.dispatchEvent(new StorageEvent("storage", { key: KEYS.lang, newValue: "" }));
    expect(currentLang()).toBe("ar");
    expect(document.documentElement.dir).toBe("rtl");
  });

  it("sends a choice to every window once, and ignores the echoes", async () => {
    const fake = installFakeBridge();
    stop = startLanguageSync();
    await Promise.resolve();
    const posted: unknown[] = [];
    const other = new BroadcastChannel(LANG_CHANNEL);
    other.onmessage = (e) => posted.push(e.data);
    const changes: string[] = [];
    i18n().on("languageChanged", (l: string) => changes.push(l));

    setLang("ar");
    await vi.waitFor(() => expect(posted).toEqual(["ar"]));
    expect(fake.emitted).toEqual([{ event: LANG_EVENT, payload: "ar" }]);
    expect(localStorage.getItem(KEYS.lang)).toBe("ar");
    // The program's event and the page's own window event came back; the
    // library changed once.
    expect(changes).toEqual(["ar"]);

    // Choosing the language already shown still signals, and changes nothing.
    setLang("ar");
    await vi.waitFor(() => expect(posted).toEqual(["ar", "ar"]));
    expect(changes).toEqual(["ar"]);
    setLang("de");
    expect(fake.emitted).toHaveLength(2);
    other.close();
  });
});
