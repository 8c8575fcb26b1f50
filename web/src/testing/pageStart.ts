// Where a page test starts: empty storage and the English texts, and for the
// timed views a fake clock that settle() moves on.
import { act } from "@testing-library/react";
import { vi } from "vitest";
import { resetI18n } from "../i18n";
import { KEYS } from "../storage/storage";

export function startInEnglish() {
  localStorage.clear();
  localStorage.setItem(KEYS.lang, "en");
  resetI18n();
}

export function startOnFakeClock() {
  vi.useFakeTimers();
  startInEnglish();
}

// Moves the fake clock on and lets React finish what that set off.
export async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

// Lets the program's answers land without moving any clock.
export async function settleAnswers() {
  await act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });
}
