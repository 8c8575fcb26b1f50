// The dashboard's window buttons: through the window itself, else by command.
import { currentWindow } from "../bridge";
import { hideWindow, minimizeWindow as minimizeByCommand } from "../bridge/program";

export async function minimizeWindow() {
  try {
    const win = currentWindow();
    if (!win) throw new Error("no window");
    await win.minimize();
  } catch (e) {
    console.warn("Failed to minimize dashboard window via webviewWindow:", e);
    try {
      await minimizeByCommand("dashboard");
    } catch (err) {
      console.error("Failed to minimize dashboard window via invoke:", err);
    }
  }
}

export async function closeToTray() {
  try {
    const win = currentWindow();
    if (!win) throw new Error("no window");
    await win.hide();
  } catch (e) {
    console.warn("Failed to close dashboard window via webviewWindow:", e);
    try {
      await hideWindow("dashboard");
    } catch (err) {
      console.error("Failed to hide dashboard window via invoke:", err);
    }
  }
}
