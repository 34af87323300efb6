// Expert bundles and the expert of a chosen session: bind and clear in place; switching to
// another expert forks the session and opens the fork.
import { useEffect, useState } from "preact/hooks";
import { ApiError, api, enc, errorMessage, randomKey } from "../api/http";
import { refreshSessions } from "../boot";
import { SubAgents } from "../components/subagents";
import { language, t } from "../i18n";
import { navigate, notify, useStore } from "../store";

type Localized = { zh?: string; en?: string } | string | undefined;
interface Expert {
  id: string;
  expertType?: string;
  displayName?: Localized;
  source?: string;
  invalid?: boolean;
  reason?: string;
}
interface ExpertDetail extends Expert {
  defaultInitPrompt?: Localized;
  quickPrompts?: Localized[];
  members?: { id: string; name?: Localized; profession?: Localized; avatar?: string; role?: string }[];
}

export function localized(v: Localized): string {
  if (!v) return "";
  if (typeof v === "string") return v;
  return (language() === "en" ? v.en || v.zh : v.zh || v.en) ?? "";
}

export default function ExpertsPage() {
  const st = useStore();
  const [sessionId, setSessionId] = useState(st.route.query.get("session") ?? "");
  const [experts, setExperts] = useState<Expert[] | null>(null);
  const [current, setCurrent] = useState<Expert | null>(null);
  const [detail, setDetail] = useState<ExpertDetail | null>(null);
  const [busy, setBusy] = useState(false);

  const load = async () => {
    try {
      const q = sessionId ? `?sessionId=${enc(sessionId)}` : "";
      const r = await api.get<{ experts?: Expert[] }>(`/api/experts${q}`);
      setExperts(r?.experts ?? []);
    } catch (err) {
      notify(errorMessage(err));
      setExperts([]);
    }
    if (!sessionId) return setCurrent(null);
    try {
      const s = await api.get<{ expert?: Expert }>(`/api/sessions/${enc(sessionId)}/expert`);
      setCurrent(s?.expert ?? null);
    } catch (err) {
      setCurrent(null);
      if (!(err instanceof ApiError && err.status === 404)) notify(errorMessage(err));
    }
  };
  useEffect(() => void load(), [sessionId]);

  const show = async (e: Expert) => {
    try {
      const path = sessionId ? `/api/sessions/${enc(sessionId)}/expert/${enc(e.id)}` : `/api/experts/${enc(e.id)}`;
      setDetail(await api.get<ExpertDetail>(path));
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const bind = async (expertId: string) => {
    if (!sessionId) return notify(t("experts.chooseSession"));
    setBusy(true);
    try {
      const s = await api.patch<{ expert?: Expert }>(`/api/sessions/${enc(sessionId)}/expert`, { expertId });
      setCurrent(s?.expert ?? null);
      notify(expertId ? t("experts.bound") : t("experts.cleared"), "info");
    } catch (err) {
      // A session that already talked with another expert keeps it; the switch is a fork.
      if (err instanceof ApiError && err.info.code === "expert_switch_requires_fork") {
        if (confirm(t("experts.confirmFork"))) await forkTo(expertId);
      } else {
        notify(errorMessage(err));
      }
    } finally {
      setBusy(false);
    }
  };

  const forkTo = async (expertId: string) => {
    try {
      const r = await api.post<{ sessionId?: string }>(
        `/api/sessions/${enc(sessionId)}/fork`,
        { expertId },
        { headers: { "Idempotency-Key": randomKey("webui-fork-") } },
      );
      void refreshSessions();
      if (r?.sessionId) navigate(`#/chat?session=${encodeURIComponent(r.sessionId)}`);
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  return (
    <div class="page experts-page">
      <h2>{t("nav.experts")}</h2>
      <label class="inline">
        {t("experts.session")}{" "}
        <select data-testid="expert-session" value={sessionId} onChange={(e) => setSessionId((e.target as HTMLSelectElement).value)}>
          <option value="">{t("experts.noSession")}</option>
          {st.sessions.map((s) => (
            <option key={s.id} value={s.id}>
              {s.title || s.id}
            </option>
          ))}
          {sessionId && !st.sessions.some((s) => s.id === sessionId) ? <option value={sessionId}>{sessionId}</option> : null}
        </select>
      </label>
      {sessionId ? (
        <p data-testid="current-expert">
          {t("experts.current")}: <strong>{current ? localized(current.displayName) || current.id : t("experts.none")}</strong>{" "}
          {current ? (
            <button disabled={busy} onClick={() => bind("")} data-testid="clear-expert">
              {t("experts.clear")}
            </button>
          ) : null}
        </p>
      ) : null}
      {experts === null ? <div class="muted">{t("common.loading")}</div> : null}
      {experts && experts.length === 0 ? <div class="muted">{t("experts.empty")}</div> : null}
      <table class="table" data-testid="experts-table">
        <tbody>
          {(experts ?? []).map((e) => (
            <tr key={e.id} data-expert={e.id}>
              <td>
                <button class="link" onClick={() => show(e)}>
                  {localized(e.displayName) || e.id}
                </button>
                {e.invalid ? <div class="error">{e.reason || t("experts.invalid")}</div> : null}
              </td>
              <td class="muted">{e.expertType ?? ""}</td>
              <td class="muted">{e.source ?? ""}</td>
              <td class="row-actions">
                {sessionId && current?.id !== e.id ? (
                  <button disabled={busy || e.invalid} onClick={() => bind(e.id)} data-testid="bind-expert">
                    {current ? t("experts.switch") : t("experts.bind")}
                  </button>
                ) : null}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {detail ? (
        <div class="card" data-testid="expert-detail">
          <h3>{localized(detail.displayName) || detail.id}</h3>
          {detail.defaultInitPrompt ? <p class="pre">{localized(detail.defaultInitPrompt)}</p> : null}
          {detail.members?.length ? (
            <ul class="plain">
              {detail.members.map((m) => (
                <li key={m.id}>
                  {m.avatar ?? ""} <strong>{localized(m.name) || m.id}</strong> <span class="muted">{localized(m.profession)}</span>{" "}
                  <span class="muted">{m.role ?? ""}</span>
                </li>
              ))}
            </ul>
          ) : null}
          {detail.quickPrompts?.length ? (
            <ul>
              {detail.quickPrompts.map((p, i) => (
                <li key={i}>{localized(p)}</li>
              ))}
            </ul>
          ) : null}
          <button onClick={() => setDetail(null)}>{t("common.close")}</button>
        </div>
      ) : null}
      {sessionId ? (
        <section>
          <h3>{t("experts.subagents")}</h3>
          <SubAgents key={sessionId} sessionId={sessionId} />
        </section>
      ) : null}
    </div>
  );
}
