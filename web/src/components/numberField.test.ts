import { describe, expect, it } from "vitest";
import { latinDigits, numberProblem, stepFrom, type NumberRules } from "./numberField";

const DAY: NumberRules = { required: true, min: 1, max: 31, step: 1 };
const USED: NumberRules = { min: 0, step: 0.1 };

describe("a number field's rules, kept by the page", () => {
  it.each([
    ["15", DAY, null, null],
    ["", DAY, "Please fill out this field.", "يُرجى ملء هذا الحقل."],
    ["", USED, null, null],
    ["0", DAY, "Value must be greater than or equal to 1.", "يجب أن تكون القيمة أكبر من أو تساوي 1."],
    ["32", DAY, "Value must be less than or equal to 31.", "يجب أن تكون القيمة أقل من أو تساوي 31."],
    [
      "15.7",
      DAY,
      "Please enter a valid value. The two nearest valid values are 15 and 16.",
      "يُرجى إدخال قيمة صالحة. أقرب قيمتين صالحتين هما 15 و16.",
    ],
    ["30.5", { min: 1, max: 30.9 }, "Please enter a valid value. The nearest valid value is 30.", null],
    ["5.55", USED, "Please enter a valid value. The two nearest valid values are 5.5 and 5.6.", null],
    ["0.3", USED, null, null],
    ["12.5", USED, null, null],
    ["abc", USED, "Please enter a number.", "يُرجى إدخال رقم."],
    ["1.", USED, "Please enter a number.", null],
    [
      "140.5",
      { required: true, min: 1, step: 1 },
      "Please enter a valid value. The two nearest valid values are 140 and 141.",
      null,
    ],
  ])("%j under %j", (text, rules, english, arabic) => {
    expect(numberProblem(text, rules, false)).toBe(english);
    if (arabic !== null || english === null) expect(numberProblem(text, rules, true)).toBe(arabic);
  });

  it("takes Arabic-Indic and Persian digits and the Arabic decimal point as Latin", () => {
    expect(latinDigits("١٥")).toBe("15");
    expect(latinDigits("۲۵٫۵")).toBe("25.5");
    expect(latinDigits("e.g. 140")).toBe("e.g. 140");
  });

  it.each([
    ["15", DAY, 1, "16"],
    ["15", DAY, -1, "14"],
    ["31", DAY, 1, "31"],
    ["1", DAY, -1, "1"],
    ["", DAY, 1, "1"],
    ["15.7", DAY, 1, "16"],
    ["15.7", DAY, -1, "15"],
    ["0.2", USED, 1, "0.3"],
    ["0", USED, -1, "0"],
  ] as const)("steps %j under %j by %i to %j", (text, rules, direction, next) => {
    expect(stepFrom(text, rules, direction)).toBe(next);
  });
});
