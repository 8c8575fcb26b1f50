// What the tab shows before the add-on is installed, or as a preview.
import { Check } from "lucide-react";
import { Panel } from "../../components";

const POINTS = [
  ["0 Ping Penalty", "Direct route to game servers. Does not route through slow foreign tunnels."],
  ["Auto-Tuned by ISP", "Pre-configured unblock profiles for Turkcell Superonline, TTNet, and WE Egypt."],
  ["Isolated & Clean", "Lives isolated in AppData. Starts and stops cleanly without cluttering your PC."],
];

export function ShieldInstallView({
  installing,
  preview,
  onInstall,
  onExitPreview,
}: {
  installing: boolean;
  preview: boolean;
  onInstall: () => void;
  onExitPreview: () => void;
}) {
  return (
    <Panel className="shield-install" variant="hero" cut="lg" glow>
      <div data-testid="shield-install-view">
        <span className="shield-kicker">Optional Zero-Ping Addon</span>
        <h2 className="shield-title">Brolt DPI Shield Addon</h2>
        <p className="shield-lead lead-text" dir="auto">
          Unblocks <strong>Roblox, Discord voice chat, and restricted websites</strong> with your normal internet speed
          and zero lag — without needing a slow VPN.
        </p>
        <ul className="shield-points">
          {POINTS.map(([title, text]) => (
            <li key={title}>
              <Check size={16} aria-hidden />
              <div>
                <strong>{title}</strong>
                <span>{text}</span>
              </div>
            </li>
          ))}
        </ul>
        <div className="shield-actions">
          <button type="button" className="button-primary" disabled={installing} onClick={onInstall}>
            {installing ? "Installing Addon Files..." : "Install DPI Shield (1-Click)"}
          </button>
          {preview && (
            <button type="button" className="button-ghost" onClick={onExitPreview}>
              Exit Preview
            </button>
          )}
        </div>
      </div>
    </Panel>
  );
}
