// The household tab: create or join a home group, invite, see what each
// computer of the home used, leave.
import {
  Check,
  Copy,
  Crown,
  HardDrive,
  Home,
  KeyRound,
  Loader2,
  LogOut,
  QrCode,
  ShieldCheck,
  UserMinus,
  Users,
  X,
} from "lucide-react";
import { useCallback, useEffect, useMemo, useState, type FormEvent } from "react";
import { backendClient } from "../../backend/client";
import { pageSettings } from "../../backend/settings";
import { formatBytes } from "../../format/numbers";
import { useLang } from "../../i18n/useLang";
import { Modal, Panel, QrCodeImage } from "../../components";
import type { HouseholdTabProps } from "../../shell/viewProps";
import {
  createHousehold,
  createInvite,
  errorText,
  householdSync,
  joinHousehold,
  joinUrl,
  leaveHousehold,
  loadHousehold,
  normalizeCode,
  realDeps,
  relativeTime,
  removeMember,
  revokeInvite,
  summarizeDevices,
  utcDate,
  type HouseholdDeps,
  type HouseholdSync,
  type HouseholdView,
} from "../../household/household";
import "./household.css";
import { onJoinCode, takeJoinCode } from "../../household/joinLink";

type Client = NonNullable<ReturnType<typeof backendClient>>;

export interface HouseholdTabOwnProps extends HouseholdTabProps {
  // The page's backend client and the program, unless a test hands in others.
  client?: Client | null;
  deps?: HouseholdDeps;
  sync?: HouseholdSync;
}

const EMPTY_VIEW: HouseholdView = { household: null, members: [], invites: [], usage: [], status: null };

