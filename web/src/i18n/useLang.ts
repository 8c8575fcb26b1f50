// The language hook every component that shows text uses.
import { useTranslation } from "react-i18next";
import { i18n, primaryLang, setLang, type Lang } from ".";

export interface LangHook {
  lang: Lang;
  isArabic: boolean;
  setLang: (code: string) => void;
  t: ReturnType<typeof useTranslation>["t"];
}

export function useLang(): LangHook {
  // Re-renders on every language change of the page's instance.
  const { t, i18n: inst } = useTranslation(undefined, { i18n: i18n() });
  const lang = primaryLang(inst.language);
  return { lang, isArabic: lang === "ar", setLang, t };
}
