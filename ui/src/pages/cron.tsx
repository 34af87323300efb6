// Scheduled jobs of one session or of all: create, edit and delete. The A2A token is a
// write-only field: the server never sends it back and the form never fills it.
import { useEffect, useState } from "preact/hooks";
import { api, enc, errorMessage } from "../api/http";
import { t } from "../i18n";
import { notify, useStore } from "../store";

interface Job {
  id: string;
  session_id?: string;
  name?: string;
  prompt?: string;
  schedule?: string;
  oneshot?: boolean;
  mode?: string;
  work_dir?: string;
  a2a_target?: string;
  enabled?: boolean;
  next_run?: string;
  last_run?: string;
  last_status?: string;
  last_error?: string;
  run_count?: number;
}
interface Status {
  enabled?: boolean;
  running?: boolean;
  path?: string;
  jobs?: Job[];
}
interface Draft {
  id: string;
  sessionId: string;
  name: string;
  prompt: string;
  schedule: string;
  oneshot: boolean;
  mode: string;
  workDir: string;
  a2aTarget: string;
  a2aToken: string;
  enabled: boolean;
}

function draftOf(j: Job | null, sessionId: string): Draft {
  return {
    id: j?.id ?? "",
    sessionId: j?.session_id ?? sessionId,
    name: j?.name ?? "",
    prompt: j?.prompt ?? "",
    schedule: j?.schedule ?? "",
    oneshot: j?.oneshot ?? false,
    mode: j?.mode || "yolo",
    workDir: j?.work_dir ?? "",
    a2aTarget: j?.a2a_target ?? "",
    a2aToken: "",
    enabled: j?.enabled ?? true,
  };
}

