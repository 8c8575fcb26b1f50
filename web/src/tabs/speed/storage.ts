// The tab's choices kept in the page's storage; a page without storage still
// works, the choice then holding while the tab is open.
export function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // The choice still holds while the tab is open.
  }
}
