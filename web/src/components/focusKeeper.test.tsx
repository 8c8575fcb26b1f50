// A control that disables itself while its action runs gets the focus back
// when enabled again. The test document has no browser to take the focus off
// a disabled control, so each case does it (blur, which the test document
// allows on a disabled control only with a tabindex); the real browser is
// tried in e2e/settings.e2e.test.ts.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, expect, it } from "vitest";
import { keepFocusThroughBusy } from "./focusKeeper";
import { Modal } from "./ModalFrame";

let stop: () => void;
beforeEach(() => {
  stop = keepFocusThroughBusy();
});
afterEach(() => stop());

// A button that runs until `finish` is called, with a confirmation first
// when `confirm` is set, as the metered switch has.
function Busy({ confirm = false }: { confirm?: boolean }) {
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState(false);
  return (
    <>
      <button type="button" tabIndex={0} disabled={busy} onClick={() => (confirm ? setAsking(true) : setBusy(true))}>
        Run
      </button>
      <button type="button">Elsewhere</button>
      <button type="button" onClick={() => setBusy(false)}>
        finish
      </button>
      {asking && (
        <Modal title="Sure?" onClose={() => setAsking(false)}>
          <button
            type="button"
            onClick={() => {
              setAsking(false);
              setBusy(true);
            }}
          >
            Yes
          </button>
        </Modal>
      )}
    </>
  );
}

// What the browser does to a focused control once disabled.
const dropFocus = (el: HTMLElement) => act(() => el.blur());
const finish = () => act(async () => screen.getByText("finish").click());

it("gives the focus back once the control is enabled again", async () => {
  render(<Busy />);
  const run = screen.getByText("Run");
  run.focus();
  fireEvent.click(run);
  expect(run).toHaveProperty("disabled", true);
  dropFocus(run);
  expect(document.activeElement).toBe(document.body);
  await finish();
  expect(document.activeElement).toBe(run);
});

it("leaves the focus where the user took it meanwhile", async () => {
  render(<Busy />);
  const run = screen.getByText("Run");
  run.focus();
  fireEvent.click(run);
  dropFocus(run);
  screen.getByText("Elsewhere").focus();
  await finish();
  expect(document.activeElement).toBe(screen.getByText("Elsewhere"));
});

it("gives it back to a dialog's opener that disabled itself for what the dialog started", async () => {
  render(<Busy confirm />);
  const run = screen.getByText("Run");
  run.focus();
  fireEvent.click(run);
  fireEvent.click(screen.getByText("Yes"));
  expect(run).toHaveProperty("disabled", true);
  if (document.activeElement === run) dropFocus(run);
  await finish();
  expect(document.activeElement).toBe(run);
});
