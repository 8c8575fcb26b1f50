// The beta badge: opens the testing checklist.
export function BetaBadge({ onOpen }: { onOpen: () => void }) {
  return (
    <button type="button" className="pill pill-beta" title="Open Beta Testing Readiness Checklist" onClick={onOpen}>
      {/* A drawn dot: the yellow circle emoji is missing from many Linux fonts. */}
      <span className="beta-dot" aria-hidden /> BETA TESTING
    </button>
  );
}
