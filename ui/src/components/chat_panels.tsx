// The chat page's side panels, loaded with their own chunk: background runs (reconnect,
// abandon, recover), sub-agents, active skills, the session's MCP servers, the export and the
// trajectory.
import { useEffect, useState } from "preact/hooks";
import { ApiError, api, enc, errorMessage, request } from "../api/http";
import { t } from "../i18n";
import { MCPEditor } from "../pages/settings_tabs";
import { notify } from "../store";
import { SubAgents } from "./subagents";
import type { Entry } from "./transcript";

const PANELS = ["background", "subagents", "skills", "mcp", "export", "trajectory"] as const;
type Panel = (typeof PANELS)[number];

export function ChatPanels({
  sessionId,
  runId,
  entries,
  onSkills,
  onRun,
}: {
  sessionId: string;
  runId: string;
  entries: Entry[];
  onSkills: (names: string[]) => void;
  onRun: (reply: { sessionId: string; runId?: string; status?: string }) => void;
}) {
  const [panel, setPanel] = useState<Panel | "">("");
  return (
    <div class="chat-panels">
      <div class="tabs">
        {PANELS.map((p) => (
          <button key={p} class={p === panel ? "active" : ""} data-panel={p} onClick={() => setPanel(panel === p ? "" : p)}>
            {t(`chat.panel.${p}`)}
          </button>
        ))}
      </div>
      {panel === "background" ? <BackgroundRuns sessionId={sessionId} runId={runId} entries={entries} onRun={onRun} /> : null}
      {panel === "subagents" ? <SubAgents sessionId={sessionId} /> : null}
      {panel === "skills" ? <ActiveSkills sessionId={sessionId} onSkills={onSkills} /> : null}
      {panel === "mcp" ? <MCPEditor path={`/api/sessions/${enc(sessionId)}/mcp`} /> : null}
      {panel === "export" ? <Export sessionId={sessionId} /> : null}
      {panel === "trajectory" ? <Trajectory sessionId={sessionId} /> : null}
    </div>
  );
}

interface ResponseRun {
  localRunId: string;
  state?: string;
  provider?: string;
  responseId?: string;
  cancelRequested?: boolean;
  updatedAt?: string;
}
const SETTLED = new Set(["completed", "failed", "cancelled", "canceled", "incomplete", "expired", "interrupted", "abandoned"]);

// Tool calls of the transcript that never got a result: the candidates for a recovery.
export function interruptedCalls(entries: Entry[]): { id: string; name: string }[] {
  const done = new Set(entries.filter((e) => e.role === "toolResult" && e.toolCallId).map((e) => e.toolCallId));
  const out: { id: string; name: string }[] = [];
  for (const e of entries) {
    if (e.role === "toolCall" && e.toolCallId && !done.has(e.toolCallId)) out.push({ id: e.toolCallId, name: e.toolName ?? "" });
  }
  return out;
}

