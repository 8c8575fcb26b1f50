// A control that disables itself while its action runs (the metered switch,
// a button that reads "Checking..." until the answer comes) loses the focus:
// the browser takes it off a disabled element and leaves it on the page, so a
// keyboard user would start again from the top. The page keeps their place
// instead: once the control is enabled again it gets the focus back, unless
// the focus has gone somewhere else meanwhile.

let parked: HTMLElement | null = null;

const disabled = (el: HTMLElement) => el.matches(":disabled");

// The browser moves the focus off a control that has just been disabled to
// nothing: no element gains it.
function onFocusOut(e: FocusEvent) {
  if (e.relatedTarget === null && e.target instanceof HTMLElement && disabled(e.target)) parked = e.target;
}

function onFocusIn(e: FocusEvent) {
  if (e.target !== parked) parked = null;
}

function giveBack() {
  const el = parked;
  if (!el || disabled(el)) return;
  parked = null;
  const active = document.activeElement;
  if (el.isConnected && (active === null || active === document.body)) el.focus({ preventScroll: true });
}

export function keepFocusThroughBusy(): () => void {
  document.addEventListener("focusout", onFocusOut, true);
  document.addEventListener("focusin", onFocusIn, true);
  const observer = new MutationObserver(giveBack);
  observer.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
  return () => {
    observer.disconnect();
    document.removeEventListener("focusout", onFocusOut, true);
    document.removeEventListener("focusin", onFocusIn, true);
    parked = null;
  };
}
