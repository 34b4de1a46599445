import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { startI18n } from "./locales/i18n";
import { App } from "./views/App";

const i18n = startI18n();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App i18n={i18n} />
  </StrictMode>,
);
