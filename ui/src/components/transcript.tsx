// How stored and live transcript entries look: Markdown for assistant text, one line per tool
// call and result, plans with their step states, hosted items, attachments as links.
import { useState } from "preact/hooks";
import { api, enc, errorMessage } from "../api/http";
import { t } from "../i18n";
import { Markdown } from "./markdown";

export interface Entry {
  id?: string;
  seq?: number;
  role: string;
  content?: string;
  contents?: { type: string; text?: string; [k: string]: unknown }[];
  toolCallId?: string;
  toolName?: string;
  arguments?: unknown;
  summary?: string;
  hasDetail?: boolean;
  isError?: boolean;
  plan?: { title?: string; steps?: { title: string; status: string }[]; note?: string };
  attachments?: { ref?: string; id?: string; filename?: string; name?: string; mediaType?: string }[];
  agentId?: string;
  memberDisplayName?: string;
  memberEmoji?: string;
  memberRole?: string;
  hostedItem?: { type?: string; status?: string; [k: string]: unknown };
  notice?: boolean;
  error?: boolean;
  /** Kept on this page only: what a stopped run had streamed. */
  cancelled?: boolean;
}

const KEY_ARGS = ["command", "cmd", "path", "file_path", "filePath", "pattern", "query", "url", "name"];

export function keyArgument(args: unknown): string {
  if (!args || typeof args !== "object") return typeof args === "string" ? args : "";
  const a = args as Record<string, unknown>;
  for (const k of KEY_ARGS) if (typeof a[k] === "string" && a[k]) return String(a[k]);
  for (const v of Object.values(a)) if (typeof v === "string" && v) return v;
  return "";
}

export function entryText(e: Entry): string {
  if (e.content) return e.content;
  return (e.contents ?? [])
    .filter((c) => c.type === "text" && typeof c.text === "string")
    .map((c) => c.text)
    .join("");
}

function Member({ e }: { e: Entry }) {
  if (!e.agentId && !e.memberDisplayName) return null;
  return (
    <div class="member">
      {e.memberEmoji ? <span class="emoji">{e.memberEmoji}</span> : null}
      <strong>{e.memberDisplayName || e.agentId}</strong>
      {e.memberRole ? <span class="role">{e.memberRole}</span> : null}
    </div>
  );
}

function Attachments({ e, sessionId }: { e: Entry; sessionId: string }) {
  if (!e.attachments?.length) return null;
  return (
    <ul class="attachments">
      {e.attachments.map((a, i) => {
        const ref = a.ref || a.id || "";
        const name = a.filename || a.name || ref || t("chat.attachment");
        return (
          <li key={i}>
            {ref ? (
              <a href={`/api/attachments/${enc(ref)}?session_id=${enc(sessionId)}`} rel="noopener noreferrer" target="_blank">
                {name}
              </a>
            ) : (
              name
            )}
          </li>
        );
      })}
    </ul>
  );
}

function ToolResult({ e, sessionId }: { e: Entry; sessionId: string }) {
  const [full, setFull] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const load = async () => {
    if (full !== null) return setOpen(!open);
    try {
      const d = await api.get<{ content?: string; contents?: { type: string; text?: string }[] }>(
        `/api/sessions/${enc(sessionId)}/tool-results/${enc(e.toolCallId ?? "")}`,
      );
      setFull(d?.content || (d?.contents ?? []).map((c) => c.text ?? "").join("") || "");
      setOpen(true);
    } catch (err) {
      setFull(errorMessage(err));
      setOpen(true);
    }
  };
  return (
    <div class={`tool-result ${e.isError ? "failed" : ""}`}>
      <span class="tool-label">{e.isError ? t("chat.tool.failed") : t("chat.tool.result")}</span>
      <span class="tool-summary">{e.summary || t("chat.tool.noSummary")}</span>
      {e.hasDetail && e.toolCallId ? (
        <button class="link" onClick={load}>
          {open ? t("chat.tool.hide") : t("chat.tool.showFull")}
        </button>
      ) : null}
      {open && full !== null ? <pre class="tool-full">{full}</pre> : null}
    </div>
  );
}

export function EntryView({
  e,
  sessionId,
  onFork,
}: {
  e: Entry;
  sessionId: string;
  onFork?: (seq: number) => void;
}) {
  const fork =
    onFork && e.seq && (e.role === "user" || e.role === "assistant") ? (
      <button class="link fork" title={t("chat.fork")} onClick={() => onFork(e.seq!)}>
        {t("chat.fork")}
      </button>
    ) : null;
  switch (e.role) {
    case "user":
      return (
        <div class="entry user" data-seq={e.seq}>
          <div class="bubble">{entryText(e)}</div>
          <Attachments e={e} sessionId={sessionId} />
          {fork}
        </div>
      );
    case "assistant":
      return (
        <div class="entry assistant" data-seq={e.seq}>
          <Member e={e} />
          <Markdown text={entryText(e)} />
          {e.cancelled ? (
            <div class="run-mark" data-testid="cancelled-mark">
              {t("chat.cancelled")}
            </div>
          ) : null}
          <Attachments e={e} sessionId={sessionId} />
          {fork}
        </div>
      );
    case "toolCall":
      return (
        <div class="entry tool-call">
          <Member e={e} />
          <span class="tool-label">{e.toolName}</span> <code>{keyArgument(e.arguments)}</code>
        </div>
      );
    case "toolResult":
      return (
        <div class="entry">
          <ToolResult e={e} sessionId={sessionId} />
        </div>
      );
    case "plan":
      break;
    case "hostedItem":
      return (
        <div class="entry hosted">
          <span class="tool-label">{e.hostedItem?.type ?? t("chat.hosted")}</span> <span>{e.hostedItem?.status ?? ""}</span>
        </div>
      );
    case "notice":
      return <div class={`entry notice ${e.error ? "error" : ""}`}><pre>{e.content}</pre></div>;
  }
  if (e.plan) {
    return (
      <div class="entry plan">
        <strong>{e.plan.title || t("chat.plan")}</strong>
        <ol>
          {(e.plan.steps ?? []).map((s, i) => (
            <li key={i} class={`step ${s.status}`}>
              <span class="step-state">{t(`chat.plan.${s.status}`)}</span> {s.title}
            </li>
          ))}
        </ol>
        {e.plan.note ? <p>{e.plan.note}</p> : null}
      </div>
    );
  }
  const text = entryText(e);
  return text ? <div class="entry other"><pre>{text}</pre></div> : null;
}
