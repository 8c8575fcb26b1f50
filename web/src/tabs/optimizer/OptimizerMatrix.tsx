// The audited parameters, one card each, and the folded technical details.
import { Gauge } from "lucide-react";
import { useState } from "react";
import { pageSettings } from "../../backend";
import { Panel } from "../../components";
import {
  auditParams,
  congestionText,
  linkSpeedText,
  meteredLabel,
  mtuText,
  type OptimizerAuditRecord,
} from "./optimizerLogic";
import { dnsDescription, type OptimizerTexts } from "./optimizerTexts";

export function ParameterMatrix({
  tx,
  audit,
  isArabic,
}: {
  tx: OptimizerTexts;
  audit: OptimizerAuditRecord | null;
  isArabic: boolean;
}) {
  const resolvers = pageSettings().latencyTargets.resolvers;
  return (
    <>
      <div className="opt-matrix-head">
        <Gauge size={16} aria-hidden />
        <h3>{tx.matrixTitle}</h3>
        <span className="opt-pill">{tx.matrixCount}</span>
      </div>
      <div className="opt-matrix">
        {auditParams(audit, tx).map((p) => (
          <Panel key={p.id} className={`opt-card ${p.optimal ? "opt-card-good" : "opt-card-bad"}`} cut="sm">
            <div className="opt-card-head">
              <strong>{tx.params[p.id].title}</strong>
              <span className={p.optimal ? "opt-good" : "opt-warn"} data-testid={`param-${p.id}`}>
                {p.optimal ? tx.optimal : tx.suboptimal}
              </span>
            </div>
            <dl>
              <dt>{tx.currentSetting}</dt>
              <dd dir="auto">{p.current}</dd>
              <dt>{tx.target}</dt>
              <dd dir="auto">{p.target}</dd>
            </dl>
            <p className="opt-small">
              {p.id === "dns"
                ? dnsDescription(isArabic, resolvers.cloudflare?.primary ?? "", resolvers.google?.primary ?? "")
                : tx.params[p.id].description}
            </p>
          </Panel>
        ))}
      </div>
    </>
  );
}

export function AdvancedDetails({
  tx,
  audit,
  unlimited,
  onInspect,
}: {
  tx: OptimizerTexts;
  audit: OptimizerAuditRecord | null;
  unlimited: boolean;
  onInspect: () => void;
}) {
  const [open, setOpen] = useState(false);
  const speed = linkSpeedText(audit?.link_speed_mbps);
  return (
    <Panel className="opt-advanced stack" variant="subtle">
      <button type="button" className="opt-fold" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span>{tx.advanced}</span>
        <span className="muted-text">{audit?.adapter_name || tx.active}</span>
        <span className="opt-link">{open ? tx.hide : tx.inspect}</span>
      </button>
      {open && (
        <>
          <dl className="opt-details">
            <dt>{tx.adapterLink}</dt>
            <dd>
              {audit?.adapter_name || tx.activeAdapter} ·{" "}
              <span className={audit?.is_link_bottlenecked ? "opt-warn" : ""}>{speed ?? "—"}</span>
              {audit?.is_link_bottlenecked && (
                <span className="opt-warn" title={tx.bottleneckTip}>
                  {" "}
                  {tx.bottleneck}
                </span>
              )}
            </dd>
            <dt>{tx.activeDns}</dt>
            <dd>
              {audit?.dns_provider || tx.automaticDhcp} ·{" "}
              <span dir="ltr">{audit?.current_dns?.length ? audit.current_dns.join(", ") : tx.viaRouter}</span>
            </dd>
            <dt>{tx.meteredConnection}</dt>
            <dd>{meteredLabel(unlimited, audit?.metered_connection, tx)}</dd>
            <dt>{tx.deliveryOptimization}</dt>
            <dd>{audit?.delivery_optimization_p2p === false ? tx.doBlocked : tx.doActive}</dd>
            <dt>{tx.congestionProvider}</dt>
            <dd dir="ltr">{congestionText(audit)}</dd>
            <dt>{tx.mtuSize}</dt>
            <dd dir="ltr">{mtuText(audit)}</dd>
          </dl>
          <button type="button" className="opt-button plain-button" onClick={onInspect}>
            {tx.inspectExact}
          </button>
        </>
      )}
    </Panel>
  );
}