function BackgroundRuns({
  sessionId,
  runId,
  entries,
  onRun,
}: {
  sessionId: string;
  runId: string;
  entries: Entry[];
  onRun: (reply: { sessionId: string; runId?: string; status?: string }) => void;
}) {
  // runId: the session's current background run, from the runtime snapshot.
  const [runs, setRuns] = useState<ResponseRun[] | null>(null);
  const [unavailable, setUnavailable] = useState("");
  const [recovering, setRecovering] = useState<string>("");
  const [picked, setPicked] = useState<Set<string>>(new Set());
  // The session run that owns each background run: the run a reconnect is followed as.
  const [owners, setOwners] = useState<Map<string, string>>(new Map());
  const q = `session_id=${enc(sessionId)}`;
  const load = async () => {
    const ids: string[] = [];
    const owned = new Map<string, string>();
    try {
      // A background run has its own id, announced by the run events of the session run.
      const ev = await api.get<{ events?: { runId?: string; data?: { responseRunId?: string } }[] }>(`/api/sessions/${enc(sessionId)}/run-events?limit=200`);
      for (const e of ev?.events ?? []) {
        const id = e.data?.responseRunId;
        if (id && !ids.includes(id)) ids.push(id);
        if (id && e.runId) owned.set(id, e.runId);
      }
      setOwners(owned);
    } catch {
      /* the current run is still asked for */
    }
    if (runId && !ids.includes(runId)) ids.push(runId);
    const found: ResponseRun[] = [];
    for (const id of ids.slice(-5).reverse()) {
      try {
        const r = await api.get<ResponseRun>(`/api/responses/runs/${enc(id)}?${q}`);
        if (r) found.push(r);
      } catch (err) {
        if (err instanceof ApiError && err.status === 501) {
          setUnavailable(err.info.message);
          break;
        }
        // 404: an ordinary run, not a background one.
      }
    }
    setRuns(found);
  };
  useEffect(() => void load(), [sessionId, runId]);

  // Only a reattached run is followed, and as its session run: a run that had already ended
  // leaves the composer as it is.
  const reconnect = async (r: ResponseRun) => {
    try {
      const reply = await api.post<{ reattached?: boolean }>(`/api/responses/runs/${enc(r.localRunId)}/reconnect?${q}`, {});
      const owner = owners.get(r.localRunId);
      if (reply?.reattached) {
        notify(t("chat.background.reconnected"), "info");
        if (owner) onRun({ sessionId, runId: owner, status: "running" });
      } else {
        notify(t("chat.background.ended"), "info");
      }
      void load();
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  const abandon = async (r: ResponseRun) => {
    if (!confirm(t("chat.background.confirmAbandon"))) return;
    try {
      const a = await api.post<{ abandonedToolExecutions?: number }>(`/api/responses/runs/${enc(r.localRunId)}/abandon?${q}`, {});
      notify(t("chat.background.abandoned", { count: a?.abandonedToolExecutions ?? 0 }), "info");
      void load();
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  const recover = async (r: ResponseRun) => {
    const ids = [...picked];
    if (ids.length < 1 || ids.length > 32) return notify(t("chat.background.pick"));
    if (!confirm(t("chat.background.confirmRecover", { count: ids.length }))) return;
    try {
      const reply = await api.post<{ runId?: string; sessionId?: string; status?: string }>(
        `/api/responses/runs/${enc(r.localRunId)}/recover?${q}`,
        { confirm: true, toolCallIds: ids },
      );
      setRecovering("");
      setPicked(new Set());
      onRun({ sessionId: reply?.sessionId || sessionId, runId: reply?.runId, status: reply?.status });
      void load();
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  const calls = interruptedCalls(entries);
  if (runs === null) return <div class="muted">{t("common.loading")}</div>;
  return (
    <div data-testid="background-runs">
      {unavailable ? <p class="muted">{unavailable}</p> : null}
      {!unavailable && runs.length === 0 ? <p class="muted">{t("chat.background.none")}</p> : null}
      {runs.map((r) => {
        const settled = SETTLED.has(String(r.state ?? ""));
        return (
          <div key={r.localRunId} class="card" data-background-run={r.localRunId}>
            <div>
              <code>{r.localRunId}</code> <strong data-testid="background-state">{r.state ?? ""}</strong> <span class="muted">{r.provider ?? ""}</span>{" "}
              <span class="muted">{r.updatedAt ? new Date(r.updatedAt).toLocaleString() : ""}</span>
            </div>
            <div class="actions">
              <button onClick={() => reconnect(r)} data-testid="background-reconnect">
                {t("chat.background.reconnect")}
              </button>{" "}
              {settled ? (
                <>
                  <button onClick={() => setRecovering(recovering === r.localRunId ? "" : r.localRunId)} data-testid="background-recover">
                    {t("chat.background.recover")}
                  </button>{" "}
                  <button class="danger" onClick={() => abandon(r)} data-testid="background-abandon">
                    {t("chat.background.abandon")}
                  </button>
                </>
              ) : null}
            </div>
            {recovering === r.localRunId ? (
              <div class="recover" data-testid="recover-list">
                {calls.length === 0 ? <p class="muted">{t("chat.background.noCalls")}</p> : null}
                {calls.slice(0, 64).map((c) => (
                  <label key={c.id} class="switch">
                    <input
                      type="checkbox"
                      checked={picked.has(c.id)}
                      onChange={() => {
                        const next = new Set(picked);
                        if (next.has(c.id)) next.delete(c.id);
                        else next.add(c.id);
                        setPicked(next);
                      }}
                      data-call={c.id}
                    />{" "}
                    {c.name} <code>{c.id}</code>
                  </label>
                ))}
                <button class="primary" disabled={picked.size < 1 || picked.size > 32} onClick={() => recover(r)} data-testid="recover-confirm">
                  {t("chat.background.recoverPicked", { count: picked.size })}
                </button>
              </div>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}

function ActiveSkills({ sessionId, onSkills }: { sessionId: string; onSkills: (names: string[]) => void }) {
  const [installed, setInstalled] = useState<{ name?: string; scope?: string }[]>([]);
  const [active, setActive] = useState<string[]>([]);
  useEffect(() => {
    api
      .get<{ installed?: { name?: string; scope?: string }[]; session?: { activeSkills?: string[] | null } }>(`/api/skillhub/installed?sessionId=${enc(sessionId)}`)
      .then((r) => {
        setInstalled(r?.installed ?? []);
        setActive(r?.session?.activeSkills ?? []);
      })
      .catch((err) => notify(errorMessage(err)));
  }, [sessionId]);
  const toggle = async (n: string) => {
    const names = active.includes(n) ? active.filter((x) => x !== n) : [...active, n];
    try {
      const r = await api.post<{ session?: { activeSkills?: string[] | null } }>("/api/skillhub/set-active", { sessionId, names });
      const now = r?.session?.activeSkills ?? names;
      setActive(now);
      onSkills(now);
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  return (
    <div data-testid="active-skills">
      {installed.length === 0 ? <p class="muted">{t("skills.noneInstalled")}</p> : null}
      {installed
        .filter((s) => s.name)
        .map((s) => (
          <label key={s.name} class="switch">
            <input type="checkbox" checked={active.includes(s.name!)} onChange={() => toggle(s.name!)} data-skill={s.name} /> {s.name}{" "}
            <span class="muted">{s.scope ?? ""}</span>
          </label>
        ))}
    </div>
  );
}

function Export({ sessionId }: { sessionId: string }) {
  const [descendants, setDescendants] = useState(false);
  const [error, setError] = useState("");
  const download = async () => {
    const url = `/api/sessions/${enc(sessionId)}/export?format=log&include_descendants=${descendants ? "true" : "false"}`;
    try {
      // Asked first so that a refusal shows as a notice rather than as a downloaded error page.
      await request("HEAD", url);
      setError("");
      const a = document.createElement("a");
      a.href = url;
      a.download = `${sessionId}.log`;
      document.body.appendChild(a);
      a.click();
      a.remove();
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  return (
    <div class="form" data-testid="export">
      <label class="switch">
        <input type="checkbox" checked={descendants} onChange={() => setDescendants(!descendants)} /> {t("chat.export.descendants")}
      </label>
      {error ? <div class="error">{error}</div> : null}
      <button onClick={download} data-testid="export-download">
        {t("chat.export.download")}
      </button>
    </div>
  );
}

interface TrajectoryRecord {
  id?: string;
  source?: string;
  kind?: string;
  status?: string;
  summary?: string;
  seq?: number;
}
const TRAJECTORY_PAGE = 50;

// The "before" cursor of the page that precedes the given records: per source, the lowest seq.
export function trajectoryCursor(records: TrajectoryRecord[]): string {
  const keys: Record<string, string> = { transcript: "entrySeq", run: "runSeq", capability: "capabilitySeq", decision: "decisionSeq" };
  const c: Record<string, number> = {};
  for (const r of records) {
    const k = keys[r.source ?? ""];
    if (!k || !r.seq) continue;
    c[k] = c[k] ? Math.min(c[k], r.seq) : r.seq;
  }
  return btoa(JSON.stringify(c)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function Trajectory({ sessionId }: { sessionId: string }) {
  const [records, setRecords] = useState<TrajectoryRecord[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const load = async (before: string) => {
    try {
      const q = new URLSearchParams({ limit: String(TRAJECTORY_PAGE) });
      if (before) q.set("before", before);
      const r = await api.get<{ records?: TrajectoryRecord[]; hasMore?: boolean }>(`/api/sessions/${enc(sessionId)}/trajectory?${q}`);
      // Records without a sequence (run snapshots) come again with every earlier page.
      setRecords((old) => {
        if (!before) return r?.records ?? [];
        const shown = new Set(old.map((x) => x.id));
        return [...(r?.records ?? []).filter((x) => !x.id || !shown.has(x.id)), ...old];
      });
      setHasMore(!!r?.hasMore);
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  useEffect(() => void load(""), [sessionId]);
  return (
    <div data-testid="trajectory">
      {hasMore ? (
        <button class="link" onClick={() => load(trajectoryCursor(records))} data-testid="trajectory-earlier">
          {t("chat.loadEarlier")}
        </button>
      ) : null}
      <ul class="plain">
        {records.map((r, i) => (
          <li key={`${r.id ?? ""}-${i}`} data-record={r.id}>
            <span class="muted">{r.source}</span> <strong>{r.kind}</strong> <span class="muted">{r.status}</span> {r.summary}
          </li>
        ))}
      </ul>
    </div>
  );
}
