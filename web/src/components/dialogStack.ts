// The open dialogs of a page, and the keyboard while one is open. Only the
// top dialog takes the keyboard: the page and any dialog under it are inert,
// Tab goes round inside the top one, Escape closes it when it can be closed,
// and the focus goes back where it was when it closes.
//
// Each dialog's backdrop is a child of the body (ModalFrame puts it there),
// so a dialog opened later lies above the ones before it; one that keeps on
// top (the testing agreement) stays above every other until it is answered.

export interface OpenDialog {
  host: HTMLElement; // the backdrop, a child of the body
  box: HTMLElement; // the dialog box in it
  onTop: boolean;
  // Closes the dialog; false when it has no way to be closed.
  close: () => boolean;
  // The element to focus again when this dialog closes.
  opener: Element | null;
  // The element that had the focus when another dialog covered this one.
  lastFocus: Element | null;
}

const open: OpenDialog[] = [];
// The elements this page made inert, so that no one else's is undone.
const madeInert = new Set<Element>();
let shownTop: OpenDialog | null = null;

const FOCUSABLE = [
  "a[href]",
  "area[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "iframe",
  "summary",
  "[contenteditable]:not([contenteditable=false])",
  "[tabindex]",
].join(",");

export function topDialog(): OpenDialog | null {
  const onTop = open.filter((d) => d.onTop);
  return onTop[onTop.length - 1] ?? open[open.length - 1] ?? null;
}

function shown(el: HTMLElement): boolean {
  if (el.closest("[hidden],[inert]")) return false;
  // A laid-out page gives every shown element a box; a page without layout
  // (the unit tests' document) gives none to any.
  return el.getClientRects().length > 0 || document.documentElement.getClientRects().length === 0;
}

// What Tab stops at inside a dialog, in order. Of a group of radio buttons
// only the chosen one (else the first) is a stop, as the browser does.
export function tabStops(box: HTMLElement): HTMLElement[] {
  const all = Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.tabIndex >= 0 && shown(el));
  return all.filter((el) => {
    if (!(el instanceof HTMLInputElement) || el.type !== "radio" || !el.name) return true;
    const group = all.filter(
      (o): o is HTMLInputElement => o instanceof HTMLInputElement && o.type === "radio" && o.name === el.name,
    );
    return el === (group.find((o) => o.checked) ?? group[0]);
  });
}

function focusable(el: Element | null): el is HTMLElement {
  return el instanceof HTMLElement && el.isConnected && !el.closest("[inert]");
}

// Into a dialog that has just come to the top: where it was left, else the
// field it focuses by itself, else the box (its title is read out; Tab goes
// on to its first control).
// Moving the focus in or back never scrolls the page: what gets it is in
// view, or was when the user left it.
const STILL = { preventScroll: true };

function focusInto(d: OpenDialog) {
  if (d.box.contains(document.activeElement)) return;
  if (focusable(d.lastFocus) && d.box.contains(d.lastFocus)) return d.lastFocus.focus(STILL);
  const own = d.box.querySelector<HTMLElement>("[autofocus],[data-autofocus]");
  (own && shown(own) ? own : d.box).focus(STILL);
}

// Every child of the body but the top dialog's backdrop is inert.
function applyInert(top: OpenDialog | null) {
  for (const el of Array.from(document.body.children)) {
    const inert = top !== null && el !== top.host;
    if (inert && !el.hasAttribute("inert")) {
      el.setAttribute("inert", "");
      madeInert.add(el);
    } else if (!inert && madeInert.has(el)) {
      el.removeAttribute("inert");
      madeInert.delete(el);
    }
  }
  for (const el of madeInert) if (!el.isConnected) madeInert.delete(el);
}

function onKeyDown(e: KeyboardEvent) {
  const top = topDialog();
  if (!top) return;
  if (e.key === "Tab") {
    const stops = tabStops(top.box);
    const active = document.activeElement;
    const inside = top.box.contains(active);
    if (stops.length === 0) {
      e.preventDefault();
      top.box.focus();
    } else if (!inside || active === top.box) {
      e.preventDefault();
      (e.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
    } else if (e.shiftKey && active === stops[0]) {
      e.preventDefault();
      stops[stops.length - 1].focus();
    } else if (!e.shiftKey && active === stops[stops.length - 1]) {
      e.preventDefault();
      stops[0].focus();
    }
  } else if (e.key === "Escape" && !e.defaultPrevented && !e.isComposing) {
    if (top.close()) e.preventDefault();
  }
}

// A page engine without inert lets the focus out by a click or a script:
// it is taken back.
function onFocusIn(e: FocusEvent) {
  const top = topDialog();
  if (top && e.target instanceof Node && !top.box.contains(e.target)) focusInto(top);
}

function settle() {
  const top = topDialog();
  if (shownTop && shownTop !== top && open.includes(shownTop)) {
    const active = document.activeElement;
    if (shownTop.box.contains(active)) shownTop.lastFocus = active;
  }
  applyInert(top);
  if (top && top !== shownTop) focusInto(top);
  shownTop = top;
}

export function openDialog(d: OpenDialog): () => void {
  if (open.length === 0) {
    document.addEventListener("keydown", onKeyDown);
    document.addEventListener("focusin", onFocusIn);
  }
  open.push(d);
  settle();
  return () => {
    const at = open.indexOf(d);
    if (at < 0) return;
    const wasTop = d === topDialog();
    open.splice(at, 1);
    if (open.length === 0) {
      document.removeEventListener("keydown", onKeyDown);
      document.removeEventListener("focusin", onFocusIn);
    }
    settle();
    // The last dialog gives the focus back to what opened it.
    if (wasTop && open.length === 0 && focusable(d.opener)) d.opener.focus(STILL);
  };
}