export default function CronPage() {
  const st = useStore();
  const [sessionId, setSessionId] = useState(st.route.query.get("session") ?? "");
  const [status, setStatus] = useState<Status | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [error, setError] = useState("");
  const scope = (sid: string) => (sid ? `?sessionId=${enc(sid)}` : "");

  const load = async () => {
    try {
      setStatus((await api.get<Status>(`/api/cron${scope(sessionId)}`)) ?? {});
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  useEffect(() => void load(), [sessionId]);

  const save = async (e: Event) => {
    e.preventDefault();
    if (!draft) return;
    if (!draft.name.trim()) return setError(t("cron.nameRequired"));
    if (!draft.prompt.trim()) return setError(t("cron.promptRequired"));
    if (!draft.sessionId.trim()) return setError(t("cron.sessionRequired"));
    const body: Record<string, unknown> = {
      sessionId: draft.sessionId.trim(),
      name: draft.name,
      prompt: draft.prompt,
      schedule: draft.schedule,
      oneshot: draft.oneshot,
      mode: draft.mode,
      enabled: draft.enabled,
      a2aTarget: draft.a2aTarget,
    };
    if (draft.workDir.trim()) body.workDir = draft.workDir;
    // An empty token field keeps the stored token.
    if (draft.a2aToken.trim()) body.a2aToken = draft.a2aToken;
    try {
      if (draft.id) await api.patch(`/api/cron/${enc(draft.id)}${scope(draft.sessionId.trim())}`, body);
      else await api.post(`/api/cron${scope(draft.sessionId.trim())}`, body);
      setDraft(null);
      setError("");
      notify(t("settings.saved"), "info");
      void load();
    } catch (err) {
      setError(errorMessage(err));
    }
  };

  const remove = async (j: Job) => {
    if (!confirm(t("cron.confirmDelete", { name: j.name || j.id }))) return;
    try {
      await api.del(`/api/cron/${enc(j.id)}${scope(j.session_id || sessionId)}`);
      void load();
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const set = (k: keyof Draft, v: unknown) => draft && setDraft({ ...draft, [k]: v });
  const jobs = status?.jobs ?? [];
  return (
    <div class="page cron-page">
      <h2>{t("nav.cron")}</h2>
      {status && status.enabled === false ? <div class="banner">{t("cron.disabled")}</div> : null}
      <div class="toolbar">
        <select data-testid="cron-session" value={sessionId} onChange={(e) => setSessionId((e.target as HTMLSelectElement).value)}>
          <option value="">{t("cron.allSessions")}</option>
          {st.sessions.map((s) => (
            <option key={s.id} value={s.id}>
              {s.title || s.id}
            </option>
          ))}
        </select>
        <button class="primary" data-testid="cron-new" onClick={() => (setDraft(draftOf(null, sessionId)), setError(""))}>
          {t("cron.new")}
        </button>
        {status ? <span class="muted">{status.running ? t("cron.running") : t("cron.stopped")}</span> : null}
      </div>
      {status && jobs.length === 0 ? <p class="muted">{t("cron.empty")}</p> : null}
      <table class="table" data-testid="cron-table">
        <tbody>
          {jobs.map((j) => (
            <tr key={j.id} data-job={j.id}>
              <td>
                <strong>{j.name}</strong>
                <div class="muted">{j.schedule || (j.oneshot ? t("cron.oneshot") : "")}</div>
              </td>
              <td class="muted">{j.enabled ? t("cron.enabled") : t("cron.paused")}</td>
              <td class="muted">{j.next_run ? t("cron.nextRun", { time: new Date(j.next_run).toLocaleString() }) : ""}</td>
              <td class="muted">{j.last_status ?? ""}</td>
              <td class="row-actions">
                <button onClick={() => (setDraft(draftOf(j, sessionId)), setError(""))} data-testid="cron-edit">
                  {t("cron.edit")}
                </button>{" "}
                <button class="danger" onClick={() => remove(j)} data-testid="cron-delete">
                  {t("common.delete")}
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {draft ? (
        <form class="form card" onSubmit={save} data-testid="cron-form">
          <label>
            {t("cron.session")}
            <select value={draft.sessionId} onChange={(e) => set("sessionId", (e.target as HTMLSelectElement).value)} data-testid="cron-form-session" disabled={!!draft.id}>
              <option value="">{t("cron.chooseSession")}</option>
              {st.sessions.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.title || s.id}
                </option>
              ))}
              {draft.sessionId && !st.sessions.some((s) => s.id === draft.sessionId) ? <option value={draft.sessionId}>{draft.sessionId}</option> : null}
            </select>
          </label>
          <label>
            {t("cron.name")}
            <input name="name" value={draft.name} onInput={(e) => set("name", (e.target as HTMLInputElement).value)} />
          </label>
          <label>
            {t("cron.prompt")}
            <textarea name="prompt" value={draft.prompt} onInput={(e) => set("prompt", (e.target as HTMLTextAreaElement).value)} />
          </label>
          <label>
            {t("cron.schedule")}
            <input name="schedule" value={draft.schedule} placeholder="*/30 * * * *" onInput={(e) => set("schedule", (e.target as HTMLInputElement).value)} />
          </label>
          <label class="switch">
            <input type="checkbox" checked={draft.oneshot} onChange={() => set("oneshot", !draft.oneshot)} /> {t("cron.oneshot")}
          </label>
          <label>
            {t("chat.mode")}
            <select value={draft.mode} onChange={(e) => set("mode", (e.target as HTMLSelectElement).value)}>
              <option value="yolo">{t("chat.mode.yolo")}</option>
              <option value="agent">{t("chat.mode.agent")}</option>
            </select>
          </label>
          <label>
            {t("cron.workDir")}
            <input value={draft.workDir} onInput={(e) => set("workDir", (e.target as HTMLInputElement).value)} />
          </label>
          <label>
            {t("cron.a2aTarget")}
            <input value={draft.a2aTarget} onInput={(e) => set("a2aTarget", (e.target as HTMLInputElement).value)} />
          </label>
          <label>
            {t("cron.a2aToken")}
            <input
              name="a2aToken"
              type="password"
              autocomplete="new-password"
              value={draft.a2aToken}
              placeholder={draft.id ? t("cron.tokenKept") : ""}
              onInput={(e) => set("a2aToken", (e.target as HTMLInputElement).value)}
            />
          </label>
          <label class="switch">
            <input type="checkbox" checked={draft.enabled} onChange={() => set("enabled", !draft.enabled)} /> {t("cron.enabled")}
          </label>
          {error ? <div class="error" data-testid="cron-error">{error}</div> : null}
          <div class="actions">
            <button class="primary" type="submit" data-testid="cron-save">
              {t("common.save")}
            </button>{" "}
            <button type="button" onClick={() => setDraft(null)}>
              {t("common.cancel")}
            </button>
          </div>
        </form>
      ) : null}
    </div>
  );
}
