// The create and join dialogs.
import { ShieldCheck } from "lucide-react";
import { inPageLanguage } from "../../backend/unreachable";
import { Field, Modal } from "../../components";
import { useHouseholdText } from "./text";
import type { HouseholdState } from "./useHousehold";

export function HouseholdForms({ state }: { state: HouseholdState }) {
  return (
    <>
      {state.create.open && <CreateDialog create={state.create} busy={state.busy} />}
      {state.join.open && <JoinDialog join={state.join} busy={state.busy} />}
    </>
  );
}

function CreateDialog({ create, busy }: { create: HouseholdState["create"]; busy: boolean }) {
  const { tx } = useHouseholdText();
  return (
    <Modal
      title={tx("Create Household Network", "إنشاء شبكة منزلية")}
      onClose={() => create.setOpen(false)}
      testId="hh-create"
    >
      <form onSubmit={create.submit} className="hh-form">
        {/* The dialog opens on the field it asks for. */}
        <input
          data-autofocus
          required
          value={create.name}
          onChange={(e) => create.setName(e.target.value)}
          placeholder={tx("e.g. Home WiFi or Villa Cairo", "مثال: واي فاي المنزل أو فيلا القاهرة")}
          aria-label={tx("Household name", "اسم المنزل")}
        />
        <p className="hh-note">
          {tx(
            "Your current machine and public network IP will be registered as the household owner.",
            "سيُسجَّل هذا الجهاز وعنوان IP العام لشبكتك كمالك للمنزل.",
          )}
        </p>
        <div className="hh-actions button-row">
          <button type="button" className="button-ghost" onClick={() => create.setOpen(false)}>
            {tx("Cancel", "إلغاء")}
          </button>
          <button type="submit" className="button-primary" disabled={busy}>
            {busy ? tx("Creating...", "جارٍ الإنشاء...") : tx("Create Household", "إنشاء المنزل")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function JoinDialog({ join, busy }: { join: HouseholdState["join"]; busy: boolean }) {
  const { tx, isArabic } = useHouseholdText();
  return (
    <Modal
      title={tx("Join Household Network", "الانضمام إلى شبكة منزلية")}
      onClose={() => join.setOpen(false)}
      testId="hh-join"
    >
      <form onSubmit={join.submit} className="hh-form">
        <Field label={tx("Invite Code", "رمز الدعوة")}>
          <input
            data-autofocus
            required
            value={join.code}
            onChange={(e) => join.setCode(e.target.value.toUpperCase())}
            placeholder="BROLT-XXXXXX"
            dir="ltr"
          />
        </Field>
        <div className="hh-notice">
          <strong>
            <ShieldCheck size={14} aria-hidden /> {tx(" Privacy & Visibility Notice", " الخصوصية وما يظهر للآخرين")}
          </strong>
          <p>
            {tx(
              "Household members will see daily total gigabytes used by this computer on your shared connection. Your browsing history, visited sites, and private activity remain 100% on this PC.",
              "سيرى أعضاء المنزل إجمالي الجيجابايت اليومي الذي يستهلكه هذا الكمبيوتر على اتصالكم المشترك. يبقى سجل التصفح والمواقع التي تزورها ونشاطك الخاص على هذا الجهاز بالكامل.",
            )}
          </p>
        </div>
        <label className="hh-consent">
          <input type="checkbox" required checked={join.consent} onChange={(e) => join.setConsent(e.target.checked)} />
          {tx(
            "I understand and consent to share device data totals.",
            "أفهم وأوافق على مشاركة إجماليات بيانات الجهاز.",
          )}
        </label>
        {join.error && (
          <p className="hh-error" role="alert" dir="auto" data-testid="hh-join-error">
            {inPageLanguage(join.error, isArabic)}
          </p>
        )}
        <div className="hh-actions button-row">
          <button type="button" className="button-ghost" onClick={() => join.setOpen(false)}>
            {tx("Cancel", "إلغاء")}
          </button>
          <button type="submit" className="button-primary" disabled={busy || !join.consent}>
            {busy ? tx("Verifying Network...", "جارٍ التحقق من الشبكة...") : tx("Join Household", "انضمام")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