export function HouseholdTab({
  user,
  syncedRow,
  onOpenSignIn,
  client: given,
  deps = realDeps,
  sync,
}: HouseholdTabOwnProps) {
  const { t, isArabic } = useLang();
  const tx = (en: string, ar: string) => (isArabic ? ar : en);
  const client = given === undefined ? backendClient() : given;
  const uploads = sync ?? householdSync();

  const [loading, setLoading] = useState(true);
  const [view, setView] = useState<HouseholdView>({ ...EMPTY_VIEW, status: syncedRow });
  const [createOpen, setCreateOpen] = useState(false);
  const [name, setName] = useState("");
  const [joinOpen, setJoinOpen] = useState(false);
  const [code, setCode] = useState("");
  const [consent, setConsent] = useState(false);
  const [joinError, setJoinError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState<"code" | "link" | null>(null);

  // The frame hands in fresh objects on each refresh: the tab reloads when
  // the user or the synced status really changes.
  const userId = user?.id ?? null;
  const statusKey = JSON.stringify(syncedRow ?? null);
  const reload = useCallback(async () => {
    if (!client || !userId) {
      setLoading(false);
      return;
    }
    try {
      setView(await loadHousehold(client, userId, syncedRow, deps.now()));
    } catch (e) {
      console.error("[HouseholdTab] Fetch error:", e);
      setView({ ...EMPTY_VIEW, status: syncedRow });
    } finally {
      setLoading(false);
    }
  }, [client, userId, statusKey, deps]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    void reload();
    if (client && userId) void uploads.run(false).catch(() => {});
  }, [reload]); // eslint-disable-line react-hooks/exhaustive-deps

  // A join link opened from outside fills the form, also when it came while
  // another tab was shown (the frame holds its code until this tab takes it).
  useEffect(() => {
    const open = () => {
      const code = takeJoinCode();
      if (code === null) return;
      setCode(normalizeCode(code));
      setJoinError(null);
      setJoinOpen(true);
    };
    open();
    return onJoinCode(open);
  }, []);

  const today = utcDate(deps.now());
  const summary = useMemo(() => summarizeDevices(view.usage, today), [view.usage, today]);

  if (!client || !user) {
    return (
      <Panel className="hh-hero" variant="hero">
        <div className="hh-center" data-testid="tab-household">
          <Home size={32} aria-hidden />
          <h1>{t("household.title")}</h1>
          <p>{t("household.unauthSubtitle")}</p>
          <button type="button" className="button-primary" onClick={onOpenSignIn}>
            {t("household.signInToGetStarted")}
          </button>
        </div>
      </Panel>
    );
  }

  if (loading) {
    return (
      <div className="hh-center" data-testid="tab-household">
        <Loader2 className="spin" size={24} aria-hidden />
        <span>{t("common.loading")}</span>
      </div>
    );
  }

  const submitCreate = async (e: FormEvent) => {
    e.preventDefault();
    if (!name.trim()) return;
    setBusy(true);
    try {
      await createHousehold(client, user.id, name, deps);
      setCreateOpen(false);
      setName("");
      await reload();
      void uploads.run(true);
    } catch (err) {
      window.alert(errorText(err, "Failed to create household"));
    } finally {
      setBusy(false);
    }
  };

  const submitJoin = async (e: FormEvent) => {
    e.preventDefault();
    if (!code.trim() || !consent) return;
    setBusy(true);
    setJoinError(null);
    const failure = await joinHousehold(client, code, deps);
    if (failure !== null) {
      setJoinError(failure);
    } else {
      setJoinOpen(false);
      setCode("");
      setConsent(false);
      await reload();
      void uploads.run(true);
    }
    setBusy(false);
  };

  const { household, members, invites, status } = view;
  const isOwner = !!household && household.owner_user_id === user.id;
  const invite = invites[0] ?? null;
  const link = invite ? joinUrl(pageSettings().makerSiteUrl, invite.code) : "";

  const invitePeople = async () => {
    if (!household) return;
    setBusy(true);
    try {
      await createInvite(client, household.id, user.id, deps.now());
      await reload();
    } catch (err) {
      window.alert(`Failed to generate invite: ${errorText(err, "")}`);
    } finally {
      setBusy(false);
    }
  };

  const revoke = async (c: string) => {
    try {
      await revokeInvite(client, c);
      await reload();
    } catch (err) {
      console.error("Failed to revoke invite:", err);
    }
  };

  const leave = async () => {
    if (!household || !window.confirm("Are you sure you want to leave this household?")) return;
    try {
      await leaveHousehold(client, household, user.id);
      setView({ ...EMPTY_VIEW, status: syncedRow });
      await reload();
    } catch (err) {
      console.error("Failed to leave household:", err);
    }
  };

  const remove = async (memberId: string) => {
    if (!household || !window.confirm("Remove this member from household?")) return;
    try {
      await removeMember(client, household.id, memberId);
      await reload();
    } catch (err) {
      console.error("Failed to remove member:", err);
    }
  };

  const copy = (text: string, what: "code" | "link") => {
    void navigator.clipboard?.writeText(text).then(
      () => {
        setCopied(what);
        window.setTimeout(() => setCopied(null), 2000);
      },
      (err) => console.warn("Copy failed:", err),
    );
  };

  const forms = (
    <>
      {createOpen && (
        <Modal
          title={tx("Create Household Network", "إنشاء شبكة منزلية")}
          onClose={() => setCreateOpen(false)}
          testId="hh-create"
        >
          <form onSubmit={submitCreate} className="hh-form">
            <input
              required
              value={name}
              onChange={(e) => setName(e.target.value)}
              placeholder={tx("e.g. Home WiFi or Villa Cairo", "مثال: واي فاي المنزل أو فيلا القاهرة")}
              aria-label={tx("Household name", "اسم المنزل")}
            />
            <p className="hh-note">
              {tx(
                "Your current machine and public network IP will be registered as the household owner.",
                "سيُسجَّل هذا الجهاز وعنوان IP العام لشبكتك كمالك للمنزل.",
              )}
            </p>
            <div className="hh-actions">
              <button type="button" className="button-ghost" onClick={() => setCreateOpen(false)}>
                {tx("Cancel", "إلغاء")}
              </button>
              <button type="submit" className="button-primary" disabled={busy}>
                {busy ? tx("Creating...", "جارٍ الإنشاء...") : tx("Create Household", "إنشاء المنزل")}
              </button>
            </div>
          </form>
        </Modal>
      )}
      {joinOpen && (
        <Modal
          title={tx("Join Household Network", "الانضمام إلى شبكة منزلية")}
          onClose={() => setJoinOpen(false)}
          testId="hh-join"
        >
          <form onSubmit={submitJoin} className="hh-form">
            <label>
              {tx("Invite Code", "رمز الدعوة")}
              <input
                required
                value={code}
                onChange={(e) => setCode(e.target.value.toUpperCase())}
                placeholder="BROLT-XXXXXX"
                dir="ltr"
              />
            </label>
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
              <input type="checkbox" required checked={consent} onChange={(e) => setConsent(e.target.checked)} />
              {tx(
                "I understand and consent to share device data totals.",
                "أفهم وأوافق على مشاركة إجماليات بيانات الجهاز.",
              )}
            </label>
            {joinError && (
              <p className="hh-error" role="alert" dir="auto" data-testid="hh-join-error">
                {joinError}
              </p>
            )}
            <div className="hh-actions">
              <button type="button" className="button-ghost" onClick={() => setJoinOpen(false)}>
                {tx("Cancel", "إلغاء")}
              </button>
              <button type="submit" className="button-primary" disabled={busy || !consent}>
                {busy ? tx("Verifying Network...", "جارٍ التحقق من الشبكة...") : tx("Join Household", "انضمام")}
              </button>
            </div>
          </form>
        </Modal>
      )}
    </>
  );

  if (!household) {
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
      <div className="hh" data-testid="tab-household">
        <Panel variant="hero" className="hh-hero">
          <div className="hh-center">
            <Home size={32} aria-hidden />
            <h1>{t("household.notInHouseholdTitle")}</h1>
            <p>{t("household.notInHouseholdDesc")}</p>
            <div className="hh-actions">
              <button
                type="button"
                className="button-ghost"
                onClick={() => {
                  setJoinError(null);
                  setJoinOpen(true);
                }}
              >
                <KeyRound size={14} aria-hidden /> {t("household.joinHousehold")}
              </button>
              <button type="button" className="button-primary" onClick={() => setCreateOpen(true)}>
                <Home size={14} aria-hidden /> {t("household.createHousehold")}
              </button>
            </div>
          </div>
        </Panel>
        <div className="hh-tiles">
          {(
            [
              ["featureRealTotal", HardDrive],
              ["featureTrackedDevices", Users],
              ["featurePrivacy", ShieldCheck],
            ] as const
          ).map(([key, Icon]) => (
            <Panel key={key} variant="subtle" className="hh-tile">
              <Icon size={18} aria-hidden />
              <strong>{t(`household.${key}`)}</strong>
              <span>{t(`household.${key}Desc`)}</span>
            </Panel>
          ))}
        </div>
        <Panel className="hh-card">
          <div className="hh-card-head">
            <div>
              <h2>{t("household.howItWorksTitle")}</h2>
              <p>{t("household.howItWorksSubtitle")}</p>
            </div>
            <button type="button" className="button-primary" onClick={() => setCreateOpen(true)}>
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
        {forms}
      </div>
    );
  }

  const deviceCount = new Set(members.flatMap((m) => m.device_ids ?? [])).size;
  const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
  const remaining = status?.remaining_gb;

  return (
    <div className="hh" data-testid="tab-household">
      <Panel variant="hero" className="hh-head">
        <div>
          <h1 data-testid="hh-name">{household.name}</h1>
          <span className="pill pill-ok">{isOwner ? tx("Owner", "المالك") : tx("Member", "عضو")}</span>
          <p>
            {plural(members.length, tx("member", "عضو"), tx("members", "أعضاء"))} ·{" "}
            {plural(deviceCount, tx("tracked device", "جهاز متتبَّع"), tx("tracked devices", "أجهزة متتبَّعة"))}
          </p>
        </div>
        <div className="hh-actions">
          {isOwner && (
            <button type="button" className="button-primary" disabled={busy} onClick={invitePeople}>
              <QrCode size={14} aria-hidden /> {t("household.inviteMembers")}
            </button>
          )}
          <button type="button" className="button-ghost" onClick={leave} data-testid="hh-leave">
            <LogOut size={14} aria-hidden /> {isOwner ? t("common.close") : t("household.leaveHousehold")}
          </button>
        </div>
      </Panel>

      <Panel className="hh-card" accent="emerald">
        <h2>{t("household.groundTruthQuota")}</h2>
        {status ? (
          <>
            <p className="hh-synced">
              ● {tx("Synced from ", "مُزامَن من ")}
              {status.isp || "WE"} · {relativeTime(status.last_verified_at, deps.now())}
            </p>
            <div className="hh-plan">
              <div>
                <span>{t("quota.planTier", { defaultValue: tx("Plan Tier", "فئة الباقة") })}</span>
                <strong>{status.plan_name || "Standard Plan"}</strong>
              </div>
              <div>
                <span>{t("quota.remainingQuota", { defaultValue: tx("Remaining Quota", "الباقة المتبقية") })}</span>
                <strong>
                  {remaining === null || remaining === undefined ? (
                    "—"
                  ) : (
                    <bdi className="ltr-run">{`${Number(remaining).toFixed(1)} GB`}</bdi>
                  )}
                </strong>
              </div>
              <div>
                <span>{t("quota.renewalDate", { defaultValue: tx("Renewal Date", "تاريخ التجديد") })}</span>
                <strong>{status.renewal_date ? <bdi className="ltr-run">{status.renewal_date}</bdi> : "—"}</strong>
              </div>
              <div>
                <span>{t("quota.renewalCost", { defaultValue: tx("Renewal Cost", "تكلفة التجديد") })}</span>
                <strong data-testid="hh-renewal-cost">
                  {status.renewal_cost_egp != null ? (
                    <bdi className="ltr-run">{`${status.renewal_cost_egp} EGP`}</bdi>
                  ) : (
                    "—"
                  )}
                </strong>
              </div>
            </div>
          </>
        ) : (
          <>
            <p className="hh-synced">{tx("Not Synced Yet", "لم تتم المزامنة بعد")}</p>
            <p>{t("household.groundTruthQuotaDesc")}</p>
          </>
        )}
      </Panel>

      <Panel className="hh-card">
        <div className="hh-card-head">
          <div>
            <h2>{t("household.trackedDevices")}</h2>
            <p>{t("household.featureTrackedDevicesDesc")}</p>
          </div>
          <strong data-testid="hh-grand-total">
            {t("common.total")}: {formatBytes(summary.grandTotal)}
          </strong>
        </div>
        {summary.devices.length === 0 ? (
          <p className="hh-note">
            {t("usage.noUsageRecorded", {
              defaultValue: tx("No usage data recorded yet.", "لم تُسجَّل بيانات استهلاك بعد."),
            })}
          </p>
        ) : (
          <table className="hh-devices">
            <thead>
              <tr>
                <th>{t("household.colDevice")}</th>
                <th>{t("household.colToday")}</th>
                <th>{t("household.colCycleTotal")}</th>
                <th>%</th>
              </tr>
            </thead>
            <tbody>
              {summary.devices.map((d) => (
                <tr key={d.deviceId} data-testid="hh-device">
                  <td>
                    <strong>{d.name}</strong>
                    {d.userId === user.id && <span className="pill pill-ok">{tx("This Device", "هذا الجهاز")}</span>}
                    <small data-testid="hh-device-foot">
                      <bdi className="ltr-run">ID: {d.deviceId.slice(0, 16)}...</bdi> ·{" "}
                      {tx("Last active ", "آخر نشاط ")}
                      <bdi className="ltr-run">{d.lastActive}</bdi>
                    </small>
                  </td>
                  <td>
                    <bdi className="ltr-run">{formatBytes(d.todayBytes)}</bdi>
                  </td>
                  <td>
                    <bdi className="ltr-run">{formatBytes(d.totalBytes)}</bdi>
                  </td>
                  <td>
                    <span className="hh-share">{d.share}%</span>
                    <span className="hh-bar">
                      <span style={{ width: `${d.share}%` }} />
                    </span>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Panel>

      {isOwner && invite && (
        <Panel className="hh-card hh-invite" accent="cyan">
          <div className="hh-invite-text" data-testid="hh-invite">
            <div className="hh-card-head">
              <h2>{t("household.inviteMembers")}</h2>
              <button
                type="button"
                className="icon-button"
                title={t("common.cancel")}
                onClick={() => revoke(invite.code)}
              >
                <X size={14} aria-hidden />
              </button>
            </div>
            <span className="hh-label">{t("household.inviteCodeLabel")}</span>
            <div className="hh-code">
              <code data-testid="hh-code" dir="ltr">
                {invite.code}
              </code>
              <button type="button" className="button-ghost" onClick={() => copy(invite.code, "code")}>
                {copied === "code" ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}{" "}
                {t("household.copyCode")}
              </button>
            </div>
            <ol className="hh-lines">
              <li>
                {tx(
                  "1. Have family members scan the QR code or enter code ",
                  "1. اطلب من أفراد العائلة مسح رمز QR أو إدخال الرمز ",
                )}
                <code dir="ltr">{invite.code}</code>
                {tx(" in Brolt.", " في Brolt.")}
              </li>
              <li>
                {tx(
                  "2. Joining checks that their device is on the same WiFi network as yours.",
                  "2. يتحقق الانضمام من أن أجهزتهم على نفس شبكة الواي فاي الخاصة بك.",
                )}
              </li>
              <li>{tx("3. Expires in 24 hours.", "3. تنتهي صلاحيته خلال 24 ساعة.")}</li>
            </ol>
          </div>
          <div className="hh-qr">
            <strong>{tx("Scan to Join Household", "امسح للانضمام إلى المنزل")}</strong>
            <QrCodeImage
              text={link}
              size={140}
              alt={tx("Scan to Join Household", "امسح للانضمام إلى المنزل")}
              testId="qr"
              keepSpace
            />
            <button type="button" className="button-ghost" onClick={() => copy(link, "link")}>
              {copied === "link" ? tx("Link Copied!", "تم نسخ الرابط!") : tx("Copy Invite Link", "نسخ رابط الدعوة")}
            </button>
          </div>
        </Panel>
      )}

      <Panel className="hh-card">
        <h2>{t("household.members")}</h2>
        <ul className="hh-members">
          {members.map((m) => {
            const devices = m.device_ids?.length ?? 0;
            return (
              <li key={m.user_id} data-testid="hh-member">
                <div>
                  <strong dir="ltr">User {m.user_id.slice(0, 8)}...</strong>
                  {m.user_id === household.owner_user_id && (
                    <span className="pill pill-update">
                      <Crown size={11} aria-hidden /> {tx("Owner", "المالك")}
                    </span>
                  )}
                  {m.user_id === user.id && <span className="pill pill-ok">{tx("You", "أنت")}</span>}
                  <small>
                    {tx("Joined ", "انضم ")}
                    {m.joined_at ? (
                      <bdi className="ltr-run">{new Date(m.joined_at).toLocaleDateString()}</bdi>
                    ) : (
                      "—"
                    )} · {plural(devices, tx("device", "جهاز"), tx("devices", "أجهزة"))}
                  </small>
                </div>
                {isOwner && m.user_id !== user.id && (
                  <button
                    type="button"
                    className="icon-button"
                    title={tx("Remove Member", "إزالة العضو")}
                    aria-label={tx("Remove Member", "إزالة العضو")}
                    onClick={() => remove(m.user_id)}
                  >
                    <UserMinus size={14} aria-hidden />
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      </Panel>
      {forms}
    </div>
  );
}
