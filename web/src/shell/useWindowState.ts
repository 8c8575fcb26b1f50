// The window the page runs in: its label, the open tab, whether it is shown,
// and the auto-suspend of a hidden window.
import { useEffect, useState } from "react";
import { listen, onOwnVisibilityChange, ownWindowShown, windowLabel } from "../bridge";
import { effectListeners } from "./listeners";
import { KEYS, readStored } from "../storage/storage";
import { documentShown, initialVisibility, resolveLabel, type PageQuery } from "./windowIdentity";

function readAutoSuspend(): boolean {
  return readStored(KEYS.autoSuspend) !== "false";
}

function applyLowResourceMode() {
  document.body.classList.toggle("low-resource-mode", readStored(KEYS.lowResource) === "true");
}

export function useWindowState(query: PageQuery) {
  const [label, setLabel] = useState(() => resolveLabel(query, windowLabel()));
  const [activeTab, setActiveTab] = useState(query.tab);
  const [visible, setVisible] = useState(() => initialVisibility(query, windowLabel(), documentShown()));
  const [autoSuspend, setAutoSuspend] = useState(readAutoSuspend);

  useEffect(() => {
    const listeners = effectListeners();
    // The label once more, when the bridge has connected; the program's events.
    window.__BROLT__?.ready.then(() => {
      if (!listeners.active()) return;
      const next = query.window || windowLabel();
      if (next) setLabel(next);
      ownWindowShown().then((shown) => listeners.active() && shown === true && setVisible(true));
    });
    listeners.keep(
      listen<string>("set-active-tab", (e) => {
        if (typeof e.payload === "string" && e.payload) setActiveTab(e.payload);
      }),
    );
    listeners.keep(onOwnVisibilityChange((v) => listeners.active() && setVisible(v)));

    // The page's own events.
    const onVisibility = () => setVisible(documentShown());
    const onFocus = () => setVisible(true);
    const onAutoSuspend = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (typeof detail === "boolean") setAutoSuspend(detail);
    };
    const onLabel = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (typeof detail === "string" && detail) setLabel(detail);
    };
    applyLowResourceMode();
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("focus", onFocus);
    window.addEventListener("brolt-auto-suspend-change", onAutoSuspend);
    window.addEventListener("brolt-low-resource-change", applyLowResourceMode);
    window.addEventListener("set-window-label", onLabel);
    return () => {
      listeners.end();
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("brolt-auto-suspend-change", onAutoSuspend);
      window.removeEventListener("brolt-low-resource-change", applyLowResourceMode);
      window.removeEventListener("set-window-label", onLabel);
    };
  }, [query]);

  return { label, activeTab, setActiveTab, visible, autoSuspend, suspended: autoSuspend && !visible };
}
