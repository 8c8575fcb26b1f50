// The narrow column at the dashboard's edge, on every tab; it reads the
// frame's shared state.
import { Activity } from "lucide-react";

export function StatusColumn() {
  return (
    <aside className="status-column" data-testid="status-column">
      <Activity size={18} aria-hidden className="status-column-mark" />
    </aside>
  );
}
