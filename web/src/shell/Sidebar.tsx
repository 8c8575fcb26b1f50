// The tabs in two groups and settings, then the connection plate.
import {
  Activity,
  ChartColumn,
  ChartPie,
  Download,
  Gauge,
  LayoutDashboard,
  Settings,
  ShieldCheck,
  SlidersHorizontal,
  Users,
  type LucideIcon,
} from "lucide-react";
import { useLang } from "../i18n/useLang";
import { useShell } from "./ShellProvider";
import { MONITOR_TABS, TOOL_TABS, type TabId } from "./tabs";

const ICONS: Record<TabId, LucideIcon> = {
  overview: LayoutDashboard,
  usage: ChartColumn,
  speed: Gauge,
  latency: Activity,
  downloads: Download,
  quota: ChartPie,
  household: Users,
  optimizer: SlidersHorizontal,
  shield: ShieldCheck,
  settings: Settings,
};

function TabButton({ id }: { id: TabId }) {
  const shell = useShell();
  const { t } = useLang();
  const Icon = ICONS[id];
  const active = shell.activeTab === id;
  return (
    <button
      type="button"
      className={`nav-item${active ? " nav-item-active" : ""}`}
      aria-current={active ? "page" : undefined}
      data-tab={id}
      onClick={() => shell.setActiveTab(id)}
    >
      <Icon size={17} aria-hidden />
      <span>{id === "shield" ? "DPI Shield" : t(`nav.${id}`)}</span>
    </button>
  );
}

export function Sidebar() {
  const shell = useShell();
  const { t } = useLang();
  const service = shell.data.service;
  const plate = service?.is_running
    ? { state: t("common.active"), note: t("nav.trackingUsage"), tone: "ok" }
    : service?.is_installed
      ? { state: t("common.stopped"), note: t("nav.serviceStopped"), tone: "warn" }
      : { state: t("common.offline"), note: t("nav.serviceNotInstalled"), tone: "off" };
  return (
    <nav className="sidebar">
      <div className="nav-group">
        <div className="nav-group-title">{t("nav.groupMonitor")}</div>
        {MONITOR_TABS.map((id) => (
          <TabButton key={id} id={id} />
        ))}
      </div>
      <div className="nav-group">
        <div className="nav-group-title">{t("nav.groupTools")}</div>
        {TOOL_TABS.map((id) => (
          <TabButton key={id} id={id} />
        ))}
      </div>
      <div className="nav-group nav-group-last">
        <TabButton id="settings" />
      </div>
      <div className={`connection-plate service-${plate.tone}`} data-testid="connection-plate">
        <div className="connection-plate-title">{t("nav.connection")}</div>
        <div className="connection-plate-state">
          <span className="service-dot" aria-hidden />
          {plate.state}
        </div>
        <div className="connection-plate-note">{plate.note}</div>
      </div>
    </nav>
  );
}
