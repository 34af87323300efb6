// Settings tabs: application settings and providers, the serve configuration, the work
// directory, environment variable names and the logs console here; channels, MCP servers,
// memory and the skill hub in settings_tabs.
import { useEffect, useState } from "preact/hooks";
import { api, errorMessage } from "../api/http";
import type { LogEvent } from "../api/ws";
import { loadOverview, refreshCatalog, sockets } from "../boot";
import { t } from "../i18n";
import { navigate, notify, useStore } from "../store";
import { ChannelsTab, MCPTab, MemoryTab, SkillHubTab } from "./settings_tabs";

const TABS = ["app", "providers", "serve", "channels", "workdir", "env", "mcp", "memory", "logs", "skillhub"] as const;
const MASK = "\u2022\u2022\u2022\u2022";

type Doc = Record<string, unknown>;

export default function SettingsPage() {
  const st = useStore();
  const tab = (st.route.query.get("tab") ?? "app") as (typeof TABS)[number];
  return (
    <div class="page settings">
      <h2>{t("settings.title")}</h2>
      <div class="tabs">
        {TABS.map((k) => (
          <button key={k} class={k === tab ? "active" : ""} onClick={() => navigate(`#/settings?tab=${k}`)} data-tab={k}>
            {t(`settings.tab.${k}`)}
          </button>
        ))}
      </div>
      <div class="tab-body">
        {tab === "app" ? <AppSettings /> : null}
        {tab === "providers" ? <Providers /> : null}
        {tab === "serve" ? <ServeConfig /> : null}
        {tab === "workdir" ? <WorkDir /> : null}
        {tab === "env" ? <EnvNames /> : null}
        {tab === "logs" ? <Logs /> : null}
        {tab === "channels" ? <ChannelsTab /> : null}
        {tab === "mcp" ? <MCPTab /> : null}
        {tab === "memory" ? <MemoryTab /> : null}
        {tab === "skillhub" ? <SkillHubTab /> : null}
      </div>
    </div>
  );
}

