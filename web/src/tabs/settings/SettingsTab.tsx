// Every switch of the system on one page. Each control calls one command of
// the program or writes one local-storage key; the tab keeps no settings of
// its own and loads everything afresh each time it is opened.
import { Cpu, Globe2, Lock, MapPin, Monitor, Power, RefreshCw, Server, ShieldCheck, Trash2, Wifi } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { SupabaseClient } from "@supabase/supabase-js";
import { emit, openUrl } from "../../bridge";
import {
  getMeteredConnectionStatus,
  getWindowsUpdateDelayerStatus,
  setMeteredConnectionMode,
  setWindowsUpdateDelayerMode,
} from "../../bridge/network";
import {
  checkForAppUpdates,
  getAppVersion,
  getServiceStatus,
  installBroltService,
  launchUninstaller,
  restartBroltService,
  stageVerifiedUpdate,
  startBroltService,
  stopBroltService,
} from "../../bridge/program";
import { getDownloaderStats } from "../../bridge/downloads";
import {
  getAutostartStatus,
  getBroltConfig,
  getConnectionMeta,
  getGamingMode,
  getTelemetryOptIn,
  saveBroadbandMode,
  saveQuotaPlan,
  setAutostart as saveAutostart,
  setGamingMode,
  setTelemetryOptIn,
} from "../../bridge/settings";
import type { DownloaderStats, ServiceStatus, UpdateInfo } from "../../bridge/records";
import { clearManualOverride, saveUncappedOverride } from "../../backend/queries";
import { pageSettings } from "../../backend/settings";
import { uploadDiagnosticsLog } from "../../backend/logShipping";
import { Modal, Panel, SettingsRow, SettingsSection, Switch } from "../../components";
import { districtLabel, loadDistrictLabels } from "../../geo/boundaries";
import { useLang } from "../../i18n/useLang";
import { LocationPicker } from "../../dialogs/locationPicker/LocationPicker";
import { useShell } from "../../shell/ShellProvider";
import type { QuotaPolicy } from "../../shell/services";
import { readStored, writeStored } from "../../shell/storage";
import type { SettingsTabProps } from "../../shell/viewProps";
import {
  CATEGORIES,
  asMode,
  changeMode,
  districtBadge,
  failureText,
  isKnown,
  isUnmetered,
  planRow,
  policyBadge,
  policyLine,
  releaseDate,
  showsGroup,
  type BroadbandMode,
  type Category,
} from "./settingsModel";
import "./settings.css";

type MessageKind = "success" | "info" | "error";
interface Message {
  text: string;
  kind: MessageKind;
}
type ServiceAction = "start" | "stop" | "restart" | "install";

const SERVICE_ACTIONS: Record<ServiceAction, { command: () => Promise<ServiceStatus>; done: string; busy: string }> = {
  start: {
    command: startBroltService,
    done: "Brolt Background Service started successfully.",
    busy: "Starting...",
  },
  stop: { command: stopBroltService, done: "Brolt Background Service stopped (deactivated).", busy: "Stopping..." },
  restart: {
    command: restartBroltService,
    done: "Brolt Background Service restarted successfully.",
    busy: "Restarting...",
  },
  install: {
    command: installBroltService,
    done: "Brolt Background Service registered and started successfully.",
    busy: "Installing...",
  },
};

const STORED = {
  autoSuspend: "brolt_auto_suspend_tray",
  lowResource: "brolt_low_resource_mode",
  district: "broltSelectedDistrict",
  districtLabel: "broltSelectedDistrictLabel",
  lastUpload: "brolt_last_log_upload_path",
  as: "brolt_detected_as",
  org: "brolt_detected_org",
  countryCode: "brolt_detected_country_code",
} as const;

function removeStored(key: string) {
  try {
    localStorage.removeItem(key);
  } catch {
    // The page keeps working without storage.
  }
}

// "Current Version: v1.2.3"; before the program has said, "Current Version:"
// and "N/A" in place of the whole "v1.2.3", not a made-up number.
function versionLine(t: (key: string, values?: Record<string, string>) => string, version: string | null): string {
  if (version) return t("settings.currentVersion", { version });
  const mark = "\u0000";
  return t("settings.currentVersion", { version: mark }).replace(`v${mark}`, mark).replace(mark, t("common.na"));
}

