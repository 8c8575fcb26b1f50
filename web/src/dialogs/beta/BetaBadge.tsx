// The beta badge: opens the testing checklist.
export function BetaBadge({ onOpen }: { onOpen: () => void }) {
  return (
    <button type="button" className="pill pill-beta" title="Open Beta Testing Readiness Checklist" onClick={onOpen}>
      🟡 BETA TESTING
    </button>
  );
}
