// A request that never reached the backend (no network, a host that does not
// resolve or refuses): the browser's own words for it ("Failed to fetch")
// tell a user nothing, so the pages say it in theirs.
import { rawText, revealControls, type Foreign } from "../text/bidi";

export const UNREACHABLE = {
  en: "Could not reach the Brolt servers. Check your internet connection and try again.",
  ar: "تعذّر الوصول إلى خوادم Brolt. تحقّق من اتصالك بالإنترنت ثم حاول مرة أخرى.",
} as const;

const FETCH_FAILED = /fetch|network|load failed/i;

// Each part of the backend library reports a failed fetch its own way: sign-in
// as AuthRetryableFetchError with status 0 (with a status, the server
// answered 5xx); storage as StorageUnknownError holding the browser's error;
// functions as FunctionsFetchError; tables and procedures as a plain error
// whose message is the browser's error's name and message. The browser
// itself throws a TypeError.
export function isUnreachable(error: unknown, depth = 0): boolean {
  if (!error || typeof error !== "object" || depth > 3) return false;
  const e = error as {
    name?: unknown;
    status?: unknown;
    message?: unknown;
    cause?: unknown;
    originalError?: unknown;
    code?: unknown;
  };
  if (e.name === "AuthRetryableFetchError" && !e.status) return true;
  if (e.name === "FunctionsFetchError") return true;
  if (typeof e.message === "string") {
    if (e.name === "TypeError" && FETCH_FAILED.test(e.message)) return true;
    if (e.name === undefined && e.code === "" && /^TypeError: /.test(e.message) && FETCH_FAILED.test(e.message)) {
      return true;
    }
  }
  return isUnreachable(e.cause, depth + 1) || isUnreachable(e.originalError, depth + 1);
}

// The text of a failed backend call a user is shown: the words above when it
// never arrived, else its own message ("" when it has none). A message may
// quote what a user typed or another member wrote (an invite code, a name):
// it is text from outside, shown through inPageLanguage.
export function failureText(error: unknown): Foreign {
  if (typeof error === "string") return error;
  if (isUnreachable(error)) return UNREACHABLE.en;
  if (error && typeof error === "object" && "message" in error && typeof error.message === "string") {
    return error.message;
  }
  return "";
}

type Lead = "Failed to upload diagnostics log" | "Failed to generate invite";

// What the pages put before a failed call's text, with its Arabic.
const LEADS = new Map<string, string>([
  ["Failed to upload diagnostics log", "تعذّر رفع سجل التشخيص"],
  ["Failed to generate invite", "تعذّر إنشاء الدعوة"],
] satisfies [Lead, string][]);

// A failed call's text after what the pages put before it.
export function afterLead(lead: Lead, failure: Foreign): Foreign {
  return `${lead}: ${rawText(failure)}`;
}

// A message kept in English, shown in the page's language when it is ours:
// the unreachable words alone or after one of the leads above. Any other
// message shows its reordering characters as codes.
export function inPageLanguage(text: Foreign, isArabic: boolean): string {
  const raw = rawText(text);
  if (!isArabic) return revealControls(text);
  if (raw === UNREACHABLE.en) return UNREACHABLE.ar;
  const tail = `: ${UNREACHABLE.en}`;
  const lead = raw.endsWith(tail) ? LEADS.get(raw.slice(0, -tail.length)) : undefined;
  return lead ? `${lead}: ${UNREACHABLE.ar}` : revealControls(text);
}
