// The keyboard while dialogs are open: the top one takes the focus, keeps
// Tab inside, closes on Escape when it can be closed and gives the focus
// back; the page and the dialogs under it are inert. (The real browser's
// Tab order is tried in e2e/dialogs.e2e.test.ts.)
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { Modal, ModalFrame } from "./ModalFrame";

function Page({ agreement = false }: { agreement?: boolean }) {
  const [first, setFirst] = useState(false);
  const [second, setSecond] = useState(false);
  return (
    <div data-testid="page">
      <button type="button" onClick={() => setFirst(true)}>
        Open first
      </button>
      {first && (
        <Modal title="First" onClose={() => setFirst(false)} testId="first">
          <input aria-label="Name" />
          <button type="button" onClick={() => setSecond(true)}>
            Open second
          </button>
        </Modal>
      )}
      {second && (
        <Modal title="Second" onClose={() => setSecond(false)} testId="second">
          <button type="button">Only</button>
        </Modal>
      )}
      {agreement && (
        <ModalFrame onTop testId="agreement">
          <button type="button">Accept</button>
        </ModalFrame>
      )}
    </div>
  );
}

const key = (k: string, shiftKey = false) =>
  fireEvent.keyDown(document.activeElement ?? document.body, { key: k, shiftKey });
const hostOf = (testId: string) => screen.getByTestId(testId).parentElement!;
const pageRoot = () => screen.getByTestId("page").parentElement!;

afterEach(() => {
  expect(document.querySelectorAll("[inert]")).toHaveLength(0);
});

describe("a dialog takes the keyboard", () => {
  it("takes the focus, keeps Tab inside, closes on Escape and gives the focus back", () => {
    const { unmount } = render(<Page />);
    const opener = screen.getByText("Open first");
    opener.focus();
    fireEvent.click(opener);
    const box = screen.getByTestId("first");
    expect(document.activeElement).toBe(box);
    expect(box.getAttribute("aria-labelledby")).toBe(screen.getByText("First").id);
    expect(pageRoot().hasAttribute("inert")).toBe(true);

    const [close, , last] = [
      screen.getByLabelText("Close"),
      screen.getByLabelText("Name"),
      screen.getByText("Open second"),
    ];
    key("Tab", true);
    expect(document.activeElement).toBe(last);
    key("Tab");
    expect(document.activeElement).toBe(close);
    key("Tab", true);
    expect(document.activeElement).toBe(last);

    key("Escape");
    expect(screen.queryByTestId("first")).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(pageRoot().hasAttribute("inert")).toBe(false);
    unmount();
  });

  it("lays a dialog opened over another on top, and gives the focus back to the one below", () => {
    const { unmount } = render(<Page />);
    fireEvent.click(screen.getByText("Open first"));
    const inner = screen.getByText("Open second");
    inner.focus();
    fireEvent.click(inner);
    expect(document.activeElement).toBe(screen.getByTestId("second"));
    // The later backdrop comes later in the body, so it is drawn over the first.
    expect(hostOf("first").nextElementSibling).toBe(hostOf("second"));
    expect(hostOf("first").hasAttribute("inert")).toBe(true);
    expect(hostOf("second").hasAttribute("inert")).toBe(false);

    key("Escape");
    expect(screen.queryByTestId("second")).toBeNull();
    expect(document.activeElement).toBe(inner);
    expect(hostOf("first").hasAttribute("inert")).toBe(false);
    key("Escape");
    expect(screen.queryByTestId("first")).toBeNull();
    unmount();
  });

  it("keeps the agreement on top: it has no way out by Escape, and the dialog below waits", () => {
    const { rerender, unmount } = render(<Page agreement />);
    expect(document.activeElement).toBe(screen.getByTestId("agreement"));
    act(() => hostOf("agreement").click());
    key("Escape");
    expect(screen.getByTestId("agreement")).toBeTruthy();
    // A dialog raised meanwhile opens under it and gets the focus once it is answered.
    fireEvent.click(screen.getByText("Open first"));
    expect(hostOf("first").hasAttribute("inert")).toBe(true);
    key("Tab");
    expect(document.activeElement).toBe(screen.getByText("Accept"));
    rerender(<Page />);
    expect(document.activeElement).toBe(screen.getByTestId("first"));
    unmount();
  });
});
