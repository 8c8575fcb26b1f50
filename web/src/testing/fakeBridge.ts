// A stand-in for the bridge the desktop program injects, for page tests in
// jsdom: commands answer from a table, every call is recorded, events are
// delivered to the page's listeners, and the window's state is settable.
import type { BroltApi, BroltEvent, BroltWindow } from "../bridge";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeBridgeOptions {
  label?: string;
  visible?: boolean;
  minimized?: boolean;
  // A handler's return value (or resolved promise) answers the call; a thrown
  // or rejected value rejects it, as the program rejects with a plain text.
  commands?: Record<string, CommandHandler>;
  // The brolt:// links the program was started with.
  startLinks?: string[];
}

export interface FakeBridge {
  api: BroltApi;
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  windowOps: string[];
  emitted: Array<{ event: string; payload: unknown }>;
  state: { visible: boolean; minimized: boolean; label: string };
  commands: Record<string, CommandHandler>;
  // Delivers a program event to the page's listeners.
  fire(event: string, payload: unknown): void;
  // The calls of one command, in order.
  callsOf(cmd: string): Array<Record<string, unknown>>;
  listenerCount(event: string): number;
  remove(): void;
}

export function installFakeBridge(options: FakeBridgeOptions = {}): FakeBridge {
  const listeners = new Map<string, Set<(e: BroltEvent) => void>>();
  const state = {
    visible: options.visible ?? true,
    minimized: options.minimized ?? false,
    label: options.label ?? "main",
  };
  const commands: Record<string, CommandHandler> = { ...(options.commands ?? {}) };
  const calls: FakeBridge["calls"] = [];
  const windowOps: string[] = [];
  const emitted: FakeBridge["emitted"] = [];

  const deliver = (event: string, payload: unknown) => {
    for (const cb of [...(listeners.get(event) ?? [])]) cb({ event, id: 0, payload });
  };

  const invoke = <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    const handler = commands[cmd];
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args) as T);
    } catch (e) {
      return Promise.reject(e);
    }
  };

  const op =
    (name: string, fn: () => void = () => {}) =>
    () => {
      windowOps.push(name);
      fn();
      return Promise.resolve(null);
    };
  const win: BroltWindow = {
    get label() {
      return state.label;
    },
    isVisible: () => Promise.resolve(state.visible),
    isMinimized: () => Promise.resolve(state.minimized),
    show: op("show", () => (state.visible = true)),
    hide: op("hide", () => (state.visible = false)),
    minimize: op("minimize", () => (state.minimized = true)),
    unminimize: op("unminimize", () => (state.minimized = false)),
    setFocus: op("setFocus"),
    center: op("center"),
    close: op("close"),
    startDragging: op("startDragging"),
  };

  const listen = <T>(event: string, cb: (e: BroltEvent<T>) => void) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = cb as (e: BroltEvent) => void;
    set.add(entry);
    return Promise.resolve(() => {
      set!.delete(entry);
    });
  };

  const api: BroltApi = {
    get label() {
      return state.label;
    },
    ready: Promise.resolve(),
    invoke,
    listen,
    // The program sends an emitted event to every page, the sender's too.
    emit: (event: string, payload: unknown = null) => {
      emitted.push({ event, payload });
      deliver(event, payload);
      return Promise.resolve(null);
    },
    getCurrentWindow: () => win,
    // Links of a later launch arrive as the program's event, as in the program.
    deepLink: {
      getCurrent: () => Promise.resolve(options.startLinks ?? null),
      onOpenUrl: (cb) => listen<string[]>("deep-link://new-url", (e) => cb(e.payload)),
    },
    opener: { openUrl: () => Promise.resolve(null) },
  };
  window.__BROLT__ = api;

  return {
    api,
    calls,
    windowOps,
    emitted,
    state,
    commands,
    fire: deliver,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    remove: () => {
      delete window.__BROLT__;
    },
  };
}
