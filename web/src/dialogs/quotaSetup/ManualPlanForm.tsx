// The manual plan: unmetered, or a quota with its reset day and the use so far.
import { Field, NumberInput } from "../../components";
import { isolate } from "../../text/bidi";
import { useLang } from "../../i18n/useLang";
import { QUOTA_TIERS } from "../../quota/quotaLogic";
import type { QuotaSetup } from "./useQuotaSetup";

export function ManualPlanForm({ setup, onCancel }: { setup: QuotaSetup; onCancel: () => void }) {
  const { t, isArabic } = useLang();
  // An English placeholder keeps its brackets in place inside an Arabic form.
  const englishIn = (text: string) => (isArabic ? isolate(text) : text);
  const { unmetered, quotaText, setQuotaText, error, busy } = setup;

  return (
    <form className="quota-setup-form stack" onSubmit={(e) => void setup.save(e)} data-testid="manual-plan">
      <label className="quota-check">
        <input type="checkbox" checked={unmetered} onChange={(e) => setup.chooseUnmetered(e.target.checked)} />
        <span>
          <strong>{t("quotaSetup.unmeteredOption")}</strong>
          <span className="quota-small">{t("quotaSetup.unmeteredOptionDesc")}</span>
        </span>
      </label>
      {!unmetered && (
        <>
          <Field className="quota-field" label={t("quotaSetup.quotaLimitRequired")}>
            <span className="quota-input-unit inline-row">
              <NumberInput
                name="quotaGb"
                required
                min={1}
                step={1}
                placeholder={t("quotaSetup.allowancePlaceholder")}
                value={quotaText}
                onChange={(e) => setQuotaText(e.target.value)}
              />
              <span>GB</span>
            </span>
          </Field>
          <div className="quota-tiers inline-row inline-row-wrap">
            <span className="quota-small">{t("quotaSetup.commonTiers")}</span>
            {QUOTA_TIERS.map((gb) => (
              <button
                key={gb}
                type="button"
                className={`quota-tier${quotaText === String(gb) ? " quota-tier-on" : ""}`}
                onClick={() => setQuotaText(String(gb))}
              >
                {gb}
              </button>
            ))}
          </div>
          <Field className="quota-field" label={t("quotaSetup.resetDayRequired")} hint={t("quotaSetup.resetDayHelp")}>
            <NumberInput
              name="resetDay"
              required
              min={1}
              max={31}
              step={1}
              placeholder={englishIn("Day of month (e.g. 1, 15)")}
              value={setup.resetDayText}
              onChange={(e) => setup.setResetDayText(e.target.value)}
            />
          </Field>
          <Field
            className="quota-field"
            label={
              <>
                {t("quotaSetup.currentUsedLabel")} <em className="quota-small">({t("quotaSetup.optional")})</em>
              </>
            }
            hint={t("quotaSetup.currentUsedHelp")}
          >
            <NumberInput
              name="startingUsedGb"
              min={0}
              step={0.1}
              placeholder={englishIn("0 (leave blank to start at 0 GB)")}
              value={setup.usedText}
              onChange={(e) => setup.setUsedText(e.target.value)}
            />
          </Field>
        </>
      )}
      {error && (
        <p className="quota-error" role="alert" dir="auto">
          {error}
        </p>
      )}
      <div className="quota-actions button-row">
        <button type="button" className="quota-button plain-button" onClick={onCancel}>
          {t("common.cancel")}
        </button>
        <button type="submit" className="button-primary" disabled={busy} data-testid="save-plan">
          {busy ? t("quotaSetup.savingPlan") : t("quotaSetup.saveQuotaPlan")}
        </button>
      </div>
    </form>
  );
}
