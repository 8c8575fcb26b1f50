// Signed in but in no household yet: join or create one, and how it works.
import { HardDrive, Home, KeyRound, ShieldCheck, Users } from "lucide-react";
import { Panel } from "../../components";
import { useHouseholdText } from "./text";

const FEATURES = [
  ["featureRealTotal", HardDrive],
  ["featureTrackedDevices", Users],
  ["featurePrivacy", ShieldCheck],
] as const;

export function NoHouseholdView({ onJoin, onCreate }: { onJoin: () => void; onCreate: () => void }) {
  const { t, tx } = useHouseholdText();
  const steps: Array<[string, string]> = [
    [
      tx("Create a Home Group", "أنشئ مجموعة منزلية"),
      tx(
        'Click "Create Home Group" on your main computer to get your unique 6-digit family invite code.',
        "اضغط «إنشاء مجموعة منزلية» على جهازك الرئيسي لتحصل على رمز دعوة عائلي فريد من 6 خانات.",
      ),
    ],
    [
      tx("Join on Other PCs", "انضم من الأجهزة الأخرى"),
      tx(
        "Open Brolt on any laptop or computer connected to your home Wi-Fi and enter the invite code.",
        "افتح Brolt على أي حاسوب متصل بشبكة الواي فاي المنزلية وأدخل رمز الدعوة.",
      ),
    ],
    [
      tx("See Total Usage", "شاهد الاستهلاك الكلي"),
      tx(
        "Daily and monthly gigabytes roll up automatically so you always know when your quota is running low.",
        "تُجمع الجيجابايتات اليومية والشهرية تلقائيًا لتعرف دائمًا متى توشك باقتك على النفاد.",
      ),
    ],
  ];
  return (
    <>
      <Panel variant="hero" className="hh-hero">
        <div className="hh-center">
          <Home size={32} aria-hidden />
          <h1 className="page-title">{t("household.notInHouseholdTitle")}</h1>
          <p>{t("household.notInHouseholdDesc")}</p>
          <div className="hh-actions button-row">
            <button type="button" className="button-ghost" onClick={onJoin}>
              <KeyRound size={14} aria-hidden /> {t("household.joinHousehold")}
            </button>
            <button type="button" className="button-primary" onClick={onCreate}>
              <Home size={14} aria-hidden /> {t("household.createHousehold")}
            </button>
          </div>
        </div>
      </Panel>
      <div className="hh-tiles">
        {FEATURES.map(([key, Icon]) => (
          <Panel key={key} variant="subtle" className="hh-tile">
            <Icon size={18} aria-hidden />
            <strong>{t(`household.${key}`)}</strong>
            <span>{t(`household.${key}Desc`)}</span>
          </Panel>
        ))}
      </div>
      <Panel className="hh-card">
        <div className="hh-card-head head-row">
          <div>
            <h2>{t("household.howItWorksTitle")}</h2>
            <p>{t("household.howItWorksSubtitle")}</p>
          </div>
          <button type="button" className="button-primary" onClick={onCreate}>
            {t("household.createHousehold")}
          </button>
        </div>
        <ol className="hh-steps">
          {steps.map(([title, text], i) => (
            <li key={title}>
              <span className="hh-step-no">{i + 1}</span>
              <div>
                <strong>{title}</strong>
                <p>{text}</p>
              </div>
            </li>
          ))}
        </ol>
      </Panel>
      <p className="hh-note">
        <ShieldCheck size={14} aria-hidden /> {t("household.privacyGuarantee")}
      </p>
    </>
  );
}
