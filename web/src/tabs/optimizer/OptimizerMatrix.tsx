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
import { revealControls } from "../../format";

export function ParameterMatrix({
  texts,
  audit,
  isArabic,
}: {
  texts: OptimizerTexts;
  audit: OptimizerAuditRecord | null;
  isArabic: boolean;
}) {
  const resolvers = pageSettings().latencyTargets.resolvers;
  return (
    <>
      <div className="opt-matrix-head">
        <Gauge size={16} aria-hidden />
        <h3>{texts.matrixTitle}</h3>
        <span className="opt-pill">{texts.matrixCount}</span>
      </div>
      <div className="opt-matrix">
        {auditParams(audit, texts).map((p) => (
          <Panel key={p.id} className={`opt-card ${p.optimal ? "opt-card-good" : "opt-card-bad"}`} cut="sm">
            <div className="opt-card-head">
              <strong>{texts.params[p.id].title}</strong>
              <span className={p.optimal ? "opt-good" : "opt-warn"} data-testid={`param-${p.id}`}>
                {p.optimal ? texts.optimal : texts.suboptimal}
              </span>
            </div>
            <dl>
              <dt>{texts.currentSetting}</dt>
              <dd dir="auto">{p.current}</dd>
              <dt>{texts.target}</dt>
              <dd dir="auto">{p.target}</dd>
            </dl>
            <p className="opt-small">
              {p.id === "dns"
                ? dnsDescription(isArabic, resolvers.cloudflare?.primary ?? "", resolvers.google?.primary ?? "")
                : texts.params[p.id].description}
            </p>
          </Panel>
        ))}
      </div>
    </>
  );
}

export function AdvancedDetails({
  texts,
  audit,
  unlimited,
  onInspect,
}: {
  texts: OptimizerTexts;
  audit: OptimizerAuditRecord | null;
  unlimited: boolean;
  onInspect: () => void;
}) {
  const [open, setOpen] = useState(false);
  const speed = linkSpeedText(audit?.link_speed_mbps);
  return (
    <Panel className="opt-advanced stack" variant="subtle">
      <button type="button" className="opt-fold" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span>{texts.advanced}</span>
        <span className="muted-text">{revealControls(audit?.adapter_name) || texts.active}</span>
        <span className="opt-link">{open ? texts.hide : texts.inspect}</span>
      </button>
      {open && (
        <>
          <dl className="opt-details">
            <dt>{texts.adapterLink}</dt>
            <dd>
              {revealControls(audit?.adapter_name) || texts.activeAdapter} ·{" "}
              <span className={audit?.is_link_bottlenecked ? "opt-warn" : ""}>{speed ?? "—"}</span>
              {audit?.is_link_bottlenecked && (
                <span className="opt-warn" title={texts.bottleneckTip}>
                  {" "}
                  {texts.bottleneck}
                </span>
              )}
            </dd>
            <dt>{texts.activeDns}</dt>
            <dd>
              {audit?.dns_provider || texts.automaticDhcp} ·{" "}
              <span dir="ltr">{audit?.current_dns?.length ? audit.current_dns.join(", ") : texts.viaRouter}</span>
            </dd>
            <dt>{texts.meteredConnection}</dt>
            <dd>{meteredLabel(unlimited, audit?.metered_connection, texts)}</dd>
            <dt>{texts.deliveryOptimization}</dt>
            <dd>{audit?.delivery_optimization_p2p === false ? texts.doBlocked : texts.doActive}</dd>
            <dt>{texts.congestionProvider}</dt>
            <dd dir="ltr">{congestionText(audit)}</dd>
            <dt>{texts.mtuSize}</dt>
            <dd dir="ltr">{mtuText(audit)}</dd>
          </dl>
          <button type="button" className="opt-button plain-button" onClick={onInspect}>
            {texts.inspectExact}
          </button>
        </>
      )}
    </Panel>
  );
}
