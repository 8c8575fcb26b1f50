// Every program that used the network in the chosen timeframe, with a
// search and quick filters.
import { RefreshCw, Search } from "lucide-react";
import type { ProcessUsage } from "../../bridge/records";
import { FigureTable, IconButton, Panel } from "../../components";
import { formatBytes, rawText, revealControls } from "../../format";
import { useLang } from "../../i18n/useLang";
import { pct1, type QuickFilter, type Timeframe } from "./usageModel";

const QUICK_FILTERS: ReadonlyArray<{ id: QuickFilter; key: string }> = [
  { id: "all", key: "nav.all" },
  { id: "active", key: "nav.activeApps" },
  { id: "high", key: "nav.highUsage" },
];

export interface AppsCardProps {
  current: Timeframe;
  rows: ProcessUsage[];
  search: string;
  setSearch: (text: string) => void;
  filter: string;
  setFilter: (filter: string) => void;
  busy: boolean;
  loading: boolean;
  // The usage cannot be read: no list, and no claim that none was recorded.
  unread?: boolean;
  refresh: () => void;
}

export function AppsCard({
  current,
  rows,
  search,
  setSearch,
  filter,
  setFilter,
  busy,
  loading,
  unread = false,
  refresh,
}: AppsCardProps) {
  const { t } = useLang();
  const summary = t(current.summary);
  return (
    <Panel className="us-apps">
      <div className="us-apps-head head-row head-row-wrap">
        <div>
          <h2>
            {t("usage.appDataUsage")} · {summary}
          </h2>
          <div className="us-muted">{t("usage.appDataUsageSubtitle")}</div>
        </div>
        <div className="us-apps-tools">
          <label className="us-search">
            <Search size={14} aria-hidden />
            <input
              type="search"
              value={search}
              placeholder={t("usage.filterApps")}
              aria-label={t("usage.filterApps")}
              onChange={(e) => setSearch(e.target.value)}
            />
          </label>
          <IconButton label={t("common.refresh")} disabled={busy} onClick={refresh}>
            <RefreshCw size={15} className={busy ? "spin" : undefined} />
          </IconButton>
        </div>
      </div>
      <div className="us-filters">
        <span className="us-muted">{t("nav.quickFilters")}:</span>
        {QUICK_FILTERS.map((f) => (
          <button
            key={f.id}
            type="button"
            className={`us-chip${filter === f.id ? " us-chip-on" : ""}`}
            aria-pressed={filter === f.id}
            onClick={() => setFilter(f.id)}
          >
            {t(f.key)}
          </button>
        ))}
        {loading && <span className="us-muted us-loading">Updating {summary}...</span>}
      </div>
      <FigureTable
        className="us-table"
        testId="us-table"
        columns={[
          t("usage.colApplication"),
          t("usage.colDownloaded"),
          t("usage.colUploaded"),
          t("usage.colTotalData"),
          t(current.shareColumn),
        ]}
        empty={
          rows.length === 0 && unread ? (
            <div data-testid="us-unread">{t("usage.readErrorTitle")}</div>
          ) : rows.length === 0 ? (
            <>
              <div>{t("usage.noAppsMatch")}</div>
              <div className="us-muted">Active traffic is recorded continuously by Brolt</div>
            </>
          ) : undefined
        }
      >
        {rows.map((r, i) => (
          <AppRow key={`${rawText(r.process_name)}-${i}`} row={r} rank={i + 1} />
        ))}
      </FigureTable>
    </Panel>
  );
}

function AppRow({ row, rank }: { row: ProcessUsage; rank: number }) {
  const share = typeof row.percentage_of_today === "number" ? row.percentage_of_today : 0;
  const name = revealControls(row.process_name);
  return (
    <tr>
      <td className="us-app" title={name}>
        <span className="us-rank">#{rank}</span>
        <bdi>{name}</bdi>
      </td>
      <td>
        <bdi>{formatBytes(row.bytes_received)}</bdi>
      </td>
      <td>
        <bdi>{formatBytes(row.bytes_sent)}</bdi>
      </td>
      <td className="us-strong">
        <bdi>{formatBytes(row.total_bytes)}</bdi>
      </td>
      <td>
        <div className="us-share">
          <div className="us-share-bar">
            <div style={{ width: `${Math.min(share, 100)}%` }} />
          </div>
          <bdi>{pct1(share)}%</bdi>
        </div>
      </td>
    </tr>
  );
}
