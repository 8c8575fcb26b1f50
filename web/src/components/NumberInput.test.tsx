import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, expect, it } from "vitest";
import { setLang } from "../i18n";
import { startInEnglish } from "../testing/pageStart";
import { NumberInput } from "./NumberInput";

function Form() {
  const [day, setDay] = useState("15");
  return (
    <form>
      <NumberInput
        aria-label="Reset day"
        required
        min={1}
        max={31}
        step={1}
        value={day}
        onChange={(e) => setDay(e.target.value)}
      />
    </form>
  );
}

beforeEach(() => startInEnglish());

it("keeps Latin digits and the field's limits, and refuses in the page's language", () => {
  render(<Form />);
  const field = screen.getByLabelText<HTMLInputElement>("Reset day");
  fireEvent.keyDown(field, { key: "ArrowUp" });
  expect(field.value).toBe("16");
  // Typed on an Arabic keyboard.
  fireEvent.change(field, { target: { value: "٣٢" } });
  expect(field.value).toBe("32");
  expect(field.form!.checkValidity()).toBe(false);
  expect(field.validationMessage).toBe("Value must be less than or equal to 31.");
  act(() => setLang("ar"));
  expect(field.validationMessage).toBe("يجب أن تكون القيمة أقل من أو تساوي 31.");
  fireEvent.keyDown(field, { key: "ArrowDown" });
  expect(field.value).toBe("31");
  expect(field.form!.checkValidity()).toBe(true);
});
