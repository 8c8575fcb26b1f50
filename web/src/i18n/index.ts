// The pages' two languages: English (also the fallback) and Arabic, shown
// right to left. The choice lives in local storage, which both windows
// share, and a change in one window reaches the other at once.
import i18next, { type i18n as I18n } from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import { emit, listen } from "../bridge";
import { KEYS, writeStored } from "../storage/storage";
import ar from "./ar.json";
import en from "./en.json";

export type Lang = "en" | "ar";

export const LANG_EVENT = "brolt-lang-change";
export const LANG_CHANNEL = "brolt-lang-channel";

export const messages = { en, ar } as const;

export function isLang(code: unknown): code is Lang {
  return code === "en" || code === "ar";
}

// "ar" for any Arabic tag (ar, ar-EG…), else "en".
export function primaryLang(tag: string | null | undefined): Lang {
  return typeof tag === "string" && tag.toLowerCase().startsWith("ar") ? "ar" : "en";
}

// Without storage the language still changes here.
function storeLang(code: Lang) {
  writeStored(KEYS.lang, code);
}

export function applyDocumentLang(tag: string | null | undefined) {
  const lang = primaryLang(tag);
  document.documentElement.setAttribute("lang", lang);
  document.documentElement.setAttribute("dir", lang === "ar" ? "rtl" : "ltr");
}

// A new library instance with both tables. Detection: the stored choice,
// then the web view's preferred languages; a regional tag counts as its
// primary language. The stored value is always "en" or "ar" afterwards.
export function createI18n(): I18n {
  const inst = i18next.createInstance();
  inst.on("languageChanged", (lng: string) => {
    applyDocumentLang(lng);
    storeLang(primaryLang(lng));
  });
  inst
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      resources: { en: { translation: en }, ar: { translation: ar } },
      fallbackLng: "en",
      supportedLngs: ["en", "ar"],
      nonExplicitSupportedLngs: true,
      load: "languageOnly",
      initAsync: false,
      interpolation: { escapeValue: false },
      detection: {
        order: ["localStorage", "navigator"],
        lookupLocalStorage: KEYS.lang,
        caches: ["localStorage"],
      },
    });
  return inst;
}

let current: I18n | null = null;

// The page's instance, made on first use.
export function i18n(): I18n {
  if (!current) current = createI18n();
  return current;
}

// Replaces the page's instance (tests start each case afresh).
export function resetI18n(): I18n {
  current = createI18n();
  return current;
}

export function currentLang(): Lang {
  const inst = i18n();
  return primaryLang(inst.resolvedLanguage ?? inst.language);
}

// Takes a language that arrived from anywhere. A repeat of the language
// already shown is ignored, which stops the echoes between windows.
export function applyLang(code: unknown) {
  if (!isLang(code)) return;
  const inst = i18n();
  if (primaryLang(inst.language) === code) return;
  void inst.changeLanguage(code);
}

// The user's choice: applied here, then signalled to every window (the
// program's event, a broadcast channel) and every listener of this page.
export function setLang(code: unknown) {
  if (!isLang(code)) return;
  applyLang(code);
  emit(LANG_EVENT, code).catch(() => {});
  try {
    if (typeof BroadcastChannel !== "undefined") {
      const channel = new BroadcastChannel(LANG_CHANNEL);
      channel.postMessage(code);
      channel.close();
    }
  } catch {
    // No broadcast channels here; the other signals still go.
  }
  window.dispatchEvent(new CustomEvent(LANG_EVENT, { detail: code }));
}

// Listens for a language chosen elsewhere, for the whole life of the page:
// the program's event, the broadcast channel, the storage event of the
// other window and this page's own window event.
export function startLanguageSync(): () => void {
  let stopped = false;
  let unlisten: (() => void) | null = null;
  listen<string>(LANG_EVENT, (e) => applyLang(e.payload)).then(
    (stop) => (stopped ? stop() : (unlisten = stop)),
    () => {},
  );
  let channel: BroadcastChannel | null = null;
  try {
    if (typeof BroadcastChannel !== "undefined") {
      channel = new BroadcastChannel(LANG_CHANNEL);
      channel.onmessage = (e) => applyLang(e.data);
    }
  } catch {
    channel = null;
  }
  const onStorage = (e: StorageEvent) => {
    if (e.key === KEYS.lang) applyLang(e.newValue);
  };
  const onWindowEvent = (e: Event) => applyLang((e as CustomEvent).detail);
  window.addEventListener("storage", onStorage);
  window.addEventListener(LANG_EVENT, onWindowEvent);
  return () => {
    stopped = true;
    unlisten?.();
    channel?.close();
    window.removeEventListener("storage", onStorage);
    window.removeEventListener(LANG_EVENT, onWindowEvent);
  };
}
