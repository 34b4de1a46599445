import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "@fontsource-variable/geist";
import "@fontsource-variable/geist-mono";
import "./index.css";
import { App } from "./app/App";
import { startUp } from "./app/startup";

const s = startUp();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App transport={s.transport} t={s.t} lang={s.lang} initialPrefs={s.prefs} desktop={s.desktop} />
  </StrictMode>,
);