function MessageLine({ message }: { message: Message | null }) {
  if (!message) return null;
  return (
    <p
      className={`settings-message settings-message-${message.kind}`}
      role={message.kind === "error" ? "alert" : "status"}
      dir="auto"
    >
      {message.text}
    </p>
  );
}

export function SettingsTab({ user, syncedRow, onSaved, onOpenQuotaSetup }: SettingsTabProps) {
  const { t, lang, setLang, isArabic } = useLang();
  const { services } = useShell();

  const [category, setCategory] = useState<Category>("all");
  const [version, setVersion] = useState<string | null>(null);
  const [quotaGb, setQuotaGb] = useState(0);
  const [resetDay, setResetDay] = useState(1);
  const [mode, setMode] = useState<BroadbandMode>("auto");
  const [telemetry, setTelemetry] = useState(false);
  const [delayer, setDelayer] = useState(true);
  const [gaming, setGaming] = useState(true);
  const [autostart, setAutostart] = useState(false);
  const [metered, setMetered] = useState(false);
  const [adapter, setAdapter] = useState<string | null>(null);
  const [service, setService] = useState<ServiceStatus | null>(null);
  const [stats, setStats] = useState<DownloaderStats | null>(null);
  const [countryLine, setCountryLine] = useState("Detecting...");
  const [country, setCountry] = useState<{ code: string | null; name: string | null }>({ code: null, name: null });
  const [policy, setPolicy] = useState<QuotaPolicy | null>(null);
  const [detectedIsp, setDetectedIsp] = useState<string | null>(null);
  const [detectedCity, setDetectedCity] = useState<string | null>(null);
  const [districtId, setDistrictId] = useState<string | null>(null);
  const [label, setLabel] = useState(() => readStored(STORED.districtLabel) ?? "");
  const [autoSuspend, setAutoSuspend] = useState(() => readStored(STORED.autoSuspend) !== "false");
  const [lowResource, setLowResource] = useState(() => readStored(STORED.lowResource) === "true");
  const [lastUpload, setLastUpload] = useState<string | null>(() => readStored(STORED.lastUpload));
  const [uploadError, setUploadError] = useState<string | null>(null);
  const [serviceMessage, setServiceMessage] = useState<Message | null>(null);
  const [updateMessage, setUpdateMessage] = useState<Message | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [serviceBusy, setServiceBusy] = useState<ServiceAction | null>(null);
  const [checking, setChecking] = useState(false);
  const [staging, setStaging] = useState(false);
  const [meteredBusy, setMeteredBusy] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [confirmUninstall, setConfirmUninstall] = useState(false);
  const [confirmMetered, setConfirmMetered] = useState(false);
  const [pickingLocation, setPickingLocation] = useState(false);

  // The detected country code, for the policy of an ISP that arrives after it.
  const countryCode = useRef<string | null>(null);
  const servicesRef = useRef(services);
  servicesRef.current = services;

  const recognize = useCallback((isp: string, as: string, org: string, hint: string) => {
    try {
      return servicesRef.current.recognizeIsp(isp, as, org, hint);
    } catch {
      return null;
    }
  }, []);

  // Everything at once when the tab opens; each failure leaves its value.
  useEffect(() => {
    let alive = true;
    const load = <T,>(read: () => Promise<T>, take: (v: T) => void, failure?: string) =>
      read().then(
        (v) => alive && take(v),
        (e) => failure && console.error(failure, e),
      );
    const s = servicesRef.current;

    void load(getServiceStatus, (v) => v && setService(v), "Failed to load service status:");
    void load(getGamingMode, (v) => typeof v === "boolean" && setGaming(v));
    void load(getWindowsUpdateDelayerStatus, (v) => {
      if (typeof v?.enabled === "boolean") setDelayer(v.enabled);
    });
    void load(
      getBroltConfig,
      (c) => {
        if (!c) return;
        if (typeof c.quota_gb === "number") setQuotaGb(c.quota_gb);
        if (typeof c.reset_day === "number") setResetDay(c.reset_day);
        const m = asMode(c.broadband_mode);
        if (m) setMode(m);
        if (typeof c.telemetry_opt_in === "boolean") setTelemetry(c.telemetry_opt_in);
        if (typeof c.windows_update_delay_enabled === "boolean") setDelayer(c.windows_update_delay_enabled);
      },
      "Could not load config:",
    );
    void load(getTelemetryOptIn, (v) => typeof v === "boolean" && setTelemetry(v), "Could not get telemetry opt-in:");
    void load(
      getConnectionMeta,
      (meta) => {
        if (!meta) return;
        if (isKnown(meta.district)) {
          setDistrictId(meta.district);
        } else {
          setDistrictId(null);
          removeStored(STORED.district);
          removeStored(STORED.districtLabel);
        }
        if (isKnown(meta.isp)) {
          const as = readStored(STORED.as) ?? "";
          const org = readStored(STORED.org) ?? "";
          const code = countryCode.current ?? readStored(STORED.countryCode) ?? "";
          const name = recognize(meta.isp, as, org, code) || meta.isp;
          setDetectedIsp(name);
          try {
            setPolicy(s.resolveQuotaPolicy(code, name, as, org));
          } catch {
            // The policy stays as it was.
          }
        }
        if (isKnown(meta.city)) setDetectedCity(meta.city);
      },
      "Could not get connection meta:",
    );
    void load(getAutostartStatus, (v) => typeof v === "boolean" && setAutostart(v), "Could not get autostart status:");
    void load(
      getMeteredConnectionStatus,
      (v) => {
        if (!v) return;
        if (typeof v.is_metered === "boolean") setMetered(v.is_metered);
        setAdapter(typeof v.active_adapter_name === "string" && v.active_adapter_name ? v.active_adapter_name : null);
      },
      "Could not get metered status:",
    );
    void load(getAppVersion, (v) => typeof v === "string" && v && setVersion(v));
    void load(getDownloaderStats, (v) => v && setStats(v));

    s.lookupGeo()
      .then((geo) => {
        if (!alive || !geo) return;
        const code = geo.countryCode ?? null;
        const name = (geo as { countryName?: string | null }).countryName ?? geo.country ?? null;
        countryCode.current = code;
        setCountry({ code, name });
        setCountryLine(`${name ?? ""} (${code ?? ""})`);
        if (geo.policy) setPolicy(geo.policy);
        const known = [geo.isp, geo.org, geo.as].filter(isKnown);
        if (known.length) {
          setDetectedIsp(recognize(geo.isp ?? "", geo.as ?? "", geo.org ?? "", code ?? "") || known[0] || "Unknown");
        }
        if (isKnown(geo.city)) setDetectedCity(geo.city);
      })
      .catch(() => {});

    const stored = readStored(STORED.district);
    if (isKnown(stored)) {
      void loadDistrictLabels().then((labels) => alive && setLabel(districtLabel(stored, labels)));
    }
    return () => {
      alive = false;
    };
  }, [recognize]);

  const runServiceAction = async (action: ServiceAction) => {
    setServiceBusy(action);
    setServiceMessage(null);
    try {
      const status = await SERVICE_ACTIONS[action].command();
      if (status) setService(status);
      setServiceMessage({ text: SERVICE_ACTIONS[action].done, kind: "success" });
    } catch (e) {
      setServiceMessage({ text: failureText(e), kind: "error" });
    } finally {
      setServiceBusy(null);
    }
  };

  const uninstall = async () => {
    setConfirmUninstall(false);
    try {
      await launchUninstaller();
    } catch (e) {
      setServiceMessage({ text: failureText(e), kind: "error" });
    }
  };

  const checkUpdates = async () => {
    setChecking(true);
    setUpdateMessage(null);
    try {
      const info = await checkForAppUpdates();
      setUpdate(info);
      setUpdateMessage(
        info?.has_update
          ? { text: `New update available: v${info.latest_version}`, kind: "info" }
          : {
              text:
                info?.current_version || version
                  ? `Brolt is up to date (v${info?.current_version || version}).`
                  : "Brolt is up to date.",
              kind: "success",
            },
      );
    } catch (e) {
      setUpdateMessage({ text: failureText(e), kind: "error" });
    } finally {
      setChecking(false);
    }
  };

  const applyUpdate = async () => {
    setStaging(true);
    setUpdateMessage(null);
    try {
      // On success the program ends to let the installer run.
      await stageVerifiedUpdate();
    } catch (e) {
      setUpdateMessage({ text: failureText(e), kind: "error" });
      setStaging(false);
    }
  };

  const chooseMode = (next: BroadbandMode) => {
    setMode(next);
    const client = services.backendClient as SupabaseClient | undefined;
    void changeMode(next, {
      saveBroadbandMode,
      saveQuotaPlan,
      emit,
      openQuotaSetup: onOpenQuotaSetup,
      saved: onSaved,
      detectedIsp,
      backend:
        client && user
          ? {
              clearManualOverride: () => clearManualOverride(client, user.id),
              saveUncappedOverride: (isp) => saveUncappedOverride(client, user.id, isp),
            }
          : null,
    });
  };

  const toggleAutostart = async (enabled: boolean) => {
    try {
      await saveAutostart(enabled);
      setAutostart(enabled);
    } catch (e) {
      console.error("Failed to toggle autostart:", e);
    }
  };

  const toggleTelemetry = async (enabled: boolean) => {
    try {
      await setTelemetryOptIn(enabled);
      setTelemetry(enabled);
    } catch (e) {
      console.error("Failed to toggle telemetry opt-in:", e);
    }
  };

  const toggleGaming = (enabled: boolean) => {
    setGaming(enabled);
    setGamingMode(enabled).catch((e) => console.error("Failed to set gaming mode:", e));
  };

  const toggleDelayer = (enabled: boolean) => {
    setDelayer(enabled);
    setWindowsUpdateDelayerMode(enabled).then(onSaved, (e) =>
      console.error("Failed to set windows update delayer mode:", e),
    );
  };

  const toggleAutoSuspend = (enabled: boolean) => {
    setAutoSuspend(enabled);
    writeStored(STORED.autoSuspend, String(enabled));
    window.dispatchEvent(new CustomEvent("brolt-auto-suspend-change", { detail: enabled }));
  };

  const toggleLowResource = (enabled: boolean) => {
    setLowResource(enabled);
    writeStored(STORED.lowResource, String(enabled));
    document.body.classList.toggle("low-resource-mode", enabled);
    window.dispatchEvent(new CustomEvent("brolt-low-resource-change", { detail: enabled }));
  };

  const setMeteredMode = async (enabled: boolean) => {
    setConfirmMetered(false);
    setMeteredBusy(true);
    try {
      await setMeteredConnectionMode(enabled);
      setMetered(enabled);
    } catch (e) {
      console.error(enabled ? "Failed to enable metered mode:" : "Failed to disable metered mode:", e);
    } finally {
      setMeteredBusy(false);
    }
  };

  const openMakerPage = (path: string) => {
    const url = `${pageSettings().makerSiteUrl.replace(/\/+$/, "")}${path}`;
    openUrl(url).catch(() => window.open(url, "_blank", "noopener,noreferrer"));
  };

  const upload = async () => {
    const client = services.backendClient as SupabaseClient | undefined;
    if (!client || uploading) return;
    setUploading(true);
    setUploadError(null);
    try {
      const result = await uploadDiagnosticsLog(client, user?.id ?? null);
      setLastUpload(result.path);
    } catch (e) {
      const text = e instanceof Error ? e.message : "";
      setUploadError(text || "Failed to upload diagnostic logs");
    } finally {
      setUploading(false);
    }
  };

  const unmetered = isUnmetered(mode, policy);
  const badge = policyBadge(policy, syncedRow?.source, mode);
  const plan = planRow(t, quotaGb, resetDay);
  const district = districtBadge(districtId, label, detectedCity);
  const port = stats?.listener_port ?? 52140;
  const running = !!service?.is_running;
  const serviceBadge = running
    ? t("settings.serviceActive")
    : service?.is_installed
      ? t("settings.serviceStopped")
      : t("settings.serviceNotInstalled");
  const shows = (g: Parameters<typeof showsGroup>[1]) => showsGroup(category, g);
  const busyLabel = (action: ServiceAction, idle: string) =>
    serviceBusy === action ? SERVICE_ACTIONS[action].busy : idle;
  const modes: Array<{ id: BroadbandMode; title: string; desc: string }> = [
    {
      id: "auto",
      title: t("settings.modeAuto"),
      desc: policy?.hasQuotaCap ? t("settings.modeCappedDesc") : t("settings.modeAutoDesc"),
    },
    { id: "capped", title: t("settings.modeCapped"), desc: t("settings.modeCappedDesc") },
    { id: "unlimited", title: t("settings.modeUncapped"), desc: t("settings.modeUncappedDesc") },
  ];

  return (
    <div className="settings-tab" dir={isArabic ? "rtl" : "ltr"} data-testid="tab-settings">
      <header className="settings-head">
        <div>
          <h1>{t("settings.title")}</h1>
          <p>{t("settings.subtitle")}</p>
        </div>
        <nav className="settings-categories" aria-label={t("settings.title")}>
          {CATEGORIES.map((c) => (
            <button
              key={c}
              type="button"
              className={`settings-category${category === c ? " settings-category-active" : ""}`}
              aria-pressed={category === c}
              data-category={c}
              onClick={() => setCategory(c)}
            >
              {t(`settings.cat${c[0].toUpperCase()}${c.slice(1)}`)}
            </button>
          ))}
        </nav>
      </header>

      {shows("system") && (
        <SettingsSection
          icon={<Monitor size={17} />}
          title={t("settings.systemSettings")}
          subtitle={t("settings.systemSubtitle")}
        >
          <SettingsRow
            title={t("settings.startWithWindows")}
            description={t("settings.startWithWindowsDesc")}
            control={
              <Switch
                id="autostart-toggle"
                checked={autostart}
                onChange={(v) => void toggleAutostart(v)}
                label={t("settings.startWithWindows")}
              />
            }
          />
          <div className="settings-box">
            <div className="settings-box-title">
              {t("settings.extensionTitle")}
              <span className={`pill ${stats?.listener_active ? "pill-ok" : "pill-off"}`}>
                {stats?.listener_active
                  ? `${t("glance.ready", { defaultValue: "Ready" })} · Port ${port}`
                  : t("common.offline")}
              </span>
            </div>
            <div className="settings-row-desc">
              <strong>{t("settings.dlBridgeTitle")}</strong> {t("settings.dlBridgeDesc")}{" "}
              <code dir="ltr">127.0.0.1:{port}/handoff</code> • {t("settings.extensionDesc")}
            </div>
          </div>
          <SettingsRow
            title={t("settings.language")}
            description={t("settings.languageDesc")}
            control={
              <div className="settings-choice" role="group" aria-label={t("settings.language")}>
                {(
                  [
                    ["en", "English"],
                    ["ar", "العربية"],
                  ] as const
                ).map(([code, name]) => (
                  <button
                    key={code}
                    type="button"
                    lang={code}
                    className={`settings-choice-button${lang === code ? " settings-choice-active" : ""}`}
                    aria-pressed={lang === code}
                    onClick={() => setLang(code)}
                  >
                    {name}
                  </button>
                ))}
              </div>
            }
          />
        </SettingsSection>
      )}

      {shows("service") && (
        <SettingsSection
          icon={<Server size={17} />}
          title={t("settings.serviceTitle")}
          subtitle={t("settings.serviceSubtitle")}
          badge={serviceBadge}
        >
          <MessageLine message={serviceMessage} />
          <SettingsRow
            title={t("settings.serviceControls")}
            description={t("settings.serviceControlsDesc")}
            control={
              <div className="settings-buttons">
                {running ? (
                  <button
                    id="stop-service-btn"
                    type="button"
                    className="button-ghost"
                    disabled={!!serviceBusy}
                    onClick={() => void runServiceAction("stop")}
                  >
                    <Power size={14} /> {busyLabel("stop", t("settings.stopService"))}
                  </button>
                ) : (
                  <button
                    id="start-service-btn"
                    type="button"
                    className="button-primary"
                    disabled={!!serviceBusy}
                    onClick={() => void runServiceAction("start")}
                  >
                    <Power size={14} /> {busyLabel("start", t("settings.startService"))}
                  </button>
                )}
                {running && (
                  <button
                    id="restart-service-btn"
                    type="button"
                    className="button-ghost"
                    disabled={!!serviceBusy}
                    onClick={() => void runServiceAction("restart")}
                  >
                    <RefreshCw size={14} /> {busyLabel("restart", t("settings.restartService"))}
                  </button>
                )}
                <button
                  id="install-service-btn"
                  type="button"
                  className="button-ghost"
                  disabled={!!serviceBusy}
                  title="Re-register BroltNetworkService in Windows Service Control Manager"
                  onClick={() => void runServiceAction("install")}
                >
                  {busyLabel("install", t("settings.repairService"))}
                </button>
              </div>
            }
          />
          <div className="settings-box settings-box-danger">
            <div className="settings-row-text">
              <div className="settings-box-title">{t("settings.uninstallApp")}</div>
              <div className="settings-row-desc">{t("settings.uninstallDesc")}</div>
            </div>
            <button
              id="launch-uninstaller-btn"
              type="button"
              className="button-danger"
              onClick={() => setConfirmUninstall(true)}
            >
              <Trash2 size={14} /> {t("settings.uninstallApp")}
            </button>
          </div>
        </SettingsSection>
      )}

      {shows("updates") && (
        <SettingsSection
          icon={<RefreshCw size={17} />}
          title={t("settings.updatesTitle")}
          subtitle={t("settings.updatesSubtitle")}
          badge={version ? `v${version}` : t("common.na")}
        >
          <MessageLine message={updateMessage} />
          <SettingsRow
            title={versionLine(t, version)}
            description={t("settings.targetEndpoint")}
            control={
              <button
                id="check-updates-btn"
                type="button"
                className="button-ghost"
                disabled={checking || staging}
                onClick={() => void checkUpdates()}
              >
                <RefreshCw size={14} className={checking ? "spin" : undefined} />{" "}
                {checking ? t("settings.checkingUpdates") : t("settings.checkForUpdates")}
              </button>
            }
          />
          {update?.has_update && (
            <div className="settings-box settings-update">
              <div className="settings-box-title">
                {t("settings.versionAvailable", { version: update.latest_version })}
              </div>
              {releaseDate(update.pub_date) && <div className="settings-row-desc">{releaseDate(update.pub_date)}</div>}
              {update.release_notes && <p className="settings-release-notes">{update.release_notes}</p>}
              <button
                id="apply-update-btn"
                type="button"
                className="button-primary"
                disabled={staging}
                onClick={() => void applyUpdate()}
              >
                {staging ? t("settings.downloadingUpdate") : t("settings.installUpdate")}
              </button>
            </div>
          )}
        </SettingsSection>
      )}

      {shows("connection") && (
        <SettingsSection
          icon={<Globe2 size={17} />}
          title={t("settings.connTypeIsp")}
          subtitle={t("settings.connTypeDesc")}
        >
          <div className="settings-detected">
            <div>
              {t("settings.detected")} {isKnown(detectedIsp) ? `${detectedIsp} · ` : ""}
              {countryLine}
              {badge === "isp" && <span className="pill pill-updated">ISP Rule</span>}
              {badge === "manual" && <span className="pill pill-warn">Manual Override</span>}
            </div>
            <div className="settings-row-desc" data-testid="settings-policy">
              {t("settings.policy")} {policyLine(t, mode, policy)}
            </div>
          </div>
          <div className="settings-modes" role="radiogroup" aria-label={t("settings.connTypeIsp")}>
            {modes.map((m) => (
              <button
                key={m.id}
                type="button"
                role="radio"
                aria-checked={mode === m.id}
                data-mode={m.id}
                className={`settings-mode${mode === m.id ? " settings-mode-active" : ""}`}
                onClick={() => chooseMode(m.id)}
              >
                <strong>{m.title}</strong>
                <span>{m.desc}</span>
              </button>
            ))}
          </div>
          {unmetered ? (
            <div className="settings-box settings-unmetered" data-testid="settings-unmetered">
              <div className="settings-box-title">
                <Wifi size={15} /> {t("overview.unmeteredConnection", { defaultValue: "Unmetered Connection" })}
              </div>
              <div className="settings-row-desc">
                {t("overview.unmeteredDesc", {
                  defaultValue: "Your line has no monthly cap: quota tracking and update pauses are off.",
                })}
              </div>
            </div>
          ) : (
            <>
              <SettingsRow
                title={plan.title}
                description={
                  <>
                    {plan.text}{" "}
                    <button type="button" className="link-button" onClick={onOpenQuotaSetup}>
                      {t("settings.wrongPlanLink")}
                    </button>
                  </>
                }
                control={
                  <button type="button" className="button-ghost" onClick={onOpenQuotaSetup}>
                    {plan.button}
                  </button>
                }
              />
              <SettingsRow
                title={t("settings.smartDelayerTitle")}
                description={t("settings.smartDelayerDesc")}
                badge={delayer ? t("common.active") : t("common.disabled")}
                control={
                  <Switch
                    id="smart-windows-update-delayer-toggle"
                    checked={delayer}
                    onChange={toggleDelayer}
                    label={t("settings.smartDelayerTitle")}
                  />
                }
              />
            </>
          )}
          <SettingsRow
            title={
              <>
                <MapPin size={14} /> {t("settings.verifiedDistrict")}
              </>
            }
            description={t("settings.usedForRegional")}
            badge={<span data-testid="settings-district">{district ?? t("settings.noDistrictSelected")}</span>}
            control={
              <button type="button" className="button-ghost" onClick={() => setPickingLocation(true)}>
                {district ? t("settings.changeLocation") : t("settings.setLocation")}
              </button>
            }
          />
        </SettingsSection>
      )}

      {shows("performance") && (
        <SettingsSection
          icon={<Cpu size={17} />}
          title={t("settings.gamingModeTitle")}
          subtitle={t("settings.gamingModeSubtitle")}
        >
          <SettingsRow
            title={t("settings.ecoQos")}
            description={t("settings.ecoQosDesc")}
            badge="RECOMMENDED"
            control={
              <Switch id="gaming-mode-toggle" checked={gaming} onChange={toggleGaming} label={t("settings.ecoQos")} />
            }
          />
          <SettingsRow
            title={t("settings.autoSuspendTray")}
            description={t("settings.autoSuspendTrayDesc")}
            control={
              <Switch
                id="auto-suspend-toggle"
                checked={autoSuspend}
                onChange={toggleAutoSuspend}
                label={t("settings.autoSuspendTray")}
              />
            }
          />
          <SettingsRow
            title={t("settings.lowResourceGpu")}
            description={t("settings.lowResourceGpuDesc")}
            badge={lowResource ? "ACTIVE" : undefined}
            control={
              <Switch
                id="low-resource-toggle"
                checked={lowResource}
                onChange={toggleLowResource}
                label={t("settings.lowResourceGpu")}
              />
            }
          />
          <SettingsRow
            title={t("settings.meteredConn")}
            description={t("settings.meteredConnDesc")}
            badge={metered ? "METERED ACTIVE" : undefined}
            control={
              <Switch
                id="metered-mode-toggle-btn"
                checked={metered}
                disabled={meteredBusy}
                onChange={(v) => (v ? setConfirmMetered(true) : void setMeteredMode(false))}
                label={t("settings.meteredConn")}
              />
            }
          />
        </SettingsSection>
      )}

      {shows("privacy") && (
        <SettingsSection
          icon={<Lock size={17} />}
          title={t("settings.dataPrivacyTitle")}
          subtitle={
            <>
              Read our full{" "}
              <button type="button" className="link-button" onClick={() => openMakerPage("/privacy")}>
                Privacy Policy
              </button>{" "}
              and{" "}
              <button type="button" className="link-button" onClick={() => openMakerPage("/methodology")}>
                Methodology
              </button>{" "}
              to learn how Brolt protects your data.
            </>
          }
        >
          <SettingsRow
            title={t("settings.telemetry")}
            description={t("settings.telemetryDesc")}
            badge={telemetry ? "ACTIVE" : undefined}
            control={
              <Switch
                id="telemetry-toggle"
                checked={telemetry}
                onChange={(v) => void toggleTelemetry(v)}
                label={t("settings.telemetry")}
              />
            }
          />
          <div className="settings-facts">
            <div className="settings-fact" dir="auto">
              <strong>100% Local DB</strong>
              <span>
                Network usage totals and application lists are saved exclusively in local SQLite (<code>usage.db</code>
                ). Zero URLs or browser history are tracked.
              </span>
            </div>
            <div className="settings-fact" dir="auto">
              <strong>Speed Benchmarks</strong>
              <span>
                If opted in, speed scores and regional cloud/DNS latency matrixes are aggregated anonymously for
                community benchmarks.
              </span>
            </div>
            <div className="settings-fact" dir="auto">
              <strong>Stability Checks</strong>
              <span>
                Periodic lightweight ICMP/TCP pings test line jitter. Zero personal user payloads are inspected.
              </span>
            </div>
          </div>
          <div className="settings-box">
            <div className="settings-row-text">
              <div className="settings-box-title">
                <ShieldCheck size={15} /> {t("settings.betaLogsTitle")}{" "}
                <span className="pill pill-beta">BETA LOGS</span>
              </div>
              <div className="settings-row-desc">{t("settings.betaLogsDesc")}</div>
              {lastUpload && (
                <div className="settings-row-desc" dir="auto" data-testid="settings-last-upload">
                  Uploaded: <code>{lastUpload}</code>
                </div>
              )}
              {uploadError && (
                <div className="settings-message settings-message-error" role="alert" dir="auto">
                  {uploadError}
                </div>
              )}
              <div className="settings-row-desc" dir="auto">
                Daemon logs contain zero packet contents or credentials.
              </div>
            </div>
            <button type="button" className="button-ghost" disabled={uploading} onClick={() => void upload()}>
              {uploading ? t("common.loading") : t("settings.uploadLogs")}
            </button>
          </div>
        </SettingsSection>
      )}

      <p id="app-version-display" className="settings-foot">
        {version ? `Brolt Desktop v${version}` : "Brolt Desktop"} · Windows Kernel Network Intelligence
      </p>

      {confirmUninstall && (
        <Modal
          title={t("settings.uninstallModalTitle")}
          onClose={() => setConfirmUninstall(false)}
          testId="uninstall-confirm"
        >
          <p className="settings-modal-subtitle">{t("settings.uninstallModalSubtitle")}</p>
          <p>{t("settings.uninstallModalDesc")}</p>
          <div className="settings-modal-actions">
            <button type="button" className="button-ghost" onClick={() => setConfirmUninstall(false)}>
              {t("common.cancel")}
            </button>
            <button
              id="confirm-launch-uninstaller-btn"
              type="button"
              className="button-danger"
              onClick={() => void uninstall()}
            >
              {t("settings.proceedUninstall")}
            </button>
          </div>
        </Modal>
      )}

      {confirmMetered && (
        <Modal title="Enable Metered Connection Mode" onClose={() => setConfirmMetered(false)} testId="metered-confirm">
          <Panel variant="subtle" cut="sm" className="settings-adapter">
            <bdi>{adapter ?? "Active connection"}</bdi>
          </Panel>
          <p dir="auto">
            <strong>Warning:</strong> This may pause OneDrive sync, Outlook attachment downloads, and Windows Update in
            the background.
          </p>
          <p dir="auto">
            Enabling this writes <code>UserCost=2</code> to the active network adapter's DusmSvc profile in Windows.
            Only background sync and update engines on this active connection will be constrained. You can disable this
            at any time.
          </p>
          <div className="settings-modal-actions">
            <button type="button" className="button-ghost" onClick={() => setConfirmMetered(false)}>
              Cancel
            </button>
            <button type="button" className="button-primary" onClick={() => void setMeteredMode(true)}>
              Enable Metered Mode
            </button>
          </div>
        </Modal>
      )}

      <LocationPicker
        open={pickingLocation}
        onClose={() => setPickingLocation(false)}
        onVerified={(id, verifiedLabel) => {
          setDistrictId(id);
          setLabel(verifiedLabel);
          setPickingLocation(false);
          onSaved();
        }}
        currentDistrict={districtId}
        countryCode={country.code ?? readStored(STORED.countryCode)}
        countryName={country.name}
        isp={detectedIsp}
        city={detectedCity}
        client={services.backendClient as SupabaseClient | undefined}
      />
    </div>
  );
}
