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
