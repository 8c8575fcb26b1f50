// What the checks found: the auto-tune's candidates with their probes, and
// the four services' reachability. The auto-tune's card speaks both
// languages; the rest of the tab is English.
import { Wifi } from "lucide-react";
import type { ShieldAutotuneResult, ShieldProbeResult, ShieldProfileScore } from "../../bridge/records";
import { ForeignName, Panel } from "../../components";
import { isolate } from "../../text/bidi";
import { useLang } from "../../i18n/useLang";
import { SectionHead } from "./ShieldParts";
import { averageLatencyText, bestCandidate, gotThrough, probeChip, serviceRows } from "./shieldModel";

type Tx = (en: string, ar: string) => string;

function ProbeChips({ probes, tx }: { probes: ShieldProbeResult[]; tx: Tx }) {
  return (
    <span className="shield-chips">
      {probes.map((p, i) => (
        <span
          key={`${p.target}-${i}`}
          dir="ltr"
          className={`shield-chip ${p.reachable ? "shield-chip-ok" : "shield-chip-bad"}`}
          title={`${p.service_name}: ${
            p.reachable ? tx(`Working (${p.latency_ms}ms)`, `يعمل (${p.latency_ms}ms)`) : tx("Blocked", "محجوب")
          }`}
        >
          {probeChip(p.service_name)} {p.reachable ? "✓" : "✗"}
        </span>
      ))}
    </span>
  );
}

function candidateScore(c: ShieldProfileScore, tx: Tx): string {
  const latency = averageLatencyText(c.avg_latency_ms);
  return tx(
    `${c.reachable_count}/${c.total_count} Unblocked · ${latency}`,
    `${isolate(`${c.reachable_count}/${c.total_count}`)} غير محجوبة · ${
      c.avg_latency_ms < 900 ? `زمن ${isolate(`${c.avg_latency_ms} ms`)}` : "انتهت المهلة"
    }`,
  );
}

// The search's outcome as it happened: the profile now active and how it
// was chosen, or, when no candidate reached any service, that nothing got
// through and the profile the add-on kept.
function Verdict({ tune, tx }: { tune: ShieldAutotuneResult; tx: Tx }) {
  const best = bestCandidate(tune);
  if (!gotThrough(tune)) {
    const kept = tune.active_status?.active_profile_name;
    return (
      <>
        <span className="shield-kicker">
          {tx("Connection Check Complete · No Profile Got Through", "اكتمل فحص الاتصال · لم ينجح أي ملف")}
        </span>
        <h3>
          {tx("No Profile Got Through", "لم ينجح أي ملف")}{" "}
          <span className="pill pill-off">{tx("● Active Profile Unchanged", "● لم يتغيّر الملف النشط")}</span>
        </h3>
        <p className="shield-tile-note" data-testid="shield-autotune-note">
          {tx(
            "None of the tested profiles reached any service, so Brolt left your active profile as it was.",
            `لم يصل أي من الملفات المختبرة إلى أي خدمة، لذلك ترك ${isolate("Brolt")} ملفك النشط كما كان.`,
          )}
        </p>
        {kept && (
          <p className="shield-kept" data-testid="shield-autotune-kept">
            {tx("Active profile:", "الملف النشط:")} <ForeignName text={kept} />
          </p>
        )}
      </>
    );
  }
  const everyService = !!best && best.reachable_count === best.total_count;
  return (
    <>
      <span className="shield-kicker">
        {tx("Connection Check Complete · Best Profile Selected", "اكتمل فحص الاتصال · تم اختيار أفضل ملف")}
      </span>
      <h3>
        <bdi>{tune.best_profile_name}</bdi>{" "}
        <span className="pill pill-ok">{tx("● Best Profile Active", "● أفضل ملف مفعّل")}</span>
      </h3>
      <p className="shield-tile-note" data-testid="shield-autotune-note">
        {everyService
          ? tx(
              "Results for all tested profiles. Brolt has locked in the profile that connects to all services with the lowest ping.",
              `نتائج كل الملفات المختبرة. ثبّت ${isolate("Brolt")} الملف الذي يصل إلى كل الخدمات بأقل زمن استجابة.`,
            )
          : tx(
              "Results for all tested profiles. No profile reached every service; Brolt has locked in the one that reaches the most, with the lowest ping.",
              `نتائج كل الملفات المختبرة. لم يصل أي ملف إلى كل الخدمات؛ ثبّت ${isolate("Brolt")} الملف الذي يصل إلى أكثرها بأقل زمن استجابة.`,
            )}
      </p>
    </>
  );
}

export function AutotuneResult({
  tune,
  onChoose,
}: {
  tune: ShieldAutotuneResult;
  onChoose: (profileId: string) => void;
}) {
  const { isArabic } = useLang();
  const tx: Tx = (en, ar) => (isArabic ? ar : en);
  const hasBest = gotThrough(tune);
  return (
    <Panel className="shield-tune-result" variant="elevated" cut="md" accent={hasBest ? "emerald" : "amber"}>
      <div data-testid="shield-autotune-result" data-outcome={hasBest ? "best" : "none"}>
        <Verdict tune={tune} tx={tx} />
        <ul className="shield-candidates">
          {tune.candidate_scores.map((c, i) => {
            const best = hasBest && c.profile_id === tune.best_profile_id;
            return (
              <li key={`${c.profile_id}-${i}`} className={best ? "shield-candidate-best" : undefined}>
                <div className="shield-candidate-name">
                  <strong dir="auto">{c.profile_name}</strong>
                  {best && <span className="pill pill-ok">{tx("Best Match", "أفضل تطابق")}</span>}
                </div>
                <span className="shield-candidate-score">{candidateScore(c, tx)}</span>
                <ProbeChips probes={c.probes} tx={tx} />
                {!best && (
                  <button type="button" className="button-ghost" onClick={() => onChoose(c.profile_id)}>
                    {tx("Select", "اختيار")}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      </div>
    </Panel>
  );
}

export function ServiceStatus({ results }: { results: ShieldProbeResult[] | null }) {
  return (
    <Panel className="shield-services" variant="elevated" cut="md">
      <SectionHead icon={Wifi} title="GAME & VOICE SERVICE STATUS" note="Live status for online games & voice chat" />
      <ul className="shield-service-rows" data-testid="shield-services">
        {serviceRows().map((row) => {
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
  );
}
