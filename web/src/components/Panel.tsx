// The framed box most views are built from: cut corners, a one-pixel frame
// and a dark fill, in a few variants and accent colours.
import type { CSSProperties, KeyboardEvent, ReactNode } from "react";

export type PanelCut = "sm" | "md" | "lg" | "tl-br" | "top" | "none";
export type PanelVariant = "plate" | "elevated" | "hero" | "subtle" | "interactive";
export type PanelAccent = "purple" | "emerald" | "amber" | "rose" | "cyan";

export interface PanelProps {
  children?: ReactNode;
  cut?: PanelCut;
  variant?: PanelVariant;
  accent?: PanelAccent;
  glow?: boolean;
  onClick?: () => void;
  className?: string;
  style?: CSSProperties;
  title?: string;
}

export function Panel({
  children,
  cut = "md",
  variant = "plate",
  accent = "purple",
  glow = false,
  onClick,
  className,
  style,
  title,
}: PanelProps) {
  const classes = ["panel", `panel-cut-${cut}`, `panel-${variant}`, `panel-accent-${accent}`];
  if (onClick) classes.push("panel-clickable");
  if (className) classes.push(className);
  const onKey = onClick
    ? (e: KeyboardEvent) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          onClick();
        }
      }
    : undefined;
  const panel = (
    <div
      className={classes.join(" ")}
      style={style}
      title={title}
      onClick={onClick}
      onKeyDown={onKey}
      role={onClick ? "button" : undefined}
      tabIndex={onClick ? 0 : undefined}
    >
      {children}
    </div>
  );
  // The cut corners clip anything drawn outside the box, so the glow sits
  // on a wrapper.
  return glow ? <div className={`panel-glow panel-accent-${accent}`}>{panel}</div> : panel;
}
