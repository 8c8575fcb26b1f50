// The folded manual choice of profile, the program's name to copy, the
// folder and the preview of the install view.
import { Check, Copy, FolderOpen, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Panel } from "../../components";
import { PROFILES, profileById } from "./shieldModel";
import type { ShieldState } from "./useShield";

const PROGRAM_NAME = "brolt-shield.exe";
const COPIED_MS = 2_000;

function CopyProgramName() {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    void navigator.clipboard?.writeText(PROGRAM_NAME).catch(() => {});
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <button type="button" className="shield-copy" title="Click to copy" onClick={copy}>
      {copied ? <Check size={12} aria-hidden /> : <Copy size={12} aria-hidden />} {copied ? "Copied!" : PROGRAM_NAME}
    </button>
  );
}

export function ShieldAdvanced({
  shield,
  open,
  onToggle,
  onPreview,
}: {
  shield: ShieldState;
  open: boolean; // kept by the tab, so it stays open across the preview
  onToggle: () => void;
  onPreview: () => void;
}) {
  const selected = profileById(shield.selectedProfile);
  return (
    <Panel className="shield-advanced" variant="subtle" cut="md">
      <button type="button" className="shield-advanced-head" aria-expanded={open} onClick={onToggle}>
        <strong>Advanced Configuration &amp; Manual Profiles</strong>
        <span className="pill">{selected?.badge ?? "Custom"}</span>
        <span className="shield-advanced-toggle">{open ? "Hide" : "Customize"}</span>
      </button>
      {open && (
        <div className="shield-advanced-body">
          <p className="shield-tile-note">
            Brolt automatically chooses the best profile for your ISP. You can manually test alternative circumvention
            modes if needed.
          </p>
          <ul className="shield-profiles" data-testid="shield-profiles">
            {PROFILES.map((p) => (
              <li key={p.id}>
                <button
                  type="button"
                  className={`shield-profile${p.id === shield.selectedProfile ? " shield-profile-selected" : ""}`}
                  aria-pressed={p.id === shield.selectedProfile}
                  data-profile={p.id}
                  onClick={() => void shield.chooseProfile(p.id)}
                >
                  <span className="shield-profile-name inline-row inline-row-wrap">
                    <strong>{p.name}</strong> <span className="pill">{p.badge}</span>
                  </span>
                  <span className="shield-tile-note">{p.description}</span>
                </button>
              </li>
            ))}
          </ul>
          <div className="shield-actions">
            <span className="shield-tile-note">Run in terminal:</span>
            <CopyProgramName />
            <button type="button" className="button-ghost" onClick={() => void shield.openFolder()}>
              <FolderOpen size={14} aria-hidden /> Open Folder
            </button>
            <button type="button" className="button-ghost" onClick={onPreview}>
              <X size={14} aria-hidden /> Preview Uninstalled View
            </button>
          </div>
        </div>
      )}
    </Panel>
  );
}
