import { StrictMode, startTransition } from "react";
import { createRoot } from "react-dom/client";
import "@fontsource-variable/geist";
import "@fontsource-variable/geist-mono";
import "./index.css";
import { App } from "./app/App";
import { startUp } from "./app/startup";

const s = startUp();
const root = createRoot(document.getElementById("root")!);
// The first render of the whole page is the largest there is: as a
// transition it is rendered in slices, so the page never stops for it.
startTransition(() =>
  root.render(
    <StrictMode>
      <App transport={s.transport} t={s.t} lang={s.lang} initialPrefs={s.prefs} desktop={s.desktop} />
    </StrictMode>,
  ),
);
