// The pieces a region's card and a resolver's card share.
import { XCircle } from "lucide-react";
import type { ReactNode } from "react";
import { useLang } from "../../i18n/useLang";
import type { TargetRow } from "./latencyView";

export function TargetCard({ row, testId, children }: { row: TargetRow; testId: string; children: ReactNode }) {
  return (
    <div className={`latency-target latency-target-${row.status}`} data-testid={testId} data-status={row.status}>
      {children}
    </div>
  );
}

// A probe that did not answer: told apart from one never run ("—").
function ProbeFailed({ testId }: { testId: string }) {
  const { isArabic } = useLang();
  return (
    <span className="latency-failed measure-text-rose" data-testid={testId}>
      <XCircle size={14} aria-hidden /> {isArabic ? "فشل" : "Failed"}
    </span>
  );
}

// The target's median in milliseconds under its caption.
export function TargetFigure({
  caption,
  row,
  testId,
  colorClass,
  showTesting = false,
}: {
  caption: string;
  row: TargetRow;
  testId: string;
  colorClass?: string;
  showTesting?: boolean;
}) {
  return (
    <div className="latency-target-figure">
      <span className="latency-target-caption" dir="auto">
        {caption}
      </span>
      {showTesting && row.status === "testing" ? (
        <bdi className="latency-testing">Testing...</bdi>
      ) : row.status === "error" ? (
        <ProbeFailed testId={testId} />
      ) : (
        <>
          <span className={colorClass ? `num ${colorClass}` : "num"} data-testid={testId}>
            {row.median !== null ? row.median : "—"}
          </span>
          <small>ms</small>
        </>
      )}
    </div>
  );
}
