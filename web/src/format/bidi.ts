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

// A name as it is stored, each reordering character shown as its code
// ("evil‹U+202E›gnp.exe"), so the name cannot pass for another.
export function revealControls(name: string | null | undefined): string {
  return (name ?? "").replace(
    BIDI_CONTROLS,
    (c) => `‹U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}›`,
  );
}
