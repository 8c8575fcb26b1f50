// A household invite code from a join link, held until the household tab
// takes it: the link may arrive while another tab, or none, is shown.
let held: string | null = null;
const listeners = new Set<() => void>();

export const JOIN_EVENT = "broltOpenJoinHousehold";

export function holdJoinCode(code: string) {
  held = code;
  listeners.forEach((l) => l());
}

// The held code, once.
export function takeJoinCode(): string | null {
  const code = held;
  held = null;
  return code;
}

export function onJoinCode(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
