import { showItemInFolder } from "../../bridge/downloads";
import { revealTarget } from "../../downloads/downloads";
import type { Foreign } from "../../format";

// Shows a file or folder in the system's file manager.
export function reveal(path?: Foreign | null, name?: Foreign | null) {
  showItemInFolder(revealTarget(path, name)).catch((e) => console.error("Failed to reveal file in folder:", e));
}
