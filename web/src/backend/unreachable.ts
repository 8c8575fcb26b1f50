// A request that never reached the backend (no network, a host that does not
// resolve or refuses): the browser's own words for it ("Failed to fetch")
// tell a user nothing, so the pages say it in theirs.

export const UNREACHABLE = {
  en: "Could not reach the Brolt servers. Check your internet connection and try again.",
  ar: "تعذّر الوصول إلى خوادم Brolt. تحقّق من اتصالك بالإنترنت ثم حاول مرة أخرى.",
} as const;

// The backend library reports a failed fetch as AuthRetryableFetchError with
// status 0 (with a status, the server answered 5xx); the browser itself as a
// TypeError.
export function isUnreachable(error: unknown, depth = 0): boolean {
  if (!error || typeof error !== "object" || depth > 3) return false;
  const e = error as { name?: unknown; status?: unknown; message?: unknown; cause?: unknown };
  if (e.name === "AuthRetryableFetchError" && !e.status) return true;
  if (e.name === "TypeError" && typeof e.message === "string" && /fetch|network|load failed/i.test(e.message)) {
    return true;
  }
  return isUnreachable(e.cause, depth + 1);
}

// A message kept in English, shown in the page's language when it is ours.
export function inPageLanguage(text: string, isArabic: boolean): string {
  return isArabic && text === UNREACHABLE.en ? UNREACHABLE.ar : text;
}
