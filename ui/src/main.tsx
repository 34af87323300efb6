import { render } from "preact";
import { api } from "./api/http";
import { storedLanguage, useLanguageTable } from "./i18n";
import { applyTheme, parseRoute, readLocal, SIDEBAR_KEY, store, THEME_KEY } from "./store";
import "./styles.css";

async function main() {
  const theme = readLocal(THEME_KEY);
  const themeMode = theme === "light" || theme === "dark" ? theme : "auto";
  store.set({ themeMode, sidebarCollapsed: readLocal(SIDEBAR_KEY) === "1" });
  applyTheme(themeMode);
  matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => applyTheme(store.state.themeMode));
  const language = useLanguageTable(storedLanguage());
  // Fetched while the sign-in state is asked, so that the first page waits on one round trip.
  const shell = Promise.all([import("./app"), import("./boot")]);
  if (parseRoute(location.hash).page === "chat") void import("./pages/chat").catch(() => {});
  let authenticated = false;
  try {
    const s = await api.get<{ authenticated?: boolean }>("/api/auth/status");
    authenticated = s?.authenticated === true;
  } catch {
    authenticated = false;
  }
  await language;
  const root = document.getElementById("app")!;
  if (!authenticated) {
    const { default: Login } = await import("./pages/login");
    render(<Login onSignedIn={() => location.reload()} />, root);
    return;
  }
  if (!location.hash || location.hash === "#" || location.hash === "#/") {
    history.replaceState(null, "", "#/chat");
  }
  store.set({ route: parseRoute(location.hash) });
  window.addEventListener("hashchange", () => store.set({ route: parseRoute(location.hash) }));
  const [{ App }, { startApp }] = await shell;
  render(<App />, root);
  void startApp();
}

void main();
