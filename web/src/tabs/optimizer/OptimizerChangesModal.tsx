// The optimizer's technical inspector: what each preset setting is, by the
// mechanism that changes it, before and now.
import { Copy } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { pageSettings } from "../../backend";
import { Modal } from "../../components";
import { activePreset, inspectorSummary, type OptimizerAuditRecord, type RestoreInfo } from "./optimizerLogic";
import type { OptimizerTexts } from "./optimizerTexts";

const COPIED_MS = 2000;

interface Section {
  title: string;
  mechanism: string;
  rows: Array<[string, string]>;
  note: string;
}

function sections(a: OptimizerAuditRecord, restore: RestoreInfo | null, tx: OptimizerTexts): Section[] {
  const ins = tx.ins;
  const cloudflare = pageSettings().latencyTargets.resolvers.cloudflare;
  const before = restore
    ? restore.is_dhcp || !restore.dns_servers?.length
      ? ins.dhcpRouterIsp
      : restore.dns_servers.join(", ")
    : ins.ispDefault;
  const now = a.is_dhcp_dns
    ? tx.automaticDhcp
    : a.current_dns?.length
      ? a.current_dns.join(", ")
      : `${cloudflare?.primary ?? ""}, ${cloudflare?.secondary ?? ""}`;
  const eee = a.eee_enabled === false ? ins.eeeOff : a.eee_enabled === true ? ins.eeeOn : ins.eeeUnknown;
  return [
    {
      title: ins.dnsTitle,
      mechanism: "Set-DnsClientServerAddress",
      rows: [
        [tx.baseline, before],
        [tx.currentValue, now],
      ],
      note: ins.dnsNote,
    },
    {
      title: ins.doTitle,
      mechanism: ins.registryDword,
      rows: [
        [ins.key, "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization"],
        ["DODownloadMode:", a.delivery_optimization_p2p === false ? ins.doP2pOff : ins.doP2pOn],
      ],
      note: ins.doNote,
    },
    {
      title: ins.eeeTitle,
      mechanism: ins.adapterHardware,
      rows: [
        [ins.microSleep, eee],
        [ins.latencyImpact, a.eee_enabled === false ? ins.zeroJitter : ins.normalOperation],
      ],
      note: ins.eeeNote,
    },
    {
      title: ins.tcpTitle,
      mechanism: "netsh int tcp",
      rows: [[ins.level, a.tcp_autotuning_level || "normal"]],
      note: ins.tcpNote,
    },
    {
      title: ins.ccTitle,
      mechanism: "netsh int tcp supplemental",
      rows: [
        [ins.currentProvider, a.congestion_provider || ins.defaultWord],
        [ins.optimalTarget, ins.cubicTarget],
      ],
      note: ins.ccNote,
    },
    {
      title: ins.mtuTitle,
      mechanism: "netsh int ipv4 subinterface",
      rows: [
        [ins.currentMtu, String(a.current_mtu ?? 1500)],
        [ins.optimalMtu, `${a.optimal_mtu ?? 1492} ${a.is_mtu_optimal ? ins.aligned : ins.preventsSplits}`],
      ],
      note: ins.mtuNote,
    },
    {
      title: ins.rssTitle,
      mechanism: ins.hardwareOffload,
      rows: [
        [ins.rssLabel, a.rss_enabled === false ? tx.disabled : ins.rssOn],
        [ins.ecnLabel, a.ecn_enabled ? ins.ecnOn : tx.disabled],
      ],
      note: ins.rssNote,
    },
    {
      title: ins.cacheTitle,
      mechanism: "ipconfig /flushdns",
      rows: [],
      note: ins.cacheNote,
    },
  ];
}

export function OptimizerChangesModal({
  audit,
  restore,
  tx,
  onClose,
  onRevert,
  reverting,
}: {
  audit: OptimizerAuditRecord | null;
  restore: RestoreInfo | null;
  tx: OptimizerTexts;
  onClose: () => void;
  onRevert: () => Promise<void>;
  reverting: boolean;
}) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const a = audit ?? {};
  const snapshotPath = pageSettings().optimizerSnapshotPath;
  const hasSnapshot = !!(a.has_restore_snapshot || restore);
  const preset = activePreset(audit, restore);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(inspectorSummary(audit, restore, snapshotPath));
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (e) {
      console.warn("[OptimizerTab] Copy failed:", e);
    }
  };

  return (
    <Modal title={tx.inspectorTitle} onClose={onClose} testId="optimizer-inspector">
      <div className="opt-inspector">
        <div className="opt-inspector-head">
          {preset && <span className="opt-pill">{preset.toUpperCase()}</span>}
          <p className="opt-muted">{tx.inspectorSubtitle}</p>
          <p>
            {tx.activeAdapterLabel} <strong>{a.adapter_name || tx.activeNetworkAdapter}</strong> ·{" "}
            <span className={hasSnapshot ? "opt-good" : "opt-muted"}>
              {hasSnapshot ? tx.snapshotSaved : tx.defaultState}
            </span>
          </p>
          <button type="button" className="opt-button" title={tx.copyTip} onClick={() => void copy()}>
            <Copy size={13} aria-hidden /> {copied ? tx.copied : tx.copy}
          </button>
        </div>
        <div className="opt-sections">
          {sections(a, restore, tx).map((s) => (
            <section key={s.title} className="opt-section">
              <header>
                <strong>{s.title}</strong>
                <code dir="auto">{s.mechanism}</code>
              </header>
              {s.rows.map(([k, v]) => (
                <div key={k} className="opt-section-row">
                  <span className="opt-muted" dir="auto">
                    {k}
                  </span>
                  <span dir="auto">{v}</span>
                </div>
              ))}
              <p className="opt-small">{s.note}</p>
            </section>
          ))}
        </div>
        <p className="opt-small">
          {tx.backupPath} <code dir="ltr">{snapshotPath}</code>
        </p>
        <div className="opt-actions">
          {hasSnapshot && (
            <button type="button" className="opt-button" disabled={reverting} onClick={() => void onRevert()}>
              {tx.revertBaseline}
            </button>
          )}
          <button type="button" className="button-primary" onClick={onClose}>
            {tx.close}
          </button>
        </div>
      </div>
    </Modal>
  );
}
