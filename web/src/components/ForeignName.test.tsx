import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { DownloadTask } from "../bridge/records";
import { rawText, revealControls } from "../format";
import { ForeignName } from "./ForeignName";

describe("a name from outside", () => {
  const task = { filename: "invoice\u202Efdp.exe", error: null } as DownloadTask;

  it("shows isolated, each reordering character as its code, else the fallback", () => {
    const { container } = render(
      <p>
        Saved <ForeignName text={task.filename} /> <ForeignName text={task.error} fallback="—" />
      </p>,
    );
    expect(Array.from(container.querySelectorAll("p > bdi"), (b) => b.textContent)).toEqual([
      "invoice‹U+202E›fdp.exe",
      "—",
    ]);
  });

  // The pages' build type-checks the tests: each form marked here must stay
  // refused by the compiler, the last ones accepted.
  it("is no React child, attribute or string until shown", () => {
    const takesText = (text: string) => text.length;
    const forms = () => [
      // @ts-expect-error a name from outside is no React child
      <b key="child">{task.filename}</b>,
      // @ts-expect-error nor an attribute
      <b key="title" title={task.filename} />,
      // @ts-expect-error nor a child with a fallback
      <b key="fallback">{task.error || "—"}</b>,
      // @ts-expect-error nor a string argument
      takesText(task.filename),
      // @ts-expect-error nor has it a string's methods
      task.filename.trim(),
      <b key="shown" title={revealControls(task.filename)}>
        {revealControls(task.filename)}
      </b>,
      takesText(rawText(task.filename)),
    ];
    expect(forms().at(-1)).toBe(rawText(task.filename).length);
  });
});
