// The conversation of one session: its stored messages, the live stream of its runs, the
// composer, and the dialogs for approvals and questions.
import { lazy, Suspense } from "preact/compat";
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, api, enc, errorMessage, randomKey } from "../api/http";
import { desktop } from "../api/desktop";
import { readSessionStream } from "../api/stream";
import { awaitRunEnd, runActive, submitWithRetries, type SubmitReply } from "../api/runs";
import type { Cursor } from "../api/ws";
import { ChatHeader } from "../components/chat_header";
import { loadMarkdown, Markdown } from "../components/markdown";
import { EntryView, keyArgument, type Entry } from "../components/transcript";
import { language, t } from "../i18n";
import { ensureCatalog, loadStatsSummary, refreshSessions, sockets } from "../boot";
import { featureOn, navigate, notify, parseRoute, store, storedTools, useStore, writeLocal, TOOLS_KEY, TOOL_SWITCHES, type ToolSwitches } from "../store";

const FolderDialog = lazy(() => import("../components/folder_dialog"));
const ChatPanels = lazy(() => import("../components/chat_panels").then((m) => ({ default: m.ChatPanels })));

interface Approval {
  approvalId: string;
  summary?: string;
  reason?: string;
  risk?: string;
  tool?: { name?: string; label?: string; args?: unknown };
  actions?: string[];
}
interface Question {
  questionId?: string;
  id?: string;
  question?: string;
  options?: string[];
}
interface Attachment {
  kind: string;
  filename: string;
  mediaType: string;
  dataUrl: string;
  size: number;
}
interface ToolLine {
  tool: string;
  toolCallId?: string;
  status: string;
  args?: unknown;
  summary?: string;
}

const PAGE = 50;
const ASKED_EVENTS = new Set(["approval_requested", "question_requested"]);

function zeroCursor(): Cursor {
  return { entrySeq: 0, runSeq: 0, capabilitySeq: 0 };
}

