// The tab's own texts come in both languages at the place they are shown.
import { useLang } from "../../i18n/useLang";

export function useHouseholdText() {
  const { t, isArabic } = useLang();
  const tx = (en: string, ar: string) => (isArabic ? ar : en);
  return { t, tx, isArabic };
}

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
