// brolt-dispatch-harness as a child process: one JSON request per line in,
// answers, events and window operations out.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

export interface HarnessAnswer {
  ok: boolean;
  value?: unknown;
  error?: string;
}

export interface HarnessEvent {
  event: string;
  payload: unknown;
  window?: string; // set when sent to one window only
  at: number; // Date.now() when it arrived from the program
}

// What a headless stand-in was asked: a window operation, the priority, a
// folder pick, "show in folder", a URL to open, a restart.
export interface ShellOp {
  op: string;
  window?: string;
  [detail: string]: unknown;
}

export const buildDir = () =>
  process.env.BROLT_BUILD_DIR ?? fileURLToPath(new URL("../../build-test", import.meta.url));

// A loopback stand-in's program from testing/servers, built beside the harness.
export function testServerBinary(name: string): string {
  const path = resolve(buildDir(), "testing", "servers", name);
  if (!existsSync(path)) throw new Error(`${name} not found at ${path}: build it first (scripts/test does)`);
  return path;
}

export function harnessBinary(): string {
  const fromEnv = process.env.BROLT_HARNESS;
  const path = fromEnv ?? resolve(buildDir(), "brolt-dispatch-harness");
  if (!existsSync(path)) {
    throw new Error(
      `brolt-dispatch-harness not found at ${path}: build it first (scripts/test does), ` +
        "or name it with BROLT_HARNESS or the build folder with BROLT_BUILD_DIR",
    );
  }
  return path;
}

export class Harness {
  readonly events: HarnessEvent[] = [];
  readonly ops: ShellOp[] = [];
  pageSettings: Record<string, unknown> = {};
  pageScript = "";
  private nextId = 1;
  private pending = new Map<number, (a: HarnessAnswer) => void>();
  private eventSinks: Array<(e: HarnessEvent) => void> = [];
  private stderr = "";
  private exited: Promise<number | null>;
  private closed = false;

  private constructor(private child: ChildProcessWithoutNullStreams) {
    child.stderr.on("data", (d) => (this.stderr += d));
    this.exited = new Promise((r) => child.on("exit", (code) => r(code)));
    this.exited.then(() => {
      // Calls still waiting get what a page gets when the program is gone.
      for (const [, done] of this.pending) done({ ok: false, error: "The desktop program ended" });
      this.pending.clear();
    });
  }

  static async start(env: NodeJS.ProcessEnv, args: string[] = []): Promise<Harness> {
    const child = spawn(harnessBinary(), args, { env, stdio: ["pipe", "pipe", "pipe"] });
    const h = new Harness(child);
    const ready = new Promise<void>((resolveReady, reject) => {
      const lines = createInterface({ input: child.stdout });
      lines.on("line", (line) => {
        let msg: Record<string, unknown>;
        try {
          msg = JSON.parse(line);
        } catch {
          return;
        }
        if (msg.ready) {
          h.pageSettings = (msg.page_settings as Record<string, unknown>) ?? {};
          h.pageScript = String(msg.page_script ?? "");
          resolveReady();
        } else if (typeof msg.event === "string") {
          const e = { ...msg, at: Date.now() } as unknown as HarnessEvent;
          h.events.push(e);
          h.eventSinks.forEach((sink) => sink(e));
        } else if (typeof msg.op === "string") {
          h.ops.push(msg as ShellOp);
        } else if (typeof msg.id === "number") {
          const { id, ...answer } = msg;
          const done = h.pending.get(id as number);
          h.pending.delete(id as number);
          done?.(answer as unknown as HarnessAnswer);
        }
      });
      h.exited.then((code) => reject(new Error(`the harness ended (${code}) before it was ready:\n${h.stderr}`)));
    });
    await ready;
    return h;
  }

  call(window: string, command: string, args: unknown): Promise<HarnessAnswer> {
    // A test that timed out may still be running: it gets no made-up answer to go on with.
    if (this.closed) return Promise.reject(new Error(`the harness is closed: ${command} was not sent`));
    const id = this.nextId++;
    return new Promise((done) => {
      this.pending.set(id, done);
      this.child.stdin.write(JSON.stringify({ id, window, command, args }) + "\n");
    });
  }

  private send(message: object): void {
    if (this.closed) throw new Error("the harness is closed");
    this.child.stdin.write(JSON.stringify(message) + "\n");
  }

  onEvent(sink: (e: HarnessEvent) => void): void {
    this.eventSinks.push(sink);
  }

  // Answers the next folder-picker request with `path` (null: cancelled).
  pickFolder(path: string | null): void {
    this.send({ pick_folder: path });
  }

  // A later launch of the program with these arguments (brolt:// links),
  // handed to the running one.
  secondLaunch(args: string[]): void {
    this.send({ second_instance: args });
  }

  get log(): string {
    return this.stderr;
  }

  async close(): Promise<void> {
    this.closed = true;
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 10_000);
    await this.exited;
    clearTimeout(timer);
  }
}
