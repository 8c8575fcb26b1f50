// How strong a new password is: a point each for length 8, a capital
// letter, a digit and a character that is neither letter nor digit.

export interface Strength {
  score: 0 | 1 | 2 | 3 | 4;
  // A message key, or "None" for no password.
  label: string;
}

const LABELS = ["auth.weak", "auth.weak", "auth.fair", "auth.good", "auth.strong"];

export function passwordStrength(password: string): Strength {
  if (!password) return { score: 0, label: "None" };
  const points =
    Number(password.length >= 8) +
    Number(/[A-Z]/.test(password)) +
    Number(/[0-9]/.test(password)) +
    Number(/[^A-Za-z0-9]/.test(password));
  const score = Math.max(1, points) as Strength["score"];
  return { score, label: LABELS[points] };
}
