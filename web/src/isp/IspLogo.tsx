import { useEffect, useState } from "react";
import { revealControls, type Foreign } from "../text/bidi";
import { ispLogoUrl } from "./recognize";

const SIZES = {
  sm: { px: 16, text: 9 },
  md: { px: 20, text: 10 },
  lg: { px: 28, text: 12 },
} as const;

export interface IspLogoProps {
  name: Foreign;
  className?: string;
  size?: keyof typeof SIZES;
}

// The ISP's favicon; offline or unknown, a box with the name's first two
// characters so the row keeps its shape.
export function IspLogo({ name, className, size = "md" }: IspLogoProps) {
  const url = ispLogoUrl(name);
  const shown = revealControls(name);
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [url]);
  const { px, text } = SIZES[size];
  const classes = ["isp-logo", className].filter(Boolean).join(" ");

  if (!url || failed) {
    return (
      <span
        className={`${classes} isp-logo-fallback`}
        title={shown}
        style={{
          width: px,
          height: px,
          fontSize: text,
          display: "inline-flex",
          alignItems: "center",
          justifyContent: "center",
          borderRadius: 4,
          fontWeight: 700,
          background: "rgba(var(--violet-rgb), 0.25)",
          color: "var(--violet-200)",
          flexShrink: 0,
        }}
      >
        {Array.from(shown).slice(0, 2).join("")}
      </span>
    );
  }
  return (
    <img
      className={classes}
      src={url}
      alt={shown}
      title={shown}
      width={px}
      height={px}
      loading="lazy"
      style={{ borderRadius: 4, flexShrink: 0 }}
      onError={() => setFailed(true)}
    />
  );
}
