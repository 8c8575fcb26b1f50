// Pieces of a benchmark target's card.
import { XCircle } from "lucide-react";

// A probe that did not answer: told apart from one never run ("—").
export function ProbeFailed({ testId }: { testId: string }) {
  return (
    <span className="latency-failed measure-text-rose" data-testid={testId}>
      <XCircle size={14} aria-hidden /> Failed
    </span>
  );
}
