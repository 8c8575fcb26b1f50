// `it` for page tests: every bench a test opens belongs to that test alone
// and is closed when the test ends, however it ends. A test that times out
// goes on running in the background; its benches are closed under it (one
// still starting is closed once it is up), so its late steps fail on its own
// closed pages and never reach the next test's. Take `expect` from the test's
// context too: vitest's shared `expect` counts a late step's assertion
// against whichever test runs at that moment.
import { it as base } from "vitest";
import { Bench, type BenchOptions } from "./bench";

export interface Flow {
  openBench: (options?: BenchOptions) => Promise<Bench>;
}

export const it = base.extend<Flow>({
  openBench: async ({ task }, lend) => {
    const opened: Promise<Bench>[] = [];
    let ended = false;
    await lend((options) => {
      if (ended) return Promise.reject(new Error(`"${task.name}" has ended: no bench opens for it`));
      const bench = Bench.open(options);
      opened.push(bench);
      return bench;
    });
    ended = true;
    // The next test starts once every process and folder of this one is gone.
    await Promise.all(
      opened.map((bench) =>
        bench.then(
          (b) => b.close(),
          () => {},
        ),
      ),
    );
  },
});
