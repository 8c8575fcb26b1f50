// A toggle with the role of a switch. Written left to right in both
// languages, so "on" is always to the right.
export interface SwitchProps {
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
  id?: string;
  label?: string;
}

export function Switch({ checked, onChange, disabled = false, id, label }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      dir="ltr"
      id={id}
      aria-label={label}
      aria-checked={checked}
      disabled={disabled}
      className={`switch${checked ? " switch-on" : ""}`}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-knob" />
    </button>
  );
}
