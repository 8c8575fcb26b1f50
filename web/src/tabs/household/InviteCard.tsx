// The owner's live invite: its code, the steps for family members and the
// QR code of the join link.
import { Check, Copy, X } from "lucide-react";
import { useState } from "react";
import { IconButton, Panel, QrCodeImage } from "../../components";
import type { HouseholdInvite } from "../../household/household";
import { useHouseholdText } from "./text";

export function InviteCard({
  invite,
  link,
  onRevoke,
}: {
  invite: HouseholdInvite;
  link: string;
  onRevoke: () => void;
}) {
  const { t, tx } = useHouseholdText();
  const [copied, setCopied] = useState<"code" | "link" | null>(null);

  const copy = (text: string, what: "code" | "link") => {
    void navigator.clipboard?.writeText(text).then(
      () => {
        setCopied(what);
        window.setTimeout(() => setCopied(null), 2000);
      },
      (err) => console.warn("Copy failed:", err),
    );
  };

  return (
    <Panel className="hh-card hh-invite" accent="cyan">
      <div className="hh-invite-text" data-testid="hh-invite">
        <div className="hh-card-head head-row">
          <h2>{t("household.inviteMembers")}</h2>
          <IconButton label={t("common.cancel")} onClick={onRevoke}>
            <X size={14} aria-hidden />
          </IconButton>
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
  );
}
