// The settings and automation cards: start with Windows, the watchdog, the
// connection check and the add-on's files.
import { Activity, FolderOpen, Gauge, Power, Settings2, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { Panel } from "../../components";
import { CheckButton, SectionHead } from "./ShieldParts";
import type { ShieldState } from "./useShield";

function SettingCard({
  icon: Icon,
  title,
  pill,
  pillClass,
  text,
  children,
}: {
  icon: LucideIcon;
  title: string;
  pill: string;
  pillClass: string;
  text: string;
  children: ReactNode; // the card's action
}) {
  return (
    <div className="shield-setting">
      <div className="shield-setting-head inline-row">
        <Icon size={15} aria-hidden /> <strong>{title}</strong>
        <span className={`pill ${pillClass}`}>{pill}</span>
      </div>
      <p dir="auto">{text}</p>
      {children}
    </div>
  );
}

export function ShieldSettings({ shield }: { shield: ShieldState }) {
  const { status } = shield;
  const heals = status.auto_heals_count ?? 0;
  return (
    <Panel className="shield-settings" variant="elevated" cut="md">
      <SectionHead icon={Settings2} title="SETTINGS & AUTOMATION" note="Local Connection Engine · Secure & Private" />
      <div className="shield-settings-grid">
        <SettingCard
          icon={Power}
          title="Start with Windows"
          pill={shield.autostart ? "ENABLED" : "DISABLED"}
          pillClass={shield.autostart ? "pill-ok" : "pill-off"}
          text="Automatically keeps your connection unblocked whenever your computer starts up."
        >
          <button
            type="button"
            className="button-ghost"
            disabled={shield.autostartBusy}
            onClick={() => void shield.toggleAutostart()}
            data-testid="shield-autostart"
          >
            {shield.autostartBusy ? "Updating..." : shield.autostart ? "Disable on Startup" : "Enable on Startup"}
          </button>
        </SettingCard>
        <SettingCard
          icon={Activity}
          title="Self-Healing Watchdog"
          pill={status.watchdog_enabled ? (heals > 0 ? `HEALED ${heals}x` : "ACTIVE") : "DISABLED"}
          pillClass={status.watchdog_enabled ? "pill-ok" : "pill-off"}
          text="Monitors packet queues. If WinDivert freezes or connection drops, recycles the filter in <500ms automatically."
        >
          <button
            type="button"
            className="button-ghost"
            disabled={shield.watchdogBusy}
            onClick={() => void shield.toggleWatchdog()}
            data-testid="shield-watchdog"
          >
            {shield.watchdogBusy ? "Updating..." : status.watchdog_enabled ? "Disable Watchdog" : "Enable Watchdog"}
          </button>
        </SettingCard>
        <SettingCard
          icon={Gauge}
          title="Find Best Connection"
          pill="SMART FIX"
          pillClass="pill-warn"
          text="Tests available profiles and automatically selects the fastest, most reliable unblock mode for your provider."
        >
          <button
            type="button"
            className="button-ghost"
            disabled={shield.autotuning}
            onClick={() => void shield.findBestConnection()}
          >
            {shield.autotuning ? "Testing..." : "Run Connection Check"}
          </button>
        </SettingCard>
        <SettingCard
          icon={FolderOpen}
          title="Shield Files"
          pill="INSTALLED"
          pillClass="pill-ok"
          text="Contains the local background helper that allows Brolt to protect your game connections."
        >
          <div className="shield-actions">
            <button type="button" className="button-ghost" onClick={() => void shield.openFolder()}>
              <FolderOpen size={14} aria-hidden /> Open Folder
            </button>
            <CheckButton shield={shield} label="Test" title="Test current connection" />
          </div>
        </SettingCard>
      </div>
    </Panel>
  );
}
