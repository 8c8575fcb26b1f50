// The DNS side of the benchmark card: the system's current servers, the
// outcome of the last change, and the resolvers with their lookup times.
import { CheckCircle2 } from "lucide-react";
import { useLang } from "../../i18n/useLang";
import { MeasureBadge, MeasureNotice } from "../../measure";
import { TargetCard, TargetFigure } from "./TargetParts";
import type { Resolver, SystemDnsInfo } from "./latencyView";
import { rowOf, type Rows } from "./useTargetBenchmarks";
import type { ApplyMessage } from "./useSystemDns";
import { revealControls } from "../../format";

export interface ResolverGridProps {
  resolvers: Resolver[];
  rows: Rows;
  fastestId: string | null;
  active: Resolver | null;
  dnsInfo: SystemDnsInfo | null;
  applying: string | null;
  applyMessage: ApplyMessage | null;
  apply: (id: string, servers: string[] | null, name: string) => Promise<void>;
}

export function ResolverGrid(props: ResolverGridProps) {
  const { t } = useLang();
  const { dnsInfo, active, applying, applyMessage, apply } = props;
  const automatic = !dnsInfo || dnsInfo.is_dhcp || dnsInfo.current_dns.length === 0;
  return (
    <>
      <div className="latency-dns-current" data-testid="latency-current-dns">
        <span dir="ltr">
          Current DNS ({revealControls(dnsInfo?.adapter_name) || "Active Interface"}):{" "}
          <strong className="num">
            {automatic ? "Automatic (DHCP / Router Default)" : dnsInfo!.current_dns.join(", ")}
          </strong>
        </span>
        {active && (
          <span className="measure-text-emerald" dir="ltr">
            <CheckCircle2 size={14} aria-hidden /> Active: {active.name}
          </span>
        )}
        {!automatic && (
          <button
            type="button"
            className="button-ghost"
            disabled={applying !== null}
            onClick={() => void apply("dhcp", null, "")}
            data-testid="latency-dns-reset"
            dir="auto"
          >
            <bdi>{applying === "dhcp" ? "Resetting..." : "Reset to Automatic (DHCP)"}</bdi>
          </button>
        )}
      </div>
      {applyMessage && (
        <MeasureNotice
          tone={applyMessage.kind === "success" ? "emerald" : "rose"}
          role={applyMessage.kind === "error" ? "alert" : "status"}
          dir="auto"
          testId="latency-apply-message"
        >
          {applyMessage.text}
        </MeasureNotice>
      )}
      <p className="measure-subtitle latency-desc">{t("quota.dnsBenchDesc")}</p>
      <div className="latency-grid latency-grid-dns">
        {props.resolvers.map((resolver) => (
          <ResolverCard
            key={resolver.id}
            resolver={resolver}
            rows={props.rows}
            fastest={props.fastestId === resolver.id}
            active={active?.id === resolver.id}
            applying={applying}
            apply={apply}
          />
        ))}
      </div>
    </>
  );
}

function ResolverCard({
  resolver,
  rows,
  fastest,
  active,
  applying,
  apply,
}: {
  resolver: Resolver;
  rows: Rows;
  fastest: boolean;
  active: boolean;
  applying: string | null;
  apply: ResolverGridProps["apply"];
}) {
  const r = rowOf(rows, resolver.id);
  return (
    <TargetCard row={r} testId={`resolver-${resolver.id}`}>
      <div className="latency-target-head">
        <strong>{resolver.name}</strong>
        {fastest && (
          <MeasureBadge color="emerald" testId="resolver-fastest">
            Fastest
          </MeasureBadge>
        )}
      </div>
      <div className="latency-target-sub num" dir="ltr">
        {resolver.primary}
      </div>
      <div className="latency-features">
        {resolver.features.map((f) => (
          <span key={f} className="latency-feature">
            {f}
          </span>
        ))}
      </div>
      <TargetFigure caption="DoH Latency" row={r} testId="resolver-latency" showTesting />
      {r.jitter !== null && (
        <div className="latency-target-sub num" dir="ltr">
          ±{r.jitter} ms jitter
        </div>
      )}
      {r.dnssec !== null && (
        <div className="latency-target-row">
          <span>DNSSEC</span>
          <span className={r.dnssec ? "measure-text-emerald" : ""} data-testid="resolver-dnssec">
            {r.dnssec ? "Verified ✓" : "Standard"}
          </span>
        </div>
      )}
      {active ? (
        <div className="latency-in-use measure-text-emerald" dir="auto" data-testid="resolver-active">
          Active (In Use)
        </div>
      ) : (
        <button
          type="button"
          className="button-ghost latency-apply"
          disabled={applying !== null}
          onClick={() => void apply(resolver.id, [resolver.primary, resolver.secondary], resolver.name)}
          data-testid="resolver-apply"
        >
          <bdi>{applying === resolver.id ? "Applying..." : "Set as System DNS"}</bdi>
        </button>
      )}
    </TargetCard>
  );
}
