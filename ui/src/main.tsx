import { render } from "preact";
import { api } from "./api/http";
import { App } from "./app";
import { startApp } from "./boot";
import { storedLanguage, useLanguageTable } from "./i18n";
import { applyTheme, parseRoute, readLocal, SIDEBAR_KEY, store, THEME_KEY } from "./store";
import "./styles.css";

// The address serve prints at its first start ("/#token=..."): the token signs this browser in,
// and the address drops it at once, so that neither the history nor a bookmark keeps it.
async function signInFromAddress() {
  const m = /^#token=([^&]*)/.exec(location.hash);
  if (!m) return;
  history.replaceState(null, "", `${location.pathname}${location.search}#/chat`);
  let token = "";
  try {
    token = decodeURIComponent(m[1]);
  } catch {
    return;
  }
  if (!token) return;
  try {
    await api.post("/api/auth/login", { password: token });
  } catch {
    // Not signed in: the sign-in page follows.
  }
}

// The shell, the start-up code and the chat page come with this script: the first page waits
// on it, the language table and one round trip (the sign-in state), all asked at once.
async function main() {
  // The address pasted into a page already open changes only its fragment.
  window.addEventListener("hashchange", () => {
    if (location.hash.startsWith("#token=")) void signInFromAddress().then(() => location.reload());
  });
  await signInFromAddress();
  const theme = readLocal(THEME_KEY);
  const themeMode = theme === "light" || theme === "dark" ? theme : "auto";
  store.set({ themeMode, sidebarCollapsed: readLocal(SIDEBAR_KEY) === "1" });
  applyTheme(themeMode);
  matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => applyTheme(store.state.themeMode));
  const language = useLanguageTable(storedLanguage());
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
  render(<App />, root);
  // The sockets and the overview once the first page is painted: asked before, their requests
  // hold its layout back. A hidden page paints no frame, so a timer starts them there.
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    void startApp();
  };
  requestAnimationFrame(() => setTimeout(start));
  setTimeout(start, 100);
}

void main();
