import { ComingPanel } from "../ComingPanel";

export function ShieldTab() {
  return <ComingPanel title="DPI Shield" testId="tab-shield" />;
}