function newSessionID(): string {
  const b = new Uint8Array(8);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

// A fresh id from the server; a server without the allocator lets the client pick one.
async function allocateSession(): Promise<string> {
  try {
    const r = await api.post<{ sessionId?: string }>("/api/session-id", {});
    if (r?.sessionId) return r.sessionId;
  } catch (err) {
    if (!(err instanceof ApiError) || (err.status !== 501 && err.status !== 404)) throw err;
  }
  return newSessionID();
}

// The session a new conversation was given at its first message: the address names it from
// then on, while the conversation on screen stays the same.
let given = "";

export default function ChatPage() {
  const st = useStore();
  const routeSession = st.route.query.get("session") ?? "";
  const shown = useRef({ session: routeSession, key: 0 });
  if (routeSession !== shown.current.session) {
    if (!(routeSession && routeSession === given && shown.current.session === "")) shown.current.key++;
    shown.current.session = routeSession;
  }
  return <Chat key={shown.current.key} sessionParam={routeSession} />;
}

function Chat({ sessionParam }: { sessionParam: string }) {
  const st = useStore();
  const [sessionId, setSessionId] = useState(sessionParam);
  const [entries, setEntries] = useState<Entry[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [live, setLive] = useState("");
  const [tools, setTools] = useState<ToolLine[]>([]);
  const [approvals, setApprovals] = useState<Approval[]>([]);
  const [questions, setQuestions] = useState<Question[]>([]);
  const [runId, setRunId] = useState("");
  const [runStatus, setRunStatus] = useState("");
  const [failedRun, setFailedRun] = useState("");
  const [text, setText] = useState("");
  const [mode, setMode] = useState("yolo");
  const [displayMode, setDisplayMode] = useState("work");
  const [workDir, setWorkDir] = useState("");
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [switches, setSwitches] = useState<ToolSwitches>(storedTools);
  const [capabilities, setCapabilities] = useState<Record<string, { available?: boolean }>>({});
  const [model, setModel] = useState("");
  const [browsing, setBrowsing] = useState(false);
  const [sending, setSending] = useState(false);
  const [esm, setEsm] = useState<Record<string, unknown> | null>(null);
  const [expertId, setExpertId] = useState("");
  const [skills, setSkills] = useState<string[]>([]);
  const [backgroundRun, setBackgroundRun] = useState("");
  const cursor = useRef<Cursor>(zeroCursor());
  const seen = useRef(new Set<string>());
  const streamCtl = useRef<AbortController | null>(null);
  const streaming = useRef(false);
  const streamAgain = useRef(false);
  const alive = useRef(true);
  const sidRef = useRef(sessionParam);
  const statusRef = useRef("");
  const liveRef = useRef("");
  const marked = useRef(new Set<string>());
  const openAI = featureOn("openaiAPI");

  statusRef.current = runStatus;
  sidRef.current = sessionId;
  liveRef.current = live;

  const addEntries = (list: Entry[], front = false) => {
    const fresh = list.filter((e) => {
      if (e.seq && e.seq > cursor.current.entrySeq) cursor.current.entrySeq = e.seq;
      if (!e.id) return true;
      if (seen.current.has(e.id)) return false;
      seen.current.add(e.id);
      return true;
    });
    if (fresh.length === 0) return;
    const stored = new Set(fresh.map((e) => e.toolCallId).filter(Boolean));
    if (stored.size) setTools((old) => old.filter((l) => !l.toolCallId || !stored.has(l.toolCallId)));
    // The stored user entry replaces the one shown at the send.
    const sent = new Set(fresh.filter((e) => e.role === "user").map((e) => e.content ?? ""));
    setEntries((old) => {
      const kept = old.filter((e) => !(e.id?.startsWith("local-") && sent.has(e.content ?? "")));
      const merged = front ? [...fresh, ...kept] : [...kept, ...fresh];
      return merged.sort((a, b) => (a.seq ?? Infinity) - (b.seq ?? Infinity));
    });
  };

  const applyRuntime = (r: Record<string, unknown>) => {
    if (typeof r.mode === "string") setMode(r.mode);
    if (typeof r.displayMode === "string") setDisplayMode(r.displayMode);
    if (typeof r.workDir === "string" && r.workDir) setWorkDir((w) => w || String(r.workDir));
    if (Array.isArray(r.pendingApprovals)) setApprovals(r.pendingApprovals as Approval[]);
    if (Array.isArray(r.pendingQuestions)) setQuestions(r.pendingQuestions as Question[]);
    const bg = r.responsesRun as { localRunId?: string } | undefined;
    if (bg?.localRunId) setBackgroundRun(bg.localRunId);
    if (r.esm && typeof r.esm === "object") setEsm(r.esm as Record<string, unknown>);
    if (r.capabilities && typeof r.capabilities === "object") setCapabilities(r.capabilities as Record<string, { available?: boolean }>);
    const active = r.activeRun as { runId?: string; status?: string } | undefined;
    if (active?.runId) {
      setRunId(active.runId);
      setRunStatus((s) => (s === "cancelling" ? s : active.status || "running"));
    } else if (r.activeRun === undefined || r.activeRun === null) {
      setRunStatus((s) => (runActive(s) && s !== "queued" ? "" : s));
    }
  };

  const onFrame = (event: string, data: Record<string, unknown>) => {
    const seq = typeof data.seq === "number" ? data.seq : 0;
    switch (event) {
      case "transcript": {
        const type = data.type;
        const msg = (data.message ?? {}) as Entry;
        if (type === "message") {
          addEntries([msg]);
          if (msg.role === "assistant") setLive("");
        } else if (type === "assistant_delta") {
          setLive((s) => s + (msg.content ?? ""));
        } else if (type === "attachments") {
          addEntries([{ ...msg, role: "assistant" }]);
        } else if (type === "hosted_item") {
          addEntries([{ role: "hostedItem", hostedItem: data.hostedItem as Entry["hostedItem"] }]);
        }
        return;
      }
      case "run_event": {
        if (seq > cursor.current.runSeq) cursor.current.runSeq = seq;
        const type = String(data.eventType ?? "");
        if (data.runId && (type === "started" || type === "queued")) setRunId(String(data.runId));
        // An approval or question the running run asked before this stream was followed comes
        // only as its stored run event: the runtime snapshot holds what is still pending.
        if (ASKED_EVENTS.has(type) && data.runId && data.runId === runIdRef.current && sidRef.current) {
          void refreshRuntime(sidRef.current);
        }
        if (type === "finished" || type === "failed" || type === "canceled" || type === "cancelled") {
          if (data.runId === runIdRef.current || !runIdRef.current) endRun(String(data.status ?? type), String(data.runId ?? ""));
        }
        return;
      }
      case "capability_event":
        if (seq > cursor.current.capabilitySeq) cursor.current.capabilitySeq = seq;
        return;
      case "tool_event": {
        const line = data as unknown as ToolLine;
        setTools((old) => {
          const i = old.findIndex((x) => x.toolCallId && x.toolCallId === line.toolCallId);
          if (i < 0) return [...old, line];
          const copy = old.slice();
          copy[i] = { ...copy[i], ...line };
          return copy;
        });
        return;
      }
      case "approval_request":
        setApprovals((old) => (old.some((a) => a.approvalId === data.approvalId) ? old : [...old, data as unknown as Approval]));
        return;
      case "approval_response":
      case "approval_resolved":
        setApprovals((old) => old.filter((a) => a.approvalId !== data.approvalId));
        return;
      case "question_request":
        setQuestions((old) => (old.some((q) => qid(q) === qid(data as Question)) ? old : [...old, data as Question]));
        return;
      case "question_resolved":
        setQuestions((old) => old.filter((q) => qid(q) !== qid(data as Question)));
        return;
      case "runtime_event":
        applyRuntime(data);
        return;
      case "esm.updated":
        if (data.snapshot && typeof data.snapshot === "object") setEsm(data.snapshot as Record<string, unknown>);
        return;
      case "error": {
        const info = data.errorInfo as { message?: string } | undefined;
        notify(info?.message || String(data.error ?? t("chat.streamError")));
        return;
      }
    }
  };

  const runIdRef = useRef("");
  runIdRef.current = runId;

  // The live text and tool lines stay until the stored entries that replace them arrive; what
  // a stopped run had streamed stays as an answer marked cancelled.
  const endRun = (status: string, id: string) => {
    setRunStatus(status);
    if (status === "failed" || status === "error") setFailedRun(id || runIdRef.current);
    const run = id || runIdRef.current;
    if ((status === "cancelled" || status === "canceled") && !marked.current.has(run)) {
      marked.current.add(run);
      const partial = liveRef.current;
      liveRef.current = "";
      setLive("");
      setEntries((old) => [...old, partial ? { role: "assistant", content: partial, id: `local-cancelled-${run}`, cancelled: true } : { role: "notice", content: t("chat.cancelled"), id: `local-cancelled-${run}` }]);
    }
    // The side bar's token count follows the run.
    void loadStatsSummary();
  };

  // One stream per open session; reopened from the cursors while a run is active. A call while
  // it is open is kept: that stream may already be past its last read (a run begun as it
  // ended), so one more opens once it closes.
  const ensureStream = async (sid: string) => {
    if (!sid || !alive.current) return;
    if (streaming.current) {
      streamAgain.current = true;
      return;
    }
    streaming.current = true;
    streamAgain.current = false;
    const ctl = new AbortController();
    streamCtl.current = ctl;
    try {
      await readSessionStream(sid, { ...cursor.current }, (f) => onFrame(f.event, f.data), ctl.signal);
    } catch {
      /* closed or refused: the run poll and the reopen below carry on */
    } finally {
      streaming.current = false;
    }
    if (!alive.current || ctl.signal.aborted || sidRef.current !== sid) return;
    if (streamAgain.current) void ensureStream(sid);
    else if (runActive(statusRef.current)) setTimeout(() => void ensureStream(sid), 1000);
  };

  const loadSession = async (sid: string) => {
    try {
      const page = await api.get<{ messages?: Entry[]; hasMore?: boolean }>(`/api/sessions/${enc(sid)}/messages?limit=${PAGE}`);
      addEntries(page?.messages ?? []);
      setHasMore(!!page?.hasMore);
    } catch (err) {
      notify(errorMessage(err));
    }
    try {
      applyRuntime((await api.get<Record<string, unknown>>(`/api/sessions/${enc(sid)}/runtime`)) ?? {});
    } catch {
      /* a new session has no runtime yet */
    }
    sockets.runs?.watch(sid, cursor.current);
    void ensureStream(sid);
  };

  const refreshRuntime = async (sid: string) => {
    try {
      applyRuntime((await api.get<Record<string, unknown>>(`/api/sessions/${enc(sid)}/runtime`)) ?? {});
    } catch {
      /* kept as it was */
    }
  };

  const loadEarlier = async () => {
    const first = entries.find((e) => e.seq)?.seq;
    if (!sessionId || !first) return;
    try {
      const page = await api.get<{ messages?: Entry[]; hasMore?: boolean }>(
        `/api/sessions/${enc(sessionId)}/messages?limit=${PAGE}&before=${first}`,
      );
      addEntries(page?.messages ?? [], true);
      setHasMore(!!page?.hasMore);
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  useEffect(() => {
    alive.current = true;
    if (sessionParam) void loadSession(sessionParam);
    const offRuns = sockets.onSessionEvent((sid, msg) => {
      if (sid !== sidRef.current) return;
      // Supervisor updates come without a run; the runtime snapshot carries the new state.
      if (String(msg.event ?? "").startsWith("esm.")) void refreshRuntime(sid);
      void ensureStream(sid);
    });
    // After a reconnect the stream catches up from the cursors on what happened meanwhile.
    const offOpen = sockets.onRunsOpen(() => {
      if (sidRef.current) void ensureStream(sidRef.current);
    });
    const offDeleted = sockets.onSessionDeleted((sid) => {
      if (sid && sid === sidRef.current) {
        notify(t("chat.sessionDeleted"), "info");
        navigate("#/chat");
      }
    });
    return () => {
      alive.current = false;
      streamCtl.current?.abort();
      offRuns();
      offOpen();
      offDeleted();
    };
  }, []);

  const followRun = async (reply: SubmitReply) => {
    if (!reply.runId) return;
    setRunId(reply.runId);
    setRunStatus(reply.status || "queued");
    statusRef.current = reply.status || "queued";
    setFailedRun("");
    void ensureStream(reply.sessionId);
    const ctl = new AbortController();
    const stop = () => ctl.abort();
    const off = sockets.onLeave(stop);
    try {
      const run = await awaitRunEnd(reply.runId, t("chat.submissionUnknown"), ctl.signal);
      if (!alive.current || ctl.signal.aborted) return;
      if (!run) {
        // No such run: nothing runs, so nothing holds the composer.
        if (runIdRef.current === reply.runId) setRunStatus("");
        return;
      }
      endRun(run.status, run.id);
      if (run.status === "failed") {
        const info = run.errorInfo as { message?: string } | undefined;
        notify(info?.message || (typeof run.error === "string" ? run.error : t("chat.runFailed")));
      }
      // The stream may have ended before the final entries were stored.
      if (!streaming.current) void ensureStream(reply.sessionId);
    } catch (err) {
      notify(errorMessage(err));
    } finally {
      off();
    }
  };

  const send = async () => {
    const message = text.trim();
    if (!message && attachments.length === 0) return;
    if (runActive(runStatus)) {
      notify(t("chat.busy"));
      return;
    }
    if (attachments.length) await ensureCatalog();
    if (attachments.length && !modelTakesImages()) {
      notify(t("chat.imagesNeedModel"));
      return;
    }
    setSending(true);
    void loadMarkdown().catch(() => {}); // ready for the answer
    try {
      let sid = sessionId;
      const fresh = !sid;
      if (!sid) {
        sid = await allocateSession();
        setSessionId(sid);
        sidRef.current = sid;
      }
      setText("");
      const pending: Entry = { role: "user", content: message, id: `local-${Date.now()}` };
      setEntries((old) => [...old, pending]);
      const body: Record<string, unknown> = {
        message,
        model: model ? model.split("\n")[1] : "default",
        provider: model ? model.split("\n")[0] : "",
        mode,
        expertId,
        tools: TOOL_SWITCHES.filter((k) => switches[k] && toolOffered(k)),
        skills,
        attachments,
        transcript: true,
      };
      if (workDir.trim()) body.workDir = workDir.trim();
      if (fresh) {
        sockets.runs?.watch(sid, cursor.current);
        given = sid;
        history.replaceState(null, "", `#/chat?session=${encodeURIComponent(sid)}`);
        store.set({ route: parseRoute(location.hash) });
      }
      const reply = await submitWithRetries(`/api/sessions/${enc(sid)}/runs`, body, t("chat.submissionUnknown"));
      setAttachments([]);
      if (fresh) {
        if (displayMode !== "work") void api.patch(`/api/sessions/${enc(sid)}/runtime`, { mode, displayMode }).catch(() => {});
        void refreshSessions();
      }
      if (reply.command) {
        setEntries((old) => [...old, { role: "notice", content: reply.message ?? "", error: !!reply.error }]);
        void refreshRuntime(sid);
        return;
      }
      void followRun(reply);
    } catch (err) {
      notify(errorMessage(err));
    } finally {
      setSending(false);
    }
  };

  const stop = async () => {
    if (!sessionId) return;
    setRunStatus("cancelling");
    try {
      await api.post(`/api/sessions/${enc(sessionId)}/stop`, {});
    } catch (err) {
      // A server without the session's stop route still cancels the run itself.
      if (err instanceof ApiError && err.status === 501 && runIdRef.current) {
        try {
          await api.post(`/api/runs/${enc(runIdRef.current)}/cancel`, {});
          return;
        } catch (again) {
          notify(errorMessage(again));
          return;
        }
      }
      notify(errorMessage(err));
    }
  };

  const answerApproval = async (a: Approval, action: string) => {
    try {
      await api.post(`/api/sessions/${enc(sessionId)}/approvals/${enc(a.approvalId)}`, { action });
      setApprovals((old) => old.filter((x) => x.approvalId !== a.approvalId));
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const answerQuestion = async (q: Question, answer: string) => {
    try {
      await api.post(`/api/sessions/${enc(sessionId)}/questions/${enc(qid(q))}`, { answer });
      setQuestions((old) => old.filter((x) => qid(x) !== qid(q)));
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const retry = async (confirmSideEffects: boolean) => {
    try {
      const reply = await api.post<SubmitReply>(
        `/api/runs/${enc(failedRun)}/retry`,
        { confirmSideEffects },
        { headers: { "Idempotency-Key": randomKey("webui-retry-") } },
      );
      void followRun({ ...reply, sessionId: reply.sessionId || sessionId });
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const fork = async (seq: number) => {
    try {
      const r = await api.post<{ sessionId?: string; id?: string; session?: { id?: string } }>(
        `/api/sessions/${enc(sessionId)}/fork`,
        { atSeq: seq },
        { headers: { "Idempotency-Key": randomKey("webui-message-fork-") } },
      );
      const id = r?.sessionId || r?.id || r?.session?.id;
      if (id) navigate(`#/chat?session=${encodeURIComponent(id)}`);
      void refreshSessions();
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const changeRuntime = async (patch: { mode?: string; displayMode?: string }) => {
    if (patch.mode) setMode(patch.mode);
    if (patch.displayMode) setDisplayMode(patch.displayMode);
    if (!sessionId) return; // kept until the first message
    try {
      applyRuntime(
        (await api.patch<Record<string, unknown>>(`/api/sessions/${enc(sessionId)}/runtime`, {
          mode: patch.mode ?? mode,
          displayMode: patch.displayMode ?? displayMode,
        })) ?? {},
      );
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  // Read from the store: the catalogue may have arrived after this render.
  const modelTakesImages = () => {
    const catalog = store.state.catalog;
    const list = (catalog?.data as { id: string; provider?: string; input?: string[] }[]) ?? [];
    const [provider, id] = model ? model.split("\n") : [String(catalog?.defaultProvider ?? ""), String(catalog?.defaultModel ?? "")];
    const m = list.find((x) => x.id === id && (!provider || x.provider === provider));
    return !m || !m.input || m.input.includes("image");
  };

  const toolOffered = (k: string) => st.features[k] === true || capabilities[k]?.available === true;

  const toggleTool = (k: keyof ToolSwitches) => {
    const next = { ...switches, [k]: !switches[k] };
    setSwitches(next);
    writeLocal(TOOLS_KEY, JSON.stringify(next));
  };

  const chooseDir = async () => {
    const bridge = desktop();
    if (bridge?.chooseDirectory) {
      try {
        const p = await bridge.chooseDirectory(workDir);
        if (p) setWorkDir(p);
      } catch (err) {
        notify(errorMessage(err));
      }
      return;
    }
    try {
      const r = await api.post<{ path?: string; cancelled?: boolean }>("/api/select-directory", { defaultPath: workDir }, { timeoutMs: 0 });
      if (r?.path) setWorkDir(r.path);
    } catch (err) {
      if (err instanceof ApiError && (err.status === 500 || err.status === 501)) setBrowsing(true);
      else notify(errorMessage(err));
    }
  };

  const addFiles = async (files: FileList | null) => {
    if (!files) return;
    const list: Attachment[] = [];
    for (const f of Array.from(files)) {
      if (!f.type.startsWith("image/")) {
        notify(t("chat.imagesOnly"));
        continue;
      }
      const dataUrl = await new Promise<string>((res, rej) => {
        const r = new FileReader();
        r.onload = () => res(String(r.result));
        r.onerror = () => rej(r.error);
        r.readAsDataURL(f);
      });
      list.push({ kind: "image", filename: f.name, mediaType: f.type, dataUrl, size: f.size });
    }
    setAttachments((old) => [...old, ...list]);
  };

  const models = ((st.catalog?.data as { id: string; name?: string; provider?: string }[]) ?? []).filter((m) => m && m.id);
  const active = runActive(runStatus);
  const canSend = openAI && !sending && !active && (text.trim() !== "" || attachments.length > 0);

  return (
    <div class="chat">
      <ChatHeader sessionId={sessionId} esm={esm} lang={language()} onExpert={setExpertId} />
      <div class="transcript" data-testid="transcript">
        {hasMore ? (
          <button class="link earlier" onClick={loadEarlier}>
            {t("chat.loadEarlier")}
          </button>
        ) : null}
        {!sessionId && entries.length === 0 ? <div class="empty">{t("chat.empty")}</div> : null}
        {entries.map((e, i) => (
          <EntryView key={e.id ?? i} e={e} sessionId={sessionId} onFork={sessionId ? fork : undefined} />
        ))}
        {tools.map((l, i) => (
          <div class="entry tool-call live" key={`tool-${i}`} data-testid="tool-line">
            <span class="tool-label">{l.tool}</span> <code>{keyArgument(l.args)}</code>{" "}
            <span class={`tool-status ${l.status}`}>{t(`chat.tool.status.${l.status}`)}</span>
            {l.summary ? <span class="tool-summary"> {l.summary}</span> : null}
          </div>
        ))}
        {live ? (
          <div class="entry assistant live" data-testid="live">
            <Markdown text={live} />
          </div>
        ) : null}
        {active ? (
          <div class="run-state" data-testid="run-state">
            {runStatus === "cancelling" ? t("chat.cancelling") : t("chat.running")}
          </div>
        ) : null}
        {failedRun ? (
          <div class="run-failed">
            {t("chat.runFailed")}{" "}
            <button onClick={() => retry(false)}>{t("chat.retry")}</button>{" "}
            <button onClick={() => retry(true)}>{t("chat.retryConfirm")}</button>
          </div>
        ) : null}
      </div>
      {sessionId ? (
        <Suspense fallback={null}>
          <ChatPanels sessionId={sessionId} runId={backgroundRun} entries={entries} onSkills={setSkills} onRun={(r) => void followRun(r)} />
        </Suspense>
      ) : null}
      {!openAI ? <div class="banner">{t("chat.apiOff")}</div> : null}
      <div class="composer">
        <div class="composer-row options">
          <label>
            {t("chat.mode")}{" "}
            <select value={mode} onChange={(e) => changeRuntime({ mode: (e.target as HTMLSelectElement).value })} data-testid="mode">
              {["yolo", "agent", "plan", "os"].map((m) => (
                <option value={m} key={m}>
                  {t(`chat.mode.${m}`)}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t("chat.display")}{" "}
            <select value={displayMode} onChange={(e) => changeRuntime({ displayMode: (e.target as HTMLSelectElement).value })}>
              <option value="work">{t("chat.display.work")}</option>
              <option value="code">{t("chat.display.code")}</option>
            </select>
          </label>
          {openAI ? (
            <label>
              {t("chat.model")}{" "}
              {/* The catalogue is large: it is fetched once the list is about to be opened. */}
              <select
                value={model}
                onChange={(e) => setModel((e.target as HTMLSelectElement).value)}
                onPointerEnter={() => void ensureCatalog()}
                onFocus={() => void ensureCatalog()}
                data-testid="model"
              >
                <option value="">{t("chat.model.default")}</option>
                {models.map((m) => (
                  <option value={`${m.provider ?? ""}\n${m.id}`} key={`${m.provider ?? ""}/${m.id}`}>
                    {m.name || m.id}
                  </option>
                ))}
              </select>
            </label>
          ) : null}
          {TOOL_SWITCHES.filter(toolOffered).map((k) => (
            <label key={k} class="switch">
              <input type="checkbox" checked={switches[k]} onChange={() => toggleTool(k)} /> {t(`chat.tools.${k}`)}
            </label>
          ))}
        </div>
        <div class="composer-row">
          <input
            class="workdir"
            value={workDir}
            placeholder={t("chat.workDir")}
            onInput={(e) => setWorkDir((e.target as HTMLInputElement).value)}
          />
          <button onClick={chooseDir}>{t("chat.chooseDir")}</button>
          <label class="attach">
            {t("chat.attachImage")}
            <input type="file" accept="image/*" multiple onChange={(e) => addFiles((e.target as HTMLInputElement).files)} />
          </label>
          {attachments.map((a, i) => (
            <span class="chip" key={i}>
              {a.filename}{" "}
              <button class="link" onClick={() => setAttachments((old) => old.filter((_, j) => j !== i))}>
                ×
              </button>
            </span>
          ))}
        </div>
        <div class="composer-row">
          <textarea
            data-testid="composer"
            value={text}
            disabled={!openAI}
            placeholder={t("chat.placeholder")}
            onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
                e.preventDefault();
                if (canSend) void send();
              }
            }}
          />
          {active ? (
            <button class="danger" data-testid="stop" onClick={stop}>
              {t("chat.stop")}
            </button>
          ) : (
            <button class="primary" data-testid="send" disabled={!canSend} onClick={send}>
              {t("chat.send")}
            </button>
          )}
        </div>
      </div>
      {approvals.length ? (
        <div class="modal" role="dialog" data-testid="approval">
          <div class="modal-box">
            <h3>{t("chat.approval.title")}</h3>
            <p class="summary">{approvals[0].summary || approvals[0].tool?.label || approvals[0].tool?.name}</p>
            {approvals[0].reason ? <p class="muted">{approvals[0].reason}</p> : null}
            <div class="actions">
              {(approvals[0].actions ?? []).map((a) => (
                <button key={a} data-action={a} onClick={() => answerApproval(approvals[0], a)}>
                  {actionLabel(a)}
                </button>
              ))}
            </div>
          </div>
        </div>
      ) : null}
      {!approvals.length && questions.length ? <QuestionDialog q={questions[0]} onAnswer={answerQuestion} /> : null}
      {browsing ? (
        <Suspense fallback={null}>
          <FolderDialog
            start={workDir}
            onClose={() => setBrowsing(false)}
            onChoose={(p: string) => {
              setWorkDir(p);
              setBrowsing(false);
            }}
          />
        </Suspense>
      ) : null}
    </div>
  );
}

function qid(q: Question): string {
  return q.questionId || q.id || "";
}

const ACTION_KEYS: Record<string, string> = {
  approve_once: "chat.approval.approveOnce",
  deny_once: "chat.approval.denyOnce",
  remember_command: "chat.approval.rememberCommand",
  remember_prefix: "chat.approval.rememberPrefix",
  allow_edit_path: "chat.approval.allowEditPath",
};

function actionLabel(a: string): string {
  return ACTION_KEYS[a] ? t(ACTION_KEYS[a]) : a;
}

function QuestionDialog({ q, onAnswer }: { q: Question; onAnswer: (q: Question, a: string) => void }) {
  const [answer, setAnswer] = useState("");
  return (
    <div class="modal" role="dialog" data-testid="question">
      <div class="modal-box">
        <h3>{t("chat.question.title")}</h3>
        <p>{q.question}</p>
        {q.options?.length ? (
          <div class="actions">
            {q.options.map((o) => (
              <button key={o} onClick={() => onAnswer(q, o)}>
                {o}
              </button>
            ))}
          </div>
        ) : null}
        <textarea value={answer} onInput={(e) => setAnswer((e.target as HTMLTextAreaElement).value)} placeholder={t("chat.question.placeholder")} />
        <div class="actions">
          <button class="primary" onClick={() => onAnswer(q, answer)}>
            {t("chat.question.answer")}
          </button>
        </div>
      </div>
    </div>
  );
}

