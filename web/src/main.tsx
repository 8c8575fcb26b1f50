import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { invoke } from "./bridge";
import { keepFocusThroughBusy } from "./components/focusKeeper";
import { i18n } from "./i18n";
import { App } from "./shell/App";
import { pageServices } from "./shell/pageServices";
import "./style.css";

i18n();
keepFocusThroughBusy();
// Inside the desktop program its page script has published the invoke
// function already; a plain browser gets ours, which skips every call.
if (!("__invoke" in window)) {
  (window as Window & { __invoke?: typeof invoke }).__invoke = invoke;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App services={pageServices()} />
  </StrictMode>,
);
