// The top-up calculator: the provider's add-on packages against the month's
// deficit and pace, and a custom package worked out with VAT.
import { ChevronDown } from "lucide-react";
import { useState } from "react";
import { Field, ForeignName, NumberInput, Panel, Tile } from "../../components";
import type { Foreign } from "../../format";
import { useLang } from "../../i18n/useLang";
import { TOP_UP_PACKAGES, bestMatchPackage, customPackage, type QuotaFigures } from "../../quota/quotaLogic";

export function TopUpCalculator({
  f,
  portalIsp,
  onRecharge,
}: {
  f: QuotaFigures;
  portalIsp: Foreign;
  // Shown where the provider has a self-care portal.
  onRecharge: (() => void) | null;
}) {
  const { t } = useLang();
  const [open, setOpen] = useState(false);
  const [customSize, setCustomSize] = useState("");
  const [customPrice, setCustomPrice] = useState("");
  // Unknown figures mark no package and give no verdict.
  const best = f.known ? bestMatchPackage(f.deficitGb) : null;
  const custom = customPackage(customSize, customPrice, f.dailyPace);

  return (
    <Panel className="quota-calc stack">
      <button type="button" className="quota-fold" aria-expanded={open} onClick={() => setOpen(!open)}>
        <h3>{t("quota.topUpCalcTitle")}</h3>
        {f.deficitGb > 0 && (
          <span className="quota-badge quota-badge-rose" data-testid="quota-deficit">
            Deficit ~{f.deficitGb.toFixed(0)} GB
          </span>
        )}
        <ChevronDown size={16} className={open ? "quota-chevron-open" : ""} aria-hidden />
      </button>
      {f.known && (
        <p className="muted-text">{f.deficitGb > 0 ? t("quota.topUpDeficitHint") : t("quota.topUpNormalHint")}</p>
      )}
      {open && (
        <>
          <div className="quota-packages">
            {TOP_UP_PACKAGES.map((p) => (
              <div
                key={p.gb}
                className={`quota-package${best === p.gb ? " quota-package-best" : ""}`}
                data-testid={`package-${p.gb}`}
              >
                {best === p.gb && <span className="quota-badge quota-badge-emerald">{t("quota.bestMatch")}</span>}
                <strong className="quota-package-size">{p.gb} GB</strong>
                <span>{p.price} EGP</span>
                <span className="quota-small">{p.priceVat} EGP incl. VAT</span>
                <span className="quota-small">
                  {t("quota.effectiveRate")} {(p.priceVat / p.gb).toFixed(2)} EGP/GB
                </span>
                <span className="quota-small">
                  Coverage: {f.dailyPace > 0 ? t("quota.coversDays", { days: (p.gb / f.dailyPace).toFixed(1) }) : "—"}
                </span>
              </div>
            ))}
          </div>
          <div className="quota-custom">
            <div className="quota-card-head">
              <h4>Custom / Other Add-on Package Calculator</h4>
              <span className="quota-badge quota-badge-cyan">14% VAT Auto-Calculated</span>
            </div>
            <div className="quota-custom-fields">
              <Field className="quota-field" label="Package Size (GB)">
                <NumberInput placeholder="e.g. 75" value={customSize} onChange={(e) => setCustomSize(e.target.value)} />
              </Field>
              <Field className="quota-field" label="Price (EGP excl. VAT)">
                <NumberInput
                  placeholder="e.g. 120"
                  value={customPrice}
                  onChange={(e) => setCustomPrice(e.target.value)}
                />
              </Field>
            </div>
            <div className="figure-tiles">
              <Tile className="quota-tile figure-tile" label="Total (incl. VAT)" valueTestId="custom-total">
                {custom.total}
              </Tile>
              <Tile className="quota-tile figure-tile" label="Rate">
                {custom.rate}
              </Tile>
              <Tile className="quota-tile figure-tile" label="Coverage">
                {custom.coverage}
              </Tile>
            </div>
          </div>
          <div className="quota-calc-foot spread-row">
            <p className="quota-small">
              Add-on quota is activated immediately and remains valid until your renewal date.
            </p>
            {onRecharge && (
              <button type="button" className="quota-button plain-button" onClick={onRecharge}>
                Recharge on <ForeignName text={portalIsp} />
              </button>
            )}
          </div>
        </>
      )}
    </Panel>
  );
}
