// The pages' side of the desktop bridge. Inside the desktop program the shell
// injects window.__BROLT__ before any page script runs; in a plain browser
// every call rejects, so pages can skip desktop-only work.
import { revealControls } from "../text/bidi";

export interface BroltEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface BroltWindow {
  readonly label: string | null;
  isVisible(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  show(): Promise<null>;
  hide(): Promise<null>;
  minimize(): Promise<null>;
  unminimize(): Promise<null>;
  setFocus(): Promise<null>;
  center(): Promise<null>;
  close(): Promise<null>;
  startDragging(): Promise<null>;
}

export interface BroltApi {
  readonly label: string | null;
  readonly ready: Promise<void>;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, cb: (e: BroltEvent<T>) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<null>;
  getCurrentWindow(): BroltWindow;
  deepLink: {
    getCurrent(): Promise<string[] | null>;
    onOpenUrl(cb: (urls: string[]) => void): Promise<() => void>;
  };
  opener: { openUrl(url: string): Promise<null> };
}

declare global {
  interface Window {
    __BROLT__?: BroltApi;
  }
}

export const NOT_IN_DESKTOP = "Not running inside the Brolt desktop program";

function api(): BroltApi | undefined {
  return typeof window === "undefined" ? undefined : window.__BROLT__;
}

export function inDesktopShell(): boolean {
  return api() !== undefined;
}

// A command's failure often quotes a file, a folder or a link: its text
// reaches the pages with every reordering character shown as its code.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = api();
  if (!b) return Promise.reject(NOT_IN_DESKTOP);
  return b.invoke<T>(cmd, args).catch((e: unknown) => {
    throw typeof e === "string" ? revealControls(e) : e;
  });
}

export function listen<T = unknown>(event: string, cb: (e: BroltEvent<T>) => void): Promise<() => void> {
  const b = api();
  return b ? b.listen<T>(event, cb) : Promise.resolve(() => {});
}

export function emit(event: string, payload: unknown = null): Promise<null> {
  const b = api();
  return b ? b.emit(event, payload) : Promise.reject(NOT_IN_DESKTOP);
}

export function windowLabel(): string | null {
  return api()?.label ?? null;
}

export function currentWindow(): BroltWindow | undefined {
  return api()?.getCurrentWindow();
}

export function openUrl(url: string): Promise<null> {
  const b = api();
  return b ? b.opener.openUrl(url) : Promise.reject(NOT_IN_DESKTOP);
}

export function deepLinksAtStart(): Promise<string[] | null> {
  const b = api();
  return b ? b.deepLink.getCurrent() : Promise.resolve(null);
}

// Links a later launch of the program handed to the running one.
export function onDeepLinks(cb: (links: string[]) => void): Promise<() => void> {
  const b = api();
  return b ? b.deepLink.onOpenUrl(cb) : Promise.resolve(() => {});
}

// Whether the own window is on screen: shown and not minimized. A failed
// query counts as visible, like the document itself.
export async function ownWindowShown(): Promise<boolean | null> {
  const win = currentWindow();
  if (!win) return null;
  try {
    if (!(await win.isVisible())) return false;
  } catch {
    return null;
  }
  try {
    return !(await win.isMinimized());
  } catch {
    return true;
  }
}

// "window-visibility-change" reaches the pages of both windows. A page acts
// only on a change that agrees with its own window's state, so hiding one
// window never blanks the other.
export function onOwnVisibilityChange(cb: (visible: boolean) => void): Promise<() => void> {
  return listen<boolean>("window-visibility-change", async (e) => {
    if (typeof e.payload !== "boolean") return;
    const shown = await ownWindowShown();
    if ((shown ?? e.payload) === e.payload) cb(e.payload);
  });
}

// The transport the typed commands go through.
export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
