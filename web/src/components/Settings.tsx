// A titled card of settings and its rows.
import type { ReactNode } from "react";
import { Switch } from "./Switch";

export interface SettingsSectionProps {
  icon?: ReactNode;
  iconColor?: string;
  iconBackground?: string;
  title: ReactNode;
  subtitle?: ReactNode;
  badge?: ReactNode;
  children?: ReactNode;
}

export function SettingsSection({
  icon,
  iconColor,
  iconBackground,
  title,
  subtitle,
  badge,
  children,
}: SettingsSectionProps) {
  return (
    <section className="settings-section">
      <header className="settings-section-head">
        {icon && (
          <span className="settings-section-icon" style={{ color: iconColor, background: iconBackground }}>
            {icon}
          </span>
        )}
        <div className="settings-section-titles">
          <h3 dir="auto">{title}</h3>
          {subtitle && <p dir="auto">{subtitle}</p>}
        </div>
        {badge && <span className="settings-section-badge">{badge}</span>}
      </header>
      <div className="settings-section-body">{children}</div>
    </section>
  );
}

export interface SettingsRowProps {
  title: ReactNode;
  description?: ReactNode;
  badge?: ReactNode;
  control?: ReactNode;
}

export function SettingsRow({ title, description, badge, control }: SettingsRowProps) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <div className="settings-row-title" dir="auto">
          {title}
          {badge && <span className="settings-row-badge">{badge}</span>}
        </div>
        {description && (
          <div className="settings-row-desc" dir="auto">
            {description}
          </div>
        )}
      </div>
      {control && <div className="settings-row-control">{control}</div>}
    </div>
  );
}

export interface SwitchRowProps extends Omit<SettingsRowProps, "title" | "control"> {
  // Also the switch's accessible name.
  title: string;
  id: string;
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
}

// A row whose control is a switch named by the row's title.
export function SwitchRow({ id, checked, onChange, disabled, ...row }: SwitchRowProps) {
  return (
    <SettingsRow
      {...row}
      control={<Switch id={id} checked={checked} onChange={onChange} disabled={disabled} label={row.title} />}
    />
  );
}