function useSettings(): [Doc | null, (d: Doc) => void, () => Promise<void>] {
  const [doc, setDoc] = useState<Doc | null>(null);
  const load = async () => {
    try {
      setDoc((await api.get<Doc>("/api/settings")) ?? {});
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  useEffect(() => void load(), []);
  return [doc, setDoc, load];
}

async function saveSettings(doc: Doc): Promise<boolean> {
  try {
    await api.put("/api/settings", doc);
    notify(t("settings.saved"), "info");
    refreshCatalog();
    return true;
  } catch (err) {
    notify(errorMessage(err));
    return false;
  }
}

function AppSettings() {
  const [doc, setDoc, load] = useSettings();
  if (!doc) return <div class="muted">{t("common.loading")}</div>;
  const providers = Object.keys((doc.providers ?? {}) as Doc);
  const set = (k: string, v: unknown) => setDoc({ ...doc, [k]: v });
  return (
    <form
      class="form"
      onSubmit={async (e) => {
        e.preventDefault();
        if (await saveSettings(doc)) void load();
      }}
    >
      <label>
        {t("settings.app.defaultProvider")}
        <select value={String(doc.defaultProvider ?? "")} onChange={(e) => set("defaultProvider", (e.target as HTMLSelectElement).value)}>
          {providers.map((p) => (
            <option key={p} value={p}>
              {p}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("settings.app.defaultModel")}
        <input data-testid="default-model" value={String(doc.defaultModel ?? "")} onInput={(e) => set("defaultModel", (e.target as HTMLInputElement).value)} />
      </label>
      <label>
        {t("settings.app.defaultMode")}
        <select value={String(doc.defaultMode ?? "")} onChange={(e) => set("defaultMode", (e.target as HTMLSelectElement).value)}>
          <option value="">{t("common.default")}</option>
          {["yolo", "agent", "plan", "os"].map((m) => (
            <option key={m} value={m}>
              {t(`chat.mode.${m}`)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("settings.app.thinking")}
        <select value={String(doc.defaultThinkingLevel ?? "")} onChange={(e) => set("defaultThinkingLevel", (e.target as HTMLSelectElement).value)}>
          <option value="">{t("common.default")}</option>
          {["off", "low", "medium", "high"].map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
      </label>
      <button class="primary" type="submit" data-testid="save-settings">
        {t("common.save")}
      </button>
    </form>
  );
}

function Providers() {
  const [doc, setDoc, load] = useSettings();
  const [result, setResult] = useState<Record<string, string>>({});
  if (!doc) return <div class="muted">{t("common.loading")}</div>;
  const providers = (doc.providers ?? {}) as Record<string, Doc>;
  const setProvider = (name: string, k: string, v: unknown) =>
    setDoc({ ...doc, providers: { ...providers, [name]: { ...providers[name], [k]: v } } });
  const probe = async (name: string, kind: "models" | "test") => {
    const p = providers[name];
    const key = String(p.apiKey ?? "");
    if (key.includes(MASK)) {
      setResult({ ...result, [name]: t("settings.providers.keyNeeded") });
      return;
    }
    const models = (p.models as { id: string }[] | undefined) ?? [];
    const body = { api: p.api, baseUrl: p.baseUrl, apiKey: key, httpProxy: p.httpProxy, headers: p.headers, model: models[0]?.id ?? String(doc.defaultModel ?? "") };
    try {
      if (kind === "models") {
        const r = await api.post<{ data?: { id: string }[] }>("/api/provider/models", body, { timeoutMs: 60000 });
        setResult({ ...result, [name]: t("settings.providers.found", { count: r?.data?.length ?? 0 }) });
      } else {
        await api.post("/api/provider/test", body, { timeoutMs: 60000 });
        setResult({ ...result, [name]: t("settings.providers.ok") });
      }
    } catch (err) {
      setResult({ ...result, [name]: errorMessage(err) });
    }
  };
  return (
    <form
      class="form"
      onSubmit={async (e) => {
        e.preventDefault();
        if (await saveSettings(doc)) void load();
      }}
    >
      {Object.entries(providers).map(([name, p]) => (
        <fieldset key={name} data-provider={name}>
          <legend>{name}</legend>
          <label>
            {t("settings.providers.baseUrl")}
            <input value={String(p.baseUrl ?? "")} onInput={(e) => setProvider(name, "baseUrl", (e.target as HTMLInputElement).value)} />
          </label>
          <label>
            {t("settings.providers.apiKey")}
            <input
              type="password"
              data-testid={`api-key-${name}`}
              value={String(p.apiKey ?? "")}
              onInput={(e) => setProvider(name, "apiKey", (e.target as HTMLInputElement).value)}
            />
          </label>
          <label>
            {t("settings.providers.api")}
            <input value={String(p.api ?? "")} onInput={(e) => setProvider(name, "api", (e.target as HTMLInputElement).value)} />
          </label>
          <div class="actions">
            <button type="button" onClick={() => probe(name, "models")}>
              {t("settings.providers.listModels")}
            </button>
            <button type="button" onClick={() => probe(name, "test")}>
              {t("settings.providers.test")}
            </button>
            <span class="muted">{result[name] ?? ""}</span>
          </div>
        </fieldset>
      ))}
      <button class="primary" type="submit" data-testid="save-providers">
        {t("common.save")}
      </button>
    </form>
  );
}

function ServeConfig() {
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const load = async () => {
    try {
      setText(JSON.stringify(await api.get("/api/serve/config"), null, 2));
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  useEffect(() => void load(), []);
  const save = async () => {
    let doc: unknown;
    try {
      doc = JSON.parse(text);
    } catch (err) {
      setError(t("settings.serve.invalidJSON", { message: String((err as Error).message) }));
      return;
    }
    try {
      await api.put("/api/serve/config", doc);
      setError("");
      notify(t("settings.saved"), "info");
      void loadOverview();
      void load();
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  return (
    <div class="form">
      <p class="muted">{t("settings.serve.hint")}</p>
      <textarea class="code" rows={24} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      {error ? <div class="error">{error}</div> : null}
      <button class="primary" onClick={save}>
        {t("common.save")}
      </button>
    </div>
  );
}

// The server's default work directory is "defaultWorkDir" of the serve configuration.
function WorkDir() {
  const st = useStore();
  const cfg = (st.serveConfig ?? {}) as Doc;
  const [dir, setDir] = useState(String(cfg.defaultWorkDir ?? ""));
  useEffect(() => setDir(String(cfg.defaultWorkDir ?? "")), [cfg.defaultWorkDir]);
  const save = async () => {
    try {
      const current = (await api.get<Doc>("/api/serve/config")) ?? {};
      await api.put("/api/serve/config", { ...current, defaultWorkDir: dir.trim() });
      notify(t("settings.saved"), "info");
      void loadOverview();
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  return (
    <div class="form">
      <label>
        {t("settings.workdir.label")}
        <input value={dir} onInput={(e) => setDir((e.target as HTMLInputElement).value)} data-testid="default-workdir" />
      </label>
      <p class="muted">{t("settings.workdir.hint")}</p>
      <button class="primary" onClick={save}>
        {t("common.save")}
      </button>
    </div>
  );
}

function EnvNames() {
  const [names, setNames] = useState<string[] | null>(null);
  useEffect(() => {
    void (async () => {
      try {
        const r = await api.get<{ variables?: ({ name?: string; key?: string } | string)[] }>("/api/env");
        setNames((r?.variables ?? []).map((v) => (typeof v === "string" ? v : v.name || v.key || "")).filter(Boolean));
      } catch (err) {
        notify(errorMessage(err));
        setNames([]);
      }
    })();
  }, []);
  if (!names) return <div class="muted">{t("common.loading")}</div>;
  return (
    <div>
      <p class="muted">{t("settings.env.hint")}</p>
      {names.length === 0 ? <p class="muted">{t("settings.env.empty")}</p> : null}
      <ul class="env-names">
        {names.map((n) => (
          <li key={n}>
            <code>{n}</code>
          </li>
        ))}
      </ul>
    </div>
  );
}

// One console line per event, always as text: log lines carry their message, other events
// their type and data.
function logLine(e: LogEvent): string {
  if (e.type === "log") return `${e.timestamp ?? ""} ${e.message ?? e.text ?? ""}`.trim();
  return `${e.timestamp ?? ""} ${e.type} ${e.message ?? ""} ${e.data ? JSON.stringify(e.data) : ""}`.trim();
}

function Logs() {
  const [, tick] = useState(0);
  useEffect(() => {
    const id = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(id);
  }, []);
  const events = sockets.logs?.events ?? [];
  return (
    <div class="logs">
      {events.length === 0 ? <p class="muted">{t("settings.logs.empty")}</p> : null}
      <pre>
        {events
          .slice()
          .reverse()
          .map((e) => logLine(e))
          .join("\n")}
      </pre>
    </div>
  );
}
