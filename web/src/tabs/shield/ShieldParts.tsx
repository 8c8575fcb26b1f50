// Pieces more than one of the shield's views shows.
import { Search, type LucideIcon } from "lucide-react";
import type { ShieldState } from "./useShield";

// Runs the reachability check of the four services.
export function CheckButton({ shield, label, title }: { shield: ShieldState; label: string; title?: string }) {
  return (
    <button
      type="button"
      className="button-ghost"
      title={title}
      disabled={shield.testing}
      onClick={() => void shield.checkReachability()}
    >
      <Search size={14} aria-hidden /> {shield.testing ? "Testing..." : label}
    </button>
  );
}

// A section's icon, title and note.
export function SectionHead({ icon: Icon, title, note }: { icon: LucideIcon; title: string; note: string }) {
  return (
    <div className="shield-section-head">
      <Icon size={16} aria-hidden />
      <div>
        <h3>{title}</h3>
        <span className="shield-tile-note">{note}</span>
      </div>
    </div>
  );
}
