import { useEffect, useState } from "react";
import {
  deepLinksAtStart,
  emit,
  inDesktopShell,
  invoke,
  listen,
  onOwnVisibilityChange,
  windowLabel,
} from "./bridge";

interface Received {
  event: string;
  payload: unknown;
}

export function App() {
  const [version, setVersion] = useState<string>("…");
  const [events, setEvents] = useState<Received[]>([]);
  const [visible, setVisible] = useState<boolean | null>(null);
  const [links, setLinks] = useState<string[] | null>(null);
  const label = windowLabel();

  useEffect(() => {
    if (!inDesktopShell()) {
      setVersion("not in the desktop program");
      return;
    }
    const stops: Array<Promise<() => void>> = [];
    invoke<string>("get_app_version").then(setVersion, (e) => setVersion(String(e)));
    deepLinksAtStart().then(setLinks);
    const note = (event: string) => (e: { payload: unknown }) =>
      setEvents((list) => [...list.slice(-19), { event, payload: e.payload }]);
    for (const name of ["set-active-tab", "trigger-speed-test", "deep-link://new-url", "brolt-lang-change"]) {
      stops.push(listen(name, note(name)));
    }
    stops.push(onOwnVisibilityChange(setVisible));
    return () => {
      stops.forEach((p) => p.then((stop) => stop()));
    };
  }, []);

  return (
    <main className="page">
      <header className="title-bar" data-drag-region>
        <span className="brand">Brolt</span>
        <span className="label" data-testid="label">{label ?? "browser"}</span>
        <button type="button" onClick={() => invoke("hide_window", { window: label })}>×</button>
      </header>
      <section>
        <p>
          Version <strong data-testid="version">{version}</strong>
        </p>
        <p>Visible: {visible === null ? "unknown" : String(visible)}</p>
        {links && <p>Opened with: {links.join(", ")}</p>}
        <div className="actions">
          <button type="button" onClick={() => invoke("open_dashboard", { tab: "usage" })}>Open dashboard</button>
          <button type="button" onClick={() => emit("brolt-lang-change", "en")}>Send to every window</button>
        </div>
      </section>
      <section>
        <h2>Events</h2>
        <ul data-testid="events">
          {events.map((e, i) => (
            <li key={i}>
              {e.event}: {JSON.stringify(e.payload)}
            </li>
          ))}
        </ul>
      </section>
    </main>
  );
}
