import { describe, expect, it } from "vitest";
import { revealControls } from "./bidi";

describe("names from outside", () => {
  it.each([
    ["evil\u202Egnp.exe", "evil‹U+202E›gnp.exe"],
    // Every embedding, override, isolate and mark, in the order stored.
    ["\u202A\u202B\u202C\u202D", "‹U+202A›‹U+202B›‹U+202C›‹U+202D›"],
    ["a\u2066b\u2067c\u2068d\u2069", "a‹U+2066›b‹U+2067›c‹U+2068›d‹U+2069›"],
    ["x\u200Ey\u200Fz\u061C", "x‹U+200E›y‹U+200F›z‹U+061C›"],
    // What only joins or spaces letters stays: Arabic, Persian and emoji names need it.
    ["برنامج.exe", "برنامج.exe"],
    ["می\u200Cخواهم", "می\u200Cخواهم"],
    ["👩\u200D💻.exe", "👩\u200D💻.exe"],
    ["<b>x</b></script>", "<b>x</b></script>"],
    ["", ""],
    [null, ""],
    [undefined, ""],
  ])("%j shows as %j", (name, shown) => {
    expect(revealControls(name)).toBe(shown);
  });
});
