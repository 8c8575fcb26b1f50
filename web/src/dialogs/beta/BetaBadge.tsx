import { FlaskConical } from "lucide-react";

export function BetaBadge({ onOpen }: { onOpen: () => void }) {
  return (
    <button type="button" className="pill pill-beta" onClick={onOpen}>
      <FlaskConical size={12} aria-hidden /> BETA
    </button>
  );
}
