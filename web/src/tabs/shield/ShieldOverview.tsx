// The tab's heading and the shield's main panel: on or off, the power
// buttons and the four figures of the session.
import { Power, RefreshCw, ShieldCheck, ShieldOff, Zap } from "lucide-react";
import { useEffect, useState } from "react";
import { ForeignName, Panel, Tile } from "../../components";
import { revealControls } from "../../format";
import { CheckButton } from "./ShieldParts";
import { formatUptime, healAge } from "./shieldModel";
import type { ShieldState } from "./useShield";

export function ShieldHead({ shield }: { shield: ShieldState }) {
  return (
    <header className="shield-head head-row head-row-wrap">
      <div>
        <h1 className="shield-heading">BROLT DPI SHIELD · ZERO-LAG UNBLOCKER</h1>
        <p className="shield-lead lead-text" dir="auto">
          Play Roblox, use Discord voice chat, and access blocked services with normal low ping.
        </p>
      </div>
      <div className="shield-actions">
        <button
          type="button"
          className="button-primary"
          title="Automatically tests available profiles and picks the fastest working connection for your network"
          disabled={shield.autotuning}
          onClick={() => void shield.findBestConnection()}
        >
          <Zap size={14} aria-hidden /> {shield.autotuning ? "Checking..." : "Find Best Connection"}
        </button>
        <CheckButton shield={shield} label="Check Status" />
      </div>
    </header>
  );
}

function SessionTiles({ shield }: { shield: ShieldState }) {
  const { status } = shield;
  const heals = status.auto_heals_count ?? 0;
  // Heal ages count from the last status read.
  const [nowSeconds, setNowSeconds] = useState(() => Date.now() / 1000);
  useEffect(() => {
    setNowSeconds(Date.now() / 1000);
  }, [status]);
  const healNote =
    status.running && heals > 0 ? (
      <>
        Healed {heals}x{status.last_auto_heal_at != null && ` (${healAge(status.last_auto_heal_at, nowSeconds)})`}
      </>
    ) : undefined;
  return (
    <div className="shield-tiles">
      <Tile className="shield-tile" labelDir="auto" label="Network (ISP)" note="Provider route detected">
        <ForeignName text={status.isp_detected} fallback="Turkcell Superonline" />
      </Tile>
      <Tile
        className="shield-tile"
        labelDir="auto"
        label="Active Profile"
        note="WinDivert packet engine"
        valueTestId="shield-active-profile"
        valueDir="auto"
        // A name too long for the tile is cut; the tooltip holds it whole.
        title={revealControls(status.active_profile_name) || undefined}
      >
        <ForeignName text={status.active_profile_name} fallback="Turkcell Superonline (Recommended)" />
      </Tile>
      <Tile className="shield-tile" labelDir="auto" label="Session Status" note={healNote}>
        {status.running ? (
          <>
            {status.watchdog_enabled ? "Watchdog Active · " : ""}
            {formatUptime(status.uptime_seconds)}
          </>
        ) : (
          "Offline · Standby"
        )}
      </Tile>
      <Tile className="shield-tile" labelDir="auto" label="Auto-Start: " valueTestId="shield-autostart-tile">
        {shield.autostart ? "On" : "Off"}
      </Tile>
    </div>
  );
}

export function ShieldMain({ shield }: { shield: ShieldState }) {
  const { status, loading, busy } = shield;
  const running = status.running;
  return (
    <Panel className="shield-main" variant="hero" cut="lg" accent={running ? "emerald" : "purple"} glow={running}>
      <div className="shield-main-top">
        <div className={`shield-orb ${running ? "shield-orb-on" : ""}`}>
          {running ? <ShieldCheck size={30} aria-hidden /> : <ShieldOff size={30} aria-hidden />}
        </div>
        <div className="shield-main-text flex-fill">
          <span className="shield-kicker">GAME &amp; DISCORD SHIELD</span>
          <h2 className="shield-state" dir="auto" data-testid="shield-state">
            {loading ? "CHECKING STATUS..." : running ? "SHIELD IS ON · NORMAL PING" : "SHIELD IS OFF · READY"}
          </h2>
          <p className="shield-lead lead-text" dir="auto">
            Keeps <strong>Roblox, Discord &amp; websites</strong> unblocked at full speed with normal gaming ping.
          </p>
        </div>
        <div className="shield-main-buttons">
          <button
            type="button"
            className={running ? "button-ghost shield-power-off" : "button-primary"}
            disabled={busy || loading}
            onClick={() => void shield.toggleShield()}
            data-testid="shield-toggle"
          >
            <Power size={14} aria-hidden />{" "}
            {loading ? "Checking Status..." : busy ? "Processing..." : running ? "Turn Shield Off" : "Turn Shield On"}
          </button>
          {running && (
            <button
              type="button"
              className="button-ghost"
              title="Quickly reconnect filters and flush driver queues"
              disabled={busy}
              onClick={() => void shield.reconnect()}
            >
              <RefreshCw size={14} aria-hidden /> Reconnect
            </button>
          )}
        </div>
      </div>
      <SessionTiles shield={shield} />
    </Panel>
  );
}
