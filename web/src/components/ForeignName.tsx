// A name from outside the pages as a view shows it: every reordering
// character as its code, and isolated, so an English name keeps its order
// inside Arabic text and the text around it keeps its own.
import type { ReactNode } from "react";
import { revealControls, type Foreign } from "../format";

export interface ForeignNameProps {
  text: Foreign | null | undefined;
  // Shown when there is no name.
  fallback?: ReactNode;
  className?: string;
  testId?: string;
}

export function ForeignName({ text, fallback, className, testId }: ForeignNameProps) {
  return (
    <bdi className={className} data-testid={testId}>
      {revealControls(text) || fallback}
    </bdi>
  );
}
