// The sub-agents of a session, refreshed every 1.5 s while one of them runs; their messages
// are loaded only when asked for.
import { useEffect, useState } from "preact/hooks";
import { api, enc, errorMessage } from "../api/http";
import { usePoll } from "../api/poll";
import { t } from "../i18n";
import { EntryView, type Entry } from "./transcript";

export interface SubAgent {
  id: string;
  memberDisplayName?: string;
  memberEmoji?: string;
  memberRole?: string;
  status?: string;
  active?: boolean;
  messageCount?: number;
  lastResponse?: string;
  error?: string;
}

export const SUBAGENT_POLL_MS = 1500;

export function SubAgents({ sessionId }: { sessionId: string }) {
  const [list, setList] = useState<SubAgent[]>([]);
  const [error, setError] = useState("");
  const [open, setOpen] = useState<Record<string, Entry[] | string>>({});
  const load = async () => {
    try {
      const r = await api.get<{ subagents?: SubAgent[] }>(`/api/sessions/${enc(sessionId)}/subagents`);
      setList(r?.subagents ?? []);
      setError("");
    } catch (err) {
      setError(errorMessage(err));
      throw err;
    }
    return true;
  };
  useEffect(() => {
    void load().catch(() => {});
  }, [sessionId]);
  const running = list.some((a) => a.active || a.status === "running");
  usePoll(running, SUBAGENT_POLL_MS, load);
  const toggle = async (a: SubAgent) => {
    if (open[a.id] !== undefined) {
      const next = { ...open };
      delete next[a.id];
      return setOpen(next);
    }
    try {
      const r = await api.get<{ messages?: Entry[] }>(`/api/sessions/${enc(sessionId)}/subagents/${enc(a.id)}/messages`);
      setOpen({ ...open, [a.id]: r?.messages ?? [] });
    } catch (err) {
      setOpen({ ...open, [a.id]: errorMessage(err) });
    }
  };
  return (
    <div class="subagents" data-testid="subagents">
      {error ? <div class="error">{error}</div> : null}
      {list.length === 0 ? <p class="muted">{t("experts.subagents.empty")}</p> : null}
      <ul class="plain">
        {list.map((a) => {
          const msgs = open[a.id];
          return (
            <li key={a.id} data-subagent={a.id}>
              <span>{a.memberEmoji ?? ""} </span>
              <strong>{a.memberDisplayName || a.id}</strong> <span class="muted">{a.memberRole ?? ""}</span>{" "}
              <span class={`tool-status ${a.status ?? ""}`}>{a.status ?? ""}</span>{" "}
              <span class="muted">{t("experts.subagents.messages", { count: a.messageCount ?? 0 })}</span>{" "}
              <button class="link" onClick={() => toggle(a)}>
                {msgs === undefined ? t("experts.subagents.show") : t("chat.tool.hide")}
              </button>
              {a.error ? <div class="error">{a.error}</div> : null}
              {typeof msgs === "string" ? <div class="error">{msgs}</div> : null}
              {Array.isArray(msgs) ? (
                <div class="subagent-messages">
                  {msgs.map((e, i) => (
                    <EntryView key={e.id ?? i} e={e} sessionId={sessionId} />
                  ))}
                </div>
              ) : null}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
