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

// `fn` once the browser is idle, or after `ms` at the latest; where idle callbacks are missing,
// at once.
function whenIdle(fn: () => void, ms: number): void {
  if (typeof requestIdleCallback === "function") requestIdleCallback(fn, { timeout: ms });
  else setTimeout(fn);
}

// The sign-in state. The page fetches it beside this script (index.html preloads it), and this
// request is answered by that preload.
function signInState(): Promise<boolean> {
  return api
    .get<{ authenticated?: boolean }>("/api/auth/status")
    .then((s) => s?.authenticated === true)
    .catch(() => false);
}

// The shell, the start-up code and the chat page come with this script: the first page waits
// on it, the language table and the sign-in state.
async function main() {
  let authenticated = signInState();
  // The address pasted into a page already open changes only its fragment.
  window.addEventListener("hashchange", () => {
    if (location.hash.startsWith("#token=")) void signInFromAddress().then(() => location.reload());
  });
  if (location.hash.startsWith("#token=")) {
    // The preloaded answer predates the sign-in: ask again once signed in.
    await authenticated;
    await signInFromAddress();
    authenticated = signInState();
  }
  const theme = readLocal(THEME_KEY);
  const themeMode = theme === "light" || theme === "dark" ? theme : "auto";
  store.set({ themeMode, sidebarCollapsed: readLocal(SIDEBAR_KEY) === "1" });
  applyTheme(themeMode);
  matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => applyTheme(store.state.themeMode));
  const language = useLanguageTable(storedLanguage());
  await language;
  const root = document.getElementById("app")!;
  if (!(await authenticated)) {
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
  // The sockets and the overview once the first page is painted and the browser is idle: asked
  // before, their requests and answers hold its layout and its first input back. A hidden page
  // paints no frame, so a timer starts them there.
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    void startApp();
  };
  requestAnimationFrame(() => setTimeout(() => whenIdle(start, 500)));
  setTimeout(start, 600);
}

void main();
