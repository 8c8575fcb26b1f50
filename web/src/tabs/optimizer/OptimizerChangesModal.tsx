// The optimizer's technical inspector: what each preset setting is, by the
// mechanism that changes it, before and now.
import { Copy } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { pageSettings } from "../../backend";
import { Modal } from "../../shell/Modal";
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
  const cloudflare = pageSettings().latencyTargets.resolvers.cloudflare;
  const before = restore
    ? restore.is_dhcp || !restore.dns_servers?.length
      ? "DHCP (Router / ISP)"
      : restore.dns_servers.join(", ")
    : "ISP Default (DHCP)";
  const now = a.is_dhcp_dns
    ? "Automatic (DHCP)"
    : a.current_dns?.length
      ? a.current_dns.join(", ")
      : `${cloudflare?.primary ?? ""}, ${cloudflare?.secondary ?? ""}`;
  const eee =
    a.eee_enabled === false
      ? "Disabled (Micro-sleep blocked)"
      : a.eee_enabled === true
        ? "Enabled (Default)"
        : "N/A (Wi-Fi or Unsupported)";
  return [
    {
      title: "DNS Server Addresses",
      mechanism: "Set-DnsClientServerAddress",
      rows: [
        [tx.baseline, before],
        [tx.currentValue, now],
      ],
      note: "Lookups go to the resolvers above; reverting restores the previous list or DHCP.",
    },
    {
      title: "Delivery Optimization (P2P Seeding)",
      mechanism: "Registry DWORD",
      rows: [
        ["Key:", "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization"],
        [
          "DODownloadMode:",
          a.delivery_optimization_p2p === false ? "1 (LAN Only / Internet Blocked)" : "3 (Internet P2P Enabled)",
        ],
      ],
      note: "Stops update data being uploaded to other computers on the internet.",
    },
    {
      title: "Energy-Efficient Ethernet (EEE)",
      mechanism: "Adapter Hardware",
      rows: [
        ["Micro-Sleep State:", eee],
        ["Latency Impact:", a.eee_enabled === false ? "Zero Wakeup Jitter (Locked)" : "Normal Operation"],
      ],
      note: "A sleeping adapter adds a wake-up delay to the first packet after a pause.",
    },
    {
      title: "TCP Window Auto-Tuning",
      mechanism: "netsh int tcp",
      rows: [["Level:", a.tcp_autotuning_level || "normal"]],
      note: "Lets the receive window grow with the link's speed and delay.",
    },
    {
      title: "TCP Congestion Provider (CUBIC)",
      mechanism: "netsh int tcp supplemental",
      rows: [
        ["Current Provider:", a.congestion_provider || "default"],
        ["Optimal Target:", "CUBIC (Loss-Resistant)"],
      ],
      note: "Keeps throughput up on links that lose the odd packet.",
    },
    {
      title: "Packet MTU & PPPoE Alignment",
      mechanism: "netsh int ipv4 subinterface",
      rows: [
        ["Current MTU:", String(a.current_mtu ?? 1500)],
        ["Optimal Wire MTU:", `${a.optimal_mtu ?? 1492} ${a.is_mtu_optimal ? "(Aligned)" : "(Prevents PPPoE Splits)"}`],
      ],
      note: "Packets that fit the line's frame are never split in two.",
    },
    {
      title: "Multi-Core RSS & ECN Signalling",
      mechanism: "Hardware Offload",
      rows: [
        ["Receive-Side Scaling (RSS):", a.rss_enabled === false ? "Disabled" : "Enabled (All CPU Cores)"],
        ["ECN Capability:", a.ecn_enabled ? "Enabled (Router Early Notice)" : "Disabled"],
      ],
      note: "Spreads receive work over the processor's cores; routers may flag congestion early.",
    },
    {
      title: "Windows DNS Cache",
      mechanism: "ipconfig /flushdns",
      rows: [],
      note: "The resolver cache is emptied so the new servers answer at once.",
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
        <div className="opt-sections" dir="ltr">
          {sections(a, restore, tx).map((s) => (
            <section key={s.title} className="opt-section">
              <header>
                <strong>{s.title}</strong>
                <code>{s.mechanism}</code>
              </header>
              {s.rows.map(([k, v]) => (
                <div key={k} className="opt-section-row">
                  <span className="opt-muted">{k}</span>
                  <span>{v}</span>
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
