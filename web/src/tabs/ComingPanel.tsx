// Stands in for a view whose contents arrive in a later update.
import { Construction } from "lucide-react";
import type { ReactNode } from "react";
import { Panel } from "../format/Panel";
import { useLang } from "../i18n/useLang";

export function ComingPanel({ title, testId }: { title: ReactNode; testId: string }) {
  const { isArabic } = useLang();
  return (
    <Panel className="coming-panel" variant="subtle" cut="md">
      <div className="coming-panel-body" data-testid={testId}>
        <Construction size={28} aria-hidden />
        <h2>{title}</h2>
        <p>{isArabic ? "هذه الصفحة قيد الإعداد وتصل في تحديث قادم." : "This view is on its way in a coming update."}</p>
      </div>
    </Panel>
  );
}
