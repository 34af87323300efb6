// The remaining settings tabs: channels (WeChat, Feishu, bindings, a session's channel tools,
// delivery failures), MCP servers, memory and the skill hub markets.
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, api, enc, errorMessage } from "../api/http";
import { usePoll } from "../api/poll";
import { loadOverview } from "../boot";
import { t } from "../i18n";
import { notify, useStore } from "../store";

type Doc = Record<string, unknown>;
const MASK = "\u2022";

export const WECHAT_POLL_MS = 2000;
// While the login is in one of these states the page keeps asking; any other ends the poll.
export const WECHAT_WAITING = new Set(["starting", "pending", "scanned", "expired"]);

function sameOriginPath(u: unknown): string {
  const s = typeof u === "string" ? u : "";
  return s.startsWith("/") && !s.startsWith("//") ? s : "";
}
function httpLink(u: unknown): string {
  const s = typeof u === "string" ? u : "";
  return /^https?:\/\//i.test(s) ? s : "";
}

async function loadServeConfig(): Promise<Doc> {
  return ((await api.get<Doc>("/api/serve/config")) ?? {}) as Doc;
}

export function ChannelsTab() {
  const [cfg, setCfg] = useState<Doc | null>(null);
  const reload = async () => {
    try {
      setCfg(await loadServeConfig());
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  useEffect(() => void reload(), []);
  if (!cfg) return <div class="muted">{t("common.loading")}</div>;
  const channels = (cfg.channels ?? {}) as Record<string, Doc>;
  return (
    <div class="form">
      <WechatSection conf={channels.wechat ?? {}} onSaved={reload} />
      <FeishuSection conf={channels.feishu ?? {}} onSaved={reload} />
      <Bindings />
      <ChannelTools />
      <Deliveries />
    </div>
  );
}

async function patchChannel(platform: string, body: Doc): Promise<boolean> {
  try {
    const r = await api.patch<{ restart?: { required?: boolean } }>(`/api/serve/config/channels/${platform}`, body);
    notify(r?.restart?.required ? t("settings.channels.restart") : t("settings.saved"), "info");
    void loadOverview();
    return true;
  } catch (err) {
    notify(errorMessage(err));
    return false;
  }
}

function WechatSection({ conf, onSaved }: { conf: Doc; onSaved: () => void }) {
  const [enabled, setEnabled] = useState(conf.enabled === true);
  const [workDir, setWorkDir] = useState(String(conf.workDir ?? ""));
  const [login, setLogin] = useState<Doc | null>(null);
  const [notice, setNotice] = useState("");
  const state = String(login?.state ?? login?.status ?? "");
  const waiting = WECHAT_WAITING.has(state);
  usePoll(waiting, WECHAT_POLL_MS, async () => {
    setLogin((await api.get<Doc>("/api/channels/wechat/login")) ?? {});
    return true;
  });
  const start = async () => {
    setNotice("");
    try {
      setLogin((await api.post<Doc>("/api/channels/wechat/login", {})) ?? {});
    } catch (err) {
      // Without the channel runtime the server answers with a refusal; it is shown as it is.
      setNotice(errorMessage(err));
    }
  };
  const cancel = async () => {
    try {
      setLogin((await api.del<Doc>("/api/channels/wechat/login", {})) ?? {});
    } catch (err) {
      setNotice(errorMessage(err));
    }
  };
  const qr = sameOriginPath(login?.qrUrl);
  const open = httpLink(login?.qrOpenUrl);
  return (
    <fieldset data-testid="wechat">
      <legend>{t("settings.channels.wechat")}</legend>
      <label class="switch">
        <input type="checkbox" checked={enabled} onChange={() => setEnabled(!enabled)} data-testid="wechat-enabled" /> {t("cron.enabled")}
      </label>
      <label>
        {t("settings.channels.workDir")}
        <input value={workDir} onInput={(e) => setWorkDir((e.target as HTMLInputElement).value)} />
      </label>
      <div class="actions">
        <button class="primary" onClick={async () => (await patchChannel("wechat", { enabled, workDir })) && onSaved()} data-testid="wechat-save">
          {t("common.save")}
        </button>{" "}
        <button onClick={start} data-testid="wechat-login">
          {t("settings.channels.login")}
        </button>{" "}
        {waiting ? <button onClick={cancel}>{t("common.cancel")}</button> : null}
      </div>
      {notice ? (
        <div class="banner" data-testid="wechat-notice">
          {notice}
        </div>
      ) : null}
      {login ? (
        <div data-testid="wechat-state">
          {t("settings.channels.loginState", { state: state || "-" })}
          {login.loggedIn ? ` ${t("settings.channels.loggedIn")}` : ""}
          {qr ? (
            <div>
              <img src={qr} alt={t("settings.channels.qr")} width={200} height={200} />
            </div>
          ) : null}
          {open ? (
            <a href={open} rel="noopener noreferrer" target="_blank">
              {t("settings.channels.openQr")}
            </a>
          ) : null}
          {typeof login.error === "string" && login.error ? <div class="error">{login.error}</div> : null}
        </div>
      ) : null}
    </fieldset>
  );
}

function FeishuSection({ conf, onSaved }: { conf: Doc; onSaved: () => void }) {
  const [enabled, setEnabled] = useState(conf.enabled === true);
  const [appId, setAppId] = useState(String(conf.appId ?? ""));
  const [secret, setSecret] = useState("");
  const [workDir, setWorkDir] = useState(String(conf.workDir ?? ""));
  const stored = String(conf.appSecret ?? "");
  const save = async () => {
    const body: Doc = { enabled, appId: appId.trim(), workDir: workDir.trim() };
    // The stored secret is never sent back; an empty field keeps it.
    if (secret.trim() && !secret.includes(MASK)) body.appSecret = secret.trim();
    if (await patchChannel("feishu", body)) {
      setSecret("");
      onSaved();
    }
  };
  return (
    <fieldset data-testid="feishu">
      <legend>{t("settings.channels.feishu")}</legend>
      <label class="switch">
        <input type="checkbox" checked={enabled} onChange={() => setEnabled(!enabled)} /> {t("cron.enabled")}
      </label>
      <label>
        {t("settings.channels.appId")}
        <input value={appId} onInput={(e) => setAppId((e.target as HTMLInputElement).value)} data-testid="feishu-app-id" />
      </label>
      <label>
        {t("settings.channels.appSecret")}
        <input
          type="password"
          autocomplete="new-password"
          value={secret}
          placeholder={stored ? stored : ""}
          onInput={(e) => setSecret((e.target as HTMLInputElement).value)}
          data-testid="feishu-secret"
        />
      </label>
      <label>
        {t("settings.channels.workDir")}
        <input value={workDir} onInput={(e) => setWorkDir((e.target as HTMLInputElement).value)} />
      </label>
      <div class="actions">
        <button class="primary" onClick={save} data-testid="feishu-save">
          {t("common.save")}
        </button>
      </div>
    </fieldset>
  );
}

interface Binding {
  sessionId?: string;
  channelType?: string;
  channelId?: string;
  [k: string]: unknown;
}

function bindingList(body: unknown): Binding[] {
  if (Array.isArray(body)) return body as Binding[];
  const b = (body ?? {}) as Doc;
  const l = b.bindings ?? b.items;
  return Array.isArray(l) ? (l as Binding[]) : [];
}

function Bindings() {
  const st = useStore();
  const [list, setList] = useState<Binding[]>([]);
  const [target, setTarget] = useState<Record<string, string>>({});
  const load = async () => {
    try {
      setList(bindingList(await api.get("/api/session-bindings")));
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  useEffect(() => void load(), []);
  const move = async (b: Binding) => {
    const to = target[`${b.channelType}/${b.channelId}`];
    if (!to || !b.sessionId) return;
    try {
      await api.put(`/api/sessions/${enc(to)}/bindings`, { channelType: b.channelType, channelId: b.channelId, fromSessionId: b.sessionId, toSessionId: to });
      void load();
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  return (
    <fieldset data-testid="bindings">
      <legend>{t("settings.channels.bindings")}</legend>
      {list.length === 0 ? <p class="muted">{t("settings.channels.noBindings")}</p> : null}
      {list.map((b) => {
        const k = `${b.channelType}/${b.channelId}`;
        return (
          <div key={k} class="row">
            <code>{k}</code> → <code>{b.sessionId}</code>{" "}
            <select value={target[k] ?? ""} onChange={(e) => setTarget({ ...target, [k]: (e.target as HTMLSelectElement).value })}>
              <option value="">{t("settings.channels.moveTo")}</option>
              {st.sessions
                .filter((s) => s.id !== b.sessionId)
                .map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.title || s.id}
                  </option>
                ))}
            </select>{" "}
            <button onClick={() => move(b)}>{t("settings.channels.move")}</button>
          </div>
        );
      })}
    </fieldset>
  );
}

interface ToolItem {
  name: string;
  enabled?: boolean;
  available?: boolean;
  unavailableReason?: string;
  label?: string;
  description?: string;
}

function ChannelTools() {
  const [bound, setBound] = useState<Binding[]>([]);
  const [sid, setSid] = useState("");
  const [tools, setTools] = useState<ToolItem[] | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    api
      .get("/api/session-bindings")
      .then((b) => setBound(bindingList(b)))
      .catch(() => setBound([]));
  }, []);
  useEffect(() => {
    if (!sid) return setTools(null);
    const platform = bound.find((b) => b.sessionId === sid)?.channelType ?? "";
    void (async () => {
      try {
        const [cat, cur] = await Promise.all([
          api.get<{ tools?: ToolItem[] }>(`/api/session-tools/catalog?platform=${enc(platform)}`),
          api.get<{ tools?: ToolItem[] }>(`/api/sessions/${enc(sid)}/channel-tools`),
        ]);
        const on = new Map((cur?.tools ?? []).map((x) => [x.name, x.enabled === true]));
        setTools((cat?.tools ?? []).map((x) => ({ ...x, enabled: on.get(x.name) ?? x.enabled === true })));
        setError("");
      } catch (err) {
        setError(errorMessage(err));
        setTools(null);
      }
    })();
  }, [sid]);
  const save = async () => {
    if (!tools) return;
    try {
      await api.put(`/api/sessions/${enc(sid)}/channel-tools`, { tools: tools.map((x) => ({ name: x.name, enabled: !!x.enabled })) });
      notify(t("settings.saved"), "info");
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  return (
    <fieldset data-testid="channel-tools">
      <legend>{t("settings.channels.tools")}</legend>
      <select value={sid} onChange={(e) => setSid((e.target as HTMLSelectElement).value)}>
        <option value="">{t("settings.channels.chooseBound")}</option>
        {bound.map((b) => (
          <option key={`${b.channelType}/${b.channelId}`} value={b.sessionId}>
            {`${b.channelType}/${b.channelId}`}
          </option>
        ))}
      </select>
      {error ? <div class="error">{error}</div> : null}
      {(tools ?? []).map((x, i) => (
        <label key={x.name} class="switch" title={x.unavailableReason ?? ""}>
          <input
            type="checkbox"
            checked={!!x.enabled}
            disabled={x.available === false}
            onChange={() => setTools(tools!.map((y, j) => (j === i ? { ...y, enabled: !y.enabled } : y)))}
          />{" "}
          {x.label || x.name}
        </label>
      ))}
      {tools ? <button onClick={save}>{t("common.save")}</button> : null}
    </fieldset>
  );
}

function Deliveries() {
  const [rows, setRows] = useState<Doc[]>([]);
  const [error, setError] = useState("");
  const load = async () => {
    try {
      const r = await api.get<{ deliveries?: Doc[] }>("/api/deliveries/failures");
      setRows(r?.deliveries ?? []);
      setError("");
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  useEffect(() => void load(), []);
  const retry = async (id: string) => {
    try {
      await api.post("/api/deliveries/retry", { operationId: id });
      void load();
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  return (
    <fieldset data-testid="deliveries">
      <legend>{t("settings.channels.deliveries")}</legend>
      {error ? <div class="muted">{error}</div> : null}
      {!error && rows.length === 0 ? <p class="muted">{t("settings.channels.noFailures")}</p> : null}
      {rows.map((d) => {
        const id = String(d.operationId ?? d.id ?? "");
        return (
          <div key={id} class="row">
            <code>{id}</code> <span class="muted">{String(d.status ?? d.state ?? "")}</span> <span>{String(d.error ?? d.lastError ?? "")}</span>{" "}
            <button onClick={() => retry(id)}>{t("chat.retry")}</button>
          </div>
        );
      })}
    </fieldset>
  );
}

/** A JSON editor of one MCP configuration file: the global one or a session's. */
export function MCPEditor({ path }: { path: string }) {
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  // What the editor holds now: an answer that arrives after the user typed on must not
  // replace what was typed.
  const typed = useRef("");
  const show = (value: string) => {
    typed.current = value;
    setText(value);
  };
  useEffect(() => {
    api
      .get(path)
      .then((d) => show(JSON.stringify(d ?? {}, null, 2)))
      .catch((err) => setError(errorMessage(err)));
  }, [path]);
  const save = async () => {
    const sent = text;
    let doc: unknown;
    try {
      doc = JSON.parse(sent);
    } catch (err) {
      return setError(t("settings.serve.invalidJSON", { message: String((err as Error).message) }));
    }
    try {
      const saved = await api.put(path, doc);
      if (typed.current === sent) {
        show(JSON.stringify(saved ?? {}, null, 2));
        setError("");
      }
      notify(t("settings.saved"), "info");
    } catch (err) {
      if (typed.current === sent) setError(errorMessage(err));
    }
  };
  return (
    <div class="form">
      <textarea class="code" rows={14} value={text} onInput={(e) => show((e.target as HTMLTextAreaElement).value)} data-testid="mcp-text" />
      {error ? <div class="error" data-testid="mcp-error">{error}</div> : null}
      <button class="primary" onClick={save} data-testid="mcp-save">
        {t("common.save")}
      </button>
    </div>
  );
}

export function MCPTab() {
  return (
    <div>
      <p class="muted">{t("settings.mcp.hint")}</p>
      <MCPEditor path="/api/mcp" />
    </div>
  );
}

export function MemoryTab() {
  const [doc, setDoc] = useState<{ enabled?: boolean; content?: string; path?: string } | null>(null);
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  useEffect(() => {
    api
      .get<{ enabled?: boolean; content?: string; path?: string }>("/api/memory")
      .then((d) => (setDoc(d ?? {}), setText(d?.content ?? "")))
      .catch((err) => setError(errorMessage(err)));
  }, []);
  if (!doc) return error ? <div class="error">{error}</div> : <div class="muted">{t("common.loading")}</div>;
  const off = doc.enabled === false;
  const save = async () => {
    try {
      const d = await api.put<{ content?: string }>("/api/memory", { content: text });
      setText(d?.content ?? text);
      setError("");
      notify(t("settings.saved"), "info");
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  return (
    <div class="form">
      {off ? <div class="banner" data-testid="memory-off">{t("settings.memory.off")}</div> : <p class="muted">{doc.path ?? ""}</p>}
      <textarea class="code" rows={16} value={text} readOnly={off} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} data-testid="memory-text" />
      {error ? <div class="error">{error}</div> : null}
      {!off ? (
        <button class="primary" onClick={save} data-testid="memory-save">
          {t("common.save")}
        </button>
      ) : null}
    </div>
  );
}

export function SkillHubTab() {
  const [doc, setDoc] = useState<Doc | null>(null);
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  useEffect(() => {
    api
      .get<Doc>("/api/settings")
      .then((d) => (setDoc(d ?? {}), setText(JSON.stringify((d ?? {}).skillHub ?? {}, null, 2))))
      .catch((err) => setError(errorMessage(err)));
  }, []);
  if (!doc) return error ? <div class="error">{error}</div> : <div class="muted">{t("common.loading")}</div>;
  const save = async () => {
    let hub: unknown;
    try {
      hub = JSON.parse(text);
    } catch (err) {
      return setError(t("settings.serve.invalidJSON", { message: String((err as Error).message) }));
    }
    try {
      // Settings go back whole; masked keys are recognised by the server and keep their value.
      await api.put("/api/settings", { ...doc, skillHub: hub });
      setError("");
      notify(t("settings.saved"), "info");
    } catch (err) {
      setError(err instanceof ApiError ? err.info.message : errorMessage(err));
    }
  };
  return (
    <div class="form">
      <p class="muted">{t("settings.skillhub.hint")}</p>
      <textarea class="code" rows={14} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      {error ? <div class="error">{error}</div> : null}
      <button class="primary" onClick={save}>
        {t("common.save")}
      </button>
    </div>
  );
}
