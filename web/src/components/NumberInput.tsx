// A number field that writes its figures in Latin digits in both languages.
// The page engine draws a type="number" field's value, and the figures of
// its refusals ("Value must be less than or equal to ٣١"), in the digits of
// the system's language whatever the page's, so this is a text field that
// keeps a number field's rules itself (numberField.ts): the form is still not
// sent while one fails, and the browser shows the page's own refusal.
import { useLayoutEffect, useRef, type ChangeEvent, type InputHTMLAttributes, type KeyboardEvent } from "react";
import { useLang } from "../i18n/useLang";
import { latinDigits, numberProblem, stepFrom, type NumberRules } from "./numberField";

type Props = Omit<InputHTMLAttributes<HTMLInputElement>, "type" | "min" | "max" | "step" | "value"> &
  NumberRules & { value: string };

// Sets a controlled field's value as typing does, so its change handler runs.
function typeInto(input: HTMLInputElement, value: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

export function NumberInput({ min, max, step, required, value, onChange, onKeyDown, ...rest }: Props) {
  const { isArabic } = useLang();
  const input = useRef<HTMLInputElement>(null);
  const rules: NumberRules = { min, max, step, required };
  const problem = numberProblem(value, rules, isArabic);
  useLayoutEffect(() => {
    input.current?.setCustomValidity(problem ?? "");
  }, [problem]);

  const change = (e: ChangeEvent<HTMLInputElement>) => {
    const latin = latinDigits(e.target.value);
    if (latin !== e.target.value) e.target.value = latin;
    onChange?.(e);
  };
  // Up and down step the value, as in the browser's number field.
  const key = (e: KeyboardEvent<HTMLInputElement>) => {
    onKeyDown?.(e);
    if (e.defaultPrevented || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
    e.preventDefault();
    typeInto(e.currentTarget, stepFrom(e.currentTarget.value, rules, e.key === "ArrowUp" ? 1 : -1));
  };

  return (
    <input
      {...rest}
      ref={input}
      type="text"
      inputMode={(step ?? 1) % 1 === 0 && (min ?? 0) >= 0 ? "numeric" : "decimal"}
      autoComplete="off"
      required={required}
      value={value}
      onChange={change}
      onKeyDown={key}
    />
  );
}
