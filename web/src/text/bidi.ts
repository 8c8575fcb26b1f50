// Text from the program or written in English, set inside a translated
// sentence: first-strong isolates keep its own order and its punctuation with
// it when the sentence around it runs right to left.
export function isolate(text: string): string {
  return `\u2068${text}\u2069`;
}

// A date such as "Jan 01, 2027" isolated and kept on one line, so the year
// never wraps alone.
export function isolateDate(text: string): string {
  return isolate(text.replace(/ /g, "\u00a0"));
}

// The characters that reorder text: embeddings, overrides, isolates and the
// three marks. Inside a name from outside (a program, a file, a device) they
// make "evil" + RLO + "gnp.exe" read as "evilexe.png"; isolating the name
// keeps them from reordering the text around it, not the name itself.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

declare const fromOutside: unique symbol;

// Text the pages did not write: a program's, a file's, a device's, an
// adapter's, a household's, a provider's or a place's name, a link or a path,
// as the program, the backend or the geo lookup sends it. At run time it is a
// string; the type is no string, so it is no React child, attribute or
// argument of a string until revealControls shows it, or rawText hands it
// unchanged to a command or a comparison. Lint refuses it in a template.
export type Foreign = string | { readonly [fromOutside]: true };

// The text as stored: for a command, a key, a match, never for the eye.
export function rawText<T extends Foreign | null | undefined>(text: T): T extends null | undefined ? T : string {
  return text as T extends null | undefined ? T : string;
}

// A name as it is stored, each reordering character shown as its code
// ("evil‹U+202E›gnp.exe"), so the name cannot pass for another.
export function revealControls(name: Foreign | null | undefined): string {
  return (rawText(name) ?? "").replace(
    BIDI_CONTROLS,
    (c) => `‹U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}›`,
  );
}

// The same name set inside a sentence, isolated from the words around it.
export function isolateName(name: Foreign | null | undefined): string {
  return isolate(revealControls(name));
}
