// The rules of a number field, kept by the page: what the field takes, and
// what it says when a value breaks them. They are those of the browser's own
// number field (required, min, max, step, base min or 0, default step 1), but
// the page writes the figures, and its refusals, in Latin digits and in the
// page's language, where the browser's field would take the system's.

export interface NumberRules {
  required?: boolean;
  min?: number;
  max?: number;
  step?: number; // 1 when not given
}

// The digits a user may type on an Arabic or Persian keyboard, and the Arabic
// decimal separator, as the Latin ones.
export function latinDigits(text: string): string {
  return text
    .replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x0660))
    .replace(/[\u06F0-\u06F9]/g, (d) => String(d.charCodeAt(0) - 0x06f0))
    .replace(/\u066B/g, ".");
}

// A valid floating-point number as HTML defines it ("1.5", "-2", ".5", "1e3").
const FLOAT = /^-?(?:\d+(?:\.\d+)?|\.\d+)(?:[eE][-+]?\d+)?$/;

const decimalsOf = (step: number) => (String(step).split(".")[1] ?? "").length;

// The valid value at or just below the value, the one above it, and whether
// the value is itself valid.
function stepped(value: number, base: number, step: number, decimals: number) {
  const units = (value - base) / step;
  const onStep = Math.abs(units - Math.round(units)) < 1e-9;
  const lower = base + (onStep ? Math.round(units) : Math.floor(units)) * step;
  const round = (n: number) => Number(n.toFixed(decimals));
  return { onStep, lower: round(lower), upper: round(lower + step) };
}

const TEXT = {
  en: {
    missing: () => "Please fill out this field.",
    notNumber: () => "Please enter a number.",
    under: (n: number) => `Value must be greater than or equal to ${n}.`,
    over: (n: number) => `Value must be less than or equal to ${n}.`,
    nearest: (a: number) => `Please enter a valid value. The nearest valid value is ${a}.`,
    between: (a: number, b: number) => `Please enter a valid value. The two nearest valid values are ${a} and ${b}.`,
  },
  ar: {
    missing: () => "يُرجى ملء هذا الحقل.",
    notNumber: () => "يُرجى إدخال رقم.",
    under: (n: number) => `يجب أن تكون القيمة أكبر من أو تساوي ${n}.`,
    over: (n: number) => `يجب أن تكون القيمة أقل من أو تساوي ${n}.`,
    nearest: (a: number) => `يُرجى إدخال قيمة صالحة. أقرب قيمة صالحة هي ${a}.`,
    between: (a: number, b: number) => `يُرجى إدخال قيمة صالحة. أقرب قيمتين صالحتين هما ${a} و${b}.`,
  },
};

// What is wrong with the text, in the page's language; null when nothing is.
export function numberProblem(text: string, rules: NumberRules, isArabic: boolean): string | null {
  const say = TEXT[isArabic ? "ar" : "en"];
  text = text.trim();
  if (text === "") return rules.required ? say.missing() : null;
  if (!FLOAT.test(text)) return say.notNumber();
  const value = Number(text);
  const { min, max } = rules;
  if (min !== undefined && value < min) return say.under(min);
  if (max !== undefined && value > max) return say.over(max);
  const step = rules.step ?? 1;
  const { onStep, lower, upper } = stepped(value, min ?? 0, step, decimalsOf(step));
  if (onStep) return null;
  return max !== undefined && upper > max ? say.nearest(lower) : say.between(lower, upper);
}

// The value one step up or down from the text, kept within the limits, as
// the arrow keys give it.
export function stepFrom(text: string, rules: NumberRules, direction: 1 | -1): string {
  const step = rules.step ?? 1;
  const decimals = decimalsOf(step);
  let next: number;
  if (!FLOAT.test(text)) next = direction > 0 ? (rules.min ?? 0) : (rules.max ?? rules.min ?? 0);
  else {
    const { onStep, lower, upper } = stepped(Number(text), rules.min ?? 0, step, decimals);
    next = direction > 0 ? upper : onStep ? lower - step : lower;
  }
  if (rules.min !== undefined) next = Math.max(rules.min, next);
  if (rules.max !== undefined) next = Math.min(rules.max, next);
  return String(Number(next.toFixed(decimals)));
}
