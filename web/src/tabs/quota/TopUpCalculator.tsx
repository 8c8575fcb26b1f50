// The top-up calculator: the provider's add-on packages against the month's
// deficit and pace, and a custom package worked out with VAT. Its own words
// are English; inside Arabic each is kept apart from the flow.
import { ChevronDown } from "lucide-react";
import { useState } from "react";
import { Field, ForeignName, NumberInput, Panel, Tile } from "../../components";
import type { Foreign } from "../../format";
import { useLang } from "../../i18n/useLang";
import { TOP_UP_PACKAGES, customPackage, topUpCard, type QuotaFigures } from "../../quota/quotaLogic";

export function TopUpCalculator({
  f,
  unlimited,
  portalIsp,
  onRecharge,
}: {
  f: QuotaFigures;
  unlimited: boolean;
  portalIsp: Foreign;
  // Shown where the provider has a self-care portal.
  onRecharge: (() => void) | null;
}) {
  const { t } = useLang();
  const [open, setOpen] = useState(false);
  const [customSize, setCustomSize] = useState("");
  const [customPrice, setCustomPrice] = useState("");
  // Without a quota, or with unknown figures, no package is marked.
  const { verdict, deficitGb, best, hint } = topUpCard(f, unlimited);
  const custom = customPackage(customSize, customPrice, f.dailyPace);

  return (
    <Panel className="quota-calc stack">
      <button type="button" className="quota-fold" aria-expanded={open} onClick={() => setOpen(!open)}>
        <h3>{t("quota.topUpCalcTitle")}</h3>
        {deficitGb > 0 && (
          <span className="quota-badge quota-badge-rose" data-testid="quota-deficit" dir="ltr">
            Deficit ~{deficitGb.toFixed(0)} GB
          </span>
        )}
        <ChevronDown size={16} className={open ? "quota-chevron-open" : ""} aria-hidden />
      </button>
      {hint && (
        <p className="muted-text" data-testid="quota-topup-hint" data-verdict={verdict}>
          {t(hint)}
        </p>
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
                <strong className="quota-package-size">
                  <bdi>{p.gb} GB</bdi>
                </strong>
                <span>
                  <bdi>{p.price} EGP</bdi>
                </span>
                <span className="quota-small">
                  <bdi>{p.priceVat} EGP incl. VAT</bdi>
                </span>
                <span className="quota-small">
                  {t("quota.effectiveRate")} <bdi>{(p.priceVat / p.gb).toFixed(2)} EGP/GB</bdi>
                </span>
                <span className="quota-small">
                  <bdi>Coverage:</bdi>{" "}
                  {f.dailyPace > 0 ? t("quota.coversDays", { days: (p.gb / f.dailyPace).toFixed(1) }) : "—"}
                </span>
              </div>
            ))}
          </div>
          <div className="quota-custom">
            <div className="quota-card-head">
              <h4>
                <bdi>Custom / Other Add-on Package Calculator</bdi>
              </h4>
              <span className="quota-badge quota-badge-cyan">
                <bdi>14% VAT Auto-Calculated</bdi>
              </span>
            </div>
            <div className="quota-custom-fields">
              <Field className="quota-field" label={<bdi>Package Size (GB)</bdi>}>
                <NumberInput placeholder="e.g. 75" value={customSize} onChange={(e) => setCustomSize(e.target.value)} />
              </Field>
              <Field className="quota-field" label={<bdi>Price (EGP excl. VAT)</bdi>}>
                <NumberInput
                  placeholder="e.g. 120"
                  value={customPrice}
                  onChange={(e) => setCustomPrice(e.target.value)}
                />
              </Field>
            </div>
            <div className="figure-tiles">
              <Tile className="quota-tile figure-tile" label={<bdi>Total (incl. VAT)</bdi>} valueTestId="custom-total">
                <bdi>{custom.total}</bdi>
              </Tile>
              <Tile className="quota-tile figure-tile" label={<bdi>Rate</bdi>}>
                <bdi>{custom.rate}</bdi>
              </Tile>
              <Tile className="quota-tile figure-tile" label={<bdi>Coverage</bdi>}>
                <bdi>{custom.coverage}</bdi>
              </Tile>
            </div>
          </div>
          <div className="quota-calc-foot spread-row">
            <p className="quota-small">
              <bdi>Add-on quota is activated immediately and remains valid until your renewal date.</bdi>
            </p>
            {onRecharge && (
              <button type="button" className="quota-button plain-button" onClick={onRecharge}>
                <bdi>
                  Recharge on <ForeignName text={portalIsp} />
                </bdi>
              </button>
            )}
          </div>
        </>
      )}
    </Panel>
  );
}
