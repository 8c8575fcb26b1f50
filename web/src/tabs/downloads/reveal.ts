import { showItemInFolder } from "../../bridge/downloads";
import { revealTarget } from "../../downloads/downloads";

// Shows a file or folder in the system's file manager.
export function reveal(path?: string | null, name?: string | null) {
  showItemInFolder(revealTarget(path, name)).catch((e) => console.error("Failed to reveal file in folder:", e));
}
