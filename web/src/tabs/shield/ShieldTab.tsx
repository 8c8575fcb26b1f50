// The shield tab: the DPI shield add-on's state and controls, the automatic
// profile choice, the reachability of the four game and voice services, and
// the add-on's install view.
import {
  Activity,
  Check,
  Copy,
  FolderOpen,
  Gauge,
  Power,
  RefreshCw,
  Search,
  Settings2,
  ShieldCheck,
  ShieldOff,
  Wifi,
  X,
  Zap,
} from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { ShieldProbeResult } from "../../bridge/records";
import { Panel } from "../../components";
import { useLang } from "../../i18n/useLang";
import {
  DIRECT_FAST_PROFILE,
  FIRST_PROFILE,
  PROFILES,
  averageLatencyText,
  formatUptime,
  healAge,
  probeChip,
  profileById,
  serviceRows,
} from "./shieldModel";
import "./shield.css";
import { useShield } from "./useShield";

const PROGRAM_NAME = "brolt-shield.exe";

function InstallView({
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
  const points = [
    ["0 Ping Penalty", "Direct route to game servers. Does not route through slow foreign tunnels."],
    ["Auto-Tuned by ISP", "Pre-configured unblock profiles for Turkcell Superonline, TTNet, and WE Egypt."],
    ["Isolated & Clean", "Lives isolated in AppData. Starts and stops cleanly without cluttering your PC."],
  ];
  return (
    <Panel className="shield-install" variant="hero" cut="lg" glow>
      <div data-testid="shield-install-view">
        <span className="shield-kicker">Optional Zero-Ping Addon</span>
        <h2 className="shield-title">Brolt DPI Shield Addon</h2>
        <p className="shield-lead" dir="auto">
          Unblocks <strong>Roblox, Discord voice chat, and restricted websites</strong> with your normal internet speed
          and zero lag — without needing a slow VPN.
        </p>
        <ul className="shield-points">
          {points.map(([title, text]) => (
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

function ProbeChips({ probes }: { probes: ShieldProbeResult[] }) {
  return (
    <span className="shield-chips">
      {probes.map((p, i) => (
        <span
          key={`${p.target}-${i}`}
          className={`shield-chip ${p.reachable ? "shield-chip-ok" : "shield-chip-bad"}`}
          title={`${p.service_name}: ${p.reachable ? `Working (${p.latency_ms}ms)` : "Blocked"}`}
        >
          {probeChip(p.service_name)} {p.reachable ? "✓" : "✗"}
        </span>
      ))}
    </span>
  );
}

export function ShieldTab() {
  const { isArabic } = useLang();
  const shield = useShield();
  const { status, loading, busy } = shield;
  const [preview, setPreview] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [nowSeconds, setNowSeconds] = useState(() => Date.now() / 1000);
  useEffect(() => {
    setNowSeconds(Date.now() / 1000);
  }, [status]);
  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  const copyProgramName = () => {
    void navigator.clipboard?.writeText(PROGRAM_NAME).catch(() => {});
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), 2_000);
  };

  if (!status.installed || preview) {
    return (
      <div className="shield-tab" dir={isArabic ? "rtl" : "ltr"} data-testid="tab-shield">
        <InstallView
          installing={shield.installing}
          preview={preview}
          onInstall={() => void shield.install().then((ok) => ok && setPreview(false))}
          onExitPreview={() => setPreview(false)}
        />
      </div>
    );
  }

  const running = status.running;
  const heals = status.auto_heals_count ?? 0;
  const selected = profileById(shield.selectedProfile);
  const rows = serviceRows();
  const results = shield.probeResults;
  const tune = shield.autotuneResult;
  const testButton = (label: string, title?: string) => (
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

  return (
    <div className="shield-tab" dir={isArabic ? "rtl" : "ltr"} data-testid="tab-shield">
      <header className="shield-head">
        <div>
          <h1 className="shield-heading">BROLT DPI SHIELD · ZERO-LAG UNBLOCKER</h1>
          <p className="shield-lead" dir="auto">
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
          {testButton("Check Status")}
        </div>
      </header>

      <Panel className="shield-main" variant="hero" cut="lg" accent={running ? "emerald" : "purple"} glow={running}>
        <div className="shield-main-top">
          <div className={`shield-orb ${running ? "shield-orb-on" : ""}`}>
            {running ? <ShieldCheck size={30} aria-hidden /> : <ShieldOff size={30} aria-hidden />}
          </div>
          <div className="shield-main-text">
            <span className="shield-kicker">GAME &amp; DISCORD SHIELD</span>
            <h2 className="shield-state" dir="auto" data-testid="shield-state">
              {loading ? "CHECKING STATUS..." : running ? "SHIELD IS ON · NORMAL PING" : "SHIELD IS OFF · READY"}
            </h2>
            <p className="shield-lead" dir="auto">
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
        <div className="shield-tiles">
          <div className="shield-tile">
            <span className="shield-tile-label" dir="auto">
              Network (ISP)
            </span>
            <strong>{status.isp_detected || "Turkcell Superonline"}</strong>
            <span className="shield-tile-note">Provider route detected</span>
          </div>
          <div className="shield-tile">
            <span className="shield-tile-label" dir="auto">
              Active Profile
            </span>
            <strong data-testid="shield-active-profile" dir="auto">
              {status.active_profile_name || "Turkcell Superonline (Recommended)"}
            </strong>
            <span className="shield-tile-note">WinDivert packet engine</span>
          </div>
          <div className="shield-tile">
            <span className="shield-tile-label" dir="auto">
              Session Status
            </span>
            {running ? (
              <>
                <strong>
                  {status.watchdog_enabled ? "Watchdog Active · " : ""}
                  {formatUptime(status.uptime_seconds)}
                </strong>
                {heals > 0 && (
                  <span className="shield-tile-note">
                    Healed {heals}x
                    {status.last_auto_heal_at != null && ` (${healAge(status.last_auto_heal_at, nowSeconds)})`}
                  </span>
                )}
              </>
            ) : (
              <strong>Offline · Standby</strong>
            )}
          </div>
          <div className="shield-tile">
            <span className="shield-tile-label" dir="auto">
              Auto-Start:{" "}
            </span>
            <strong data-testid="shield-autostart-tile">{shield.autostart ? "On" : "Off"}</strong>
          </div>
        </div>
      </Panel>

      <Panel className="shield-settings" variant="elevated" cut="md">
        <div className="shield-section-head">
          <Settings2 size={16} aria-hidden />
          <div>
            <h3>SETTINGS &amp; AUTOMATION</h3>
            <span className="shield-tile-note">Local Connection Engine · Secure &amp; Private</span>
          </div>
        </div>
        <div className="shield-settings-grid">
          <div className="shield-setting">
            <div className="shield-setting-head">
              <Power size={15} aria-hidden /> <strong>Start with Windows</strong>
              <span className={`pill ${shield.autostart ? "pill-ok" : "pill-off"}`}>
                {shield.autostart ? "ENABLED" : "DISABLED"}
              </span>
            </div>
            <p dir="auto">Automatically keeps your connection unblocked whenever your computer starts up.</p>
            <button
              type="button"
              className="button-ghost"
              disabled={shield.autostartBusy}
              onClick={() => void shield.toggleAutostart()}
              data-testid="shield-autostart"
            >
              {shield.autostartBusy ? "Updating..." : shield.autostart ? "Disable on Startup" : "Enable on Startup"}
            </button>
          </div>
          <div className="shield-setting">
            <div className="shield-setting-head">
              <Activity size={15} aria-hidden /> <strong>Self-Healing Watchdog</strong>
              <span className={`pill ${status.watchdog_enabled ? "pill-ok" : "pill-off"}`}>
                {status.watchdog_enabled ? (heals > 0 ? `HEALED ${heals}x` : "ACTIVE") : "DISABLED"}
              </span>
            </div>
            <p dir="auto">
              Monitors packet queues. If WinDivert freezes or connection drops, recycles the filter in &lt;500ms
              automatically.
            </p>
            <button
              type="button"
              className="button-ghost"
              disabled={shield.watchdogBusy}
              onClick={() => void shield.toggleWatchdog()}
              data-testid="shield-watchdog"
            >
              {shield.watchdogBusy ? "Updating..." : status.watchdog_enabled ? "Disable Watchdog" : "Enable Watchdog"}
            </button>
          </div>
          <div className="shield-setting">
            <div className="shield-setting-head">
              <Gauge size={15} aria-hidden /> <strong>Find Best Connection</strong>
              <span className="pill pill-warn">SMART FIX</span>
            </div>
            <p dir="auto">
              Tests available profiles and automatically selects the fastest, most reliable unblock mode for your
              provider.
            </p>
            <button
              type="button"
              className="button-ghost"
              disabled={shield.autotuning}
              onClick={() => void shield.findBestConnection()}
            >
              {shield.autotuning ? "Testing..." : "Run Connection Check"}
            </button>
          </div>
          <div className="shield-setting">
            <div className="shield-setting-head">
              <FolderOpen size={15} aria-hidden /> <strong>Shield Files</strong>
              <span className="pill pill-ok">INSTALLED</span>
            </div>
            <p dir="auto">Contains the local background helper that allows Brolt to protect your game connections.</p>
            <div className="shield-actions">
              <button type="button" className="button-ghost" onClick={() => void shield.openFolder()}>
                <FolderOpen size={14} aria-hidden /> Open Folder
              </button>
              {testButton("Test", "Test current connection")}
            </div>
          </div>
        </div>
      </Panel>

      {shield.notice && (
        <div className="shield-notice" role="status" data-testid="shield-notice">
          {shield.notice}
        </div>
      )}

      {heals > 0 && shield.selectedProfile === FIRST_PROFILE && (
        <div className="shield-hint">
          <span>
            Watchdog auto-resolved {heals} connection freeze{heals > 1 ? "s" : ""}. Switch to{" "}
            <strong>Superonline (Direct Fast)</strong> to eliminate DNS UDP proxy stalls permanently.
          </span>
          <button type="button" className="button-ghost" onClick={() => void shield.chooseProfile(DIRECT_FAST_PROFILE)}>
            Switch to Direct Fast
          </button>
        </div>
      )}

      {shield.blockedNotice && (
        <div className="shield-blocked" role="alert" data-testid="shield-blocked">
          <span dir="auto">{shield.blockedNotice}</span>
          <button type="button" className="button-primary" onClick={() => void shield.findBestConnection()}>
            Run Auto-Tune Now
          </button>
        </div>
      )}

      {shield.autotuning && (
        <Panel className="shield-tuning" variant="subtle" cut="md">
          <RefreshCw size={16} className="spin" aria-hidden />
          <div>
            <strong dir="auto">Testing Connection Settings...</strong>
            <p dir="auto">
              Checking which profile works best on your network. Brolt will select the fastest working option
              automatically.
            </p>
          </div>
        </Panel>
      )}

      {tune && (
        <Panel className="shield-tune-result" variant="elevated" cut="md" accent="emerald">
          <div data-testid="shield-autotune-result">
            <span className="shield-kicker">Connection Check Complete · Best Profile Selected</span>
            <h3>
              {tune.best_profile_name} <span className="pill pill-ok">● Best Profile Active</span>
            </h3>
            <p className="shield-tile-note">
              Results for all tested profiles. Brolt has locked in the profile that connects to all services with the
              lowest ping.
            </p>
            <ul className="shield-candidates">
              {tune.candidate_scores.map((c, i) => {
                const best = c.profile_id === tune.best_profile_id;
                return (
                  <li key={`${c.profile_id}-${i}`} className={best ? "shield-candidate-best" : undefined}>
                    <div className="shield-candidate-name">
                      <strong>{c.profile_name}</strong>
                      {best && <span className="pill pill-ok">Best Match</span>}
                    </div>
                    <span className="shield-candidate-score">
                      {c.reachable_count}/{c.total_count} Unblocked · {averageLatencyText(c.avg_latency_ms)}
                    </span>
                    <ProbeChips probes={c.probes} />
                    {!best && (
                      <button
                        type="button"
                        className="button-ghost"
                        onClick={() => void shield.chooseProfile(c.profile_id)}
                      >
                        Select
                      </button>
                    )}
                  </li>
                );
              })}
            </ul>
          </div>
        </Panel>
      )}

      <Panel className="shield-services" variant="elevated" cut="md">
        <div className="shield-section-head">
          <Wifi size={16} aria-hidden />
          <div>
            <h3>GAME &amp; VOICE SERVICE STATUS</h3>
            <span className="shield-tile-note">Live status for online games &amp; voice chat</span>
          </div>
        </div>
        <ul className="shield-service-rows" data-testid="shield-services">
          {rows.map((row) => {
            const result = results?.find((r) => r.target === row.url);
            return (
              <li key={row.label}>
                <div>
                  <strong>{row.label}</strong>
                  <span className="shield-tile-note">{row.host}</span>
                </div>
                {!result ? (
                  <span className="pill">Ready</span>
                ) : result.reachable ? (
                  <span className="pill pill-ok" title={`Connected with ${result.latency_ms}ms ping`}>
                    {result.latency_ms} ms
                  </span>
                ) : (
                  <span className="pill pill-off">Blocked</span>
                )}
              </li>
            );
          })}
        </ul>
      </Panel>

      <Panel className="shield-advanced" variant="subtle" cut="md">
        <button
          type="button"
          className="shield-advanced-head"
          aria-expanded={advancedOpen}
          onClick={() => setAdvancedOpen((o) => !o)}
        >
          <strong>Advanced Configuration &amp; Manual Profiles</strong>
          <span className="pill">{selected?.badge ?? "Custom"}</span>
          <span className="shield-advanced-toggle">{advancedOpen ? "Hide" : "Customize"}</span>
        </button>
        {advancedOpen && (
          <div className="shield-advanced-body">
            <p className="shield-tile-note">
              Brolt automatically chooses the best profile for your ISP. You can manually test alternative circumvention
              modes if needed.
            </p>
            <ul className="shield-profiles" data-testid="shield-profiles">
              {PROFILES.map((p) => (
                <li key={p.id}>
                  <button
                    type="button"
                    className={`shield-profile${p.id === shield.selectedProfile ? " shield-profile-selected" : ""}`}
                    aria-pressed={p.id === shield.selectedProfile}
                    data-profile={p.id}
                    onClick={() => void shield.chooseProfile(p.id)}
                  >
                    <span className="shield-profile-name">
                      <strong>{p.name}</strong> <span className="pill">{p.badge}</span>
                    </span>
                    <span className="shield-tile-note">{p.description}</span>
                  </button>
                </li>
              ))}
            </ul>
            <div className="shield-actions">
              <span className="shield-tile-note">Run in terminal:</span>
              <button type="button" className="shield-copy" title="Click to copy" onClick={copyProgramName}>
                {copied ? <Check size={12} aria-hidden /> : <Copy size={12} aria-hidden />}{" "}
                {copied ? "Copied!" : PROGRAM_NAME}
              </button>
              <button type="button" className="button-ghost" onClick={() => void shield.openFolder()}>
                <FolderOpen size={14} aria-hidden /> Open Folder
              </button>
              <button type="button" className="button-ghost" onClick={() => setPreview(true)}>
                <X size={14} aria-hidden /> Preview Uninstalled View
              </button>
            </div>
          </div>
        )}
      </Panel>
    </div>
  );
}
