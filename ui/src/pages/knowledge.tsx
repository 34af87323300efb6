// Knowledge bases: list and detail, create and edit (every setting of a base), delete, scan
// with its progress, queries, runs and sources. While an index job runs the list is fetched
// again every 3 s.
import { lazy, Suspense } from "preact/compat";
import { useEffect, useState } from "preact/hooks";
import { pickDirectory } from "../api/directory";
import { api, enc, errorMessage } from "../api/http";
import { usePoll } from "../api/poll";
import { t } from "../i18n";
import { notify } from "../store";

const FolderDialog = lazy(() => import("../components/folder_dialog"));

export const KNOWLEDGE_POLL_MS = 3000;

interface Base {
  id: string;
  name?: string;
  rootDir?: string;
  preprocessProfile?: string;
  provider?: string;
  model?: string;
  mode?: string;
  thinkingLevel?: string;
  schedule?: string;
  enabled?: boolean;
  ignoreGlobs?: string[];
  updatedAt?: string;
}
interface Indexing {
  running?: boolean;
  phase?: string;
  filesTotal?: number;
  filesDone?: number;
  chunks?: number;
  error?: string;
}
interface View {
  knowledgeBase: Base;
  snapshot?: { fileCount?: number; chunkCount?: number; nodeCount?: number; edgeCount?: number; errorSummary?: string } | null;
  status?: string;
  indexing?: Indexing;
}
interface Spec {
  name: string;
  rootDir: string;
  preprocessProfile: string;
  provider: string;
  model: string;
  mode: string;
  thinkingLevel: string;
  schedule: string;
  enabled: boolean;
  ignoreGlobs: string;
}
const PROFILES = ["code", "documents", "mixed", "notes"];

function specOf(b: Base | null): Spec {
  return {
    name: b?.name ?? "",
    rootDir: b?.rootDir ?? "",
    preprocessProfile: b?.preprocessProfile || "mixed",
    provider: b?.provider ?? "",
    model: b?.model ?? "",
    mode: b?.mode ?? "",
    thinkingLevel: b?.thinkingLevel ?? "",
    schedule: b?.schedule ?? "",
    enabled: b?.enabled ?? true,
    ignoreGlobs: (b?.ignoreGlobs ?? []).join("\n"),
  };
}

function mutation(s: Spec) {
  return {
    knowledgeBase: {
      name: s.name.trim(),
      rootDir: s.rootDir.trim(),
      preprocessProfile: s.preprocessProfile,
      provider: s.provider.trim(),
      model: s.model.trim(),
      mode: s.mode,
      thinkingLevel: s.thinkingLevel,
      schedule: s.schedule,
      enabled: s.enabled,
      ignoreGlobs: s.ignoreGlobs.split("\n").map((g) => g.trim()).filter(Boolean),
    },
  };
}

export default function KnowledgePage() {
  const [views, setViews] = useState<View[] | null>(null);
  const [selected, setSelected] = useState("");
  const [editing, setEditing] = useState<{ id: string; spec: Spec } | null>(null);

  const load = async () => {
    const r = await api.get<{ knowledgeBases?: View[] }>("/api/knowledge-bases");
    setViews(r?.knowledgeBases ?? []);
    return true;
  };
  useEffect(() => {
    load().catch((err) => (notify(errorMessage(err)), setViews([])));
  }, []);
  const indexing = (views ?? []).some((v) => v.indexing?.running);
  usePoll(indexing, KNOWLEDGE_POLL_MS, load);

  const scan = async (id: string) => {
    try {
      const v = await api.post<View>(`/api/knowledge-bases/${enc(id)}/scan`, {});
      if (v) setViews((old) => (old ?? []).map((x) => (x.knowledgeBase.id === id ? v : x)));
      void load().catch(() => {});
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  const remove = async (v: View) => {
    if (!confirm(t("knowledge.confirmDelete", { name: v.knowledgeBase.name || v.knowledgeBase.id }))) return;
    try {
      await api.del(`/api/knowledge-bases/${enc(v.knowledgeBase.id)}`);
      if (selected === v.knowledgeBase.id) setSelected("");
      void load().catch(() => {});
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  return (
    <div class="page knowledge-page">
      <h2>{t("nav.knowledge")}</h2>
      <div class="toolbar">
        <button class="primary" data-testid="kb-new" onClick={() => setEditing({ id: "", spec: specOf(null) })}>
          {t("knowledge.new")}
        </button>
      </div>
      {views === null ? <div class="muted">{t("common.loading")}</div> : null}
      {views && views.length === 0 ? <p class="muted">{t("knowledge.empty")}</p> : null}
      <table class="table" data-testid="kb-table">
        <tbody>
          {(views ?? []).map((v) => {
            const b = v.knowledgeBase;
            const ix = v.indexing;
            return (
              <tr key={b.id} data-kb={b.id}>
                <td>
                  <button class="link" onClick={() => setSelected(selected === b.id ? "" : b.id)}>
                    {b.name || b.id}
                  </button>
                  <div class="muted">{b.rootDir}</div>
                </td>
                <td data-testid="kb-status">
                  {ix?.running
                    ? t("knowledge.progress", { phase: ix.phase ?? "", done: ix.filesDone ?? 0, total: ix.filesTotal ?? 0 })
                    : t("knowledge.status", { status: v.status ?? "" })}
                  {ix?.error ? <div class="error">{ix.error}</div> : null}
                </td>
                <td class="muted">
                  {v.snapshot ? t("knowledge.counts", { files: v.snapshot.fileCount ?? 0, chunks: v.snapshot.chunkCount ?? 0 }) : ""}
                </td>
                <td class="row-actions">
                  <button disabled={!!ix?.running} onClick={() => scan(b.id)} data-testid="kb-scan">
                    {t("knowledge.scan")}
                  </button>{" "}
                  <button onClick={() => setEditing({ id: b.id, spec: specOf(b) })}>{t("cron.edit")}</button>{" "}
                  <button class="danger" onClick={() => remove(v)} data-testid="kb-delete">
                    {t("common.delete")}
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {editing ? (
        <BaseForm
          id={editing.id}
          initial={editing.spec}
          onDone={(v) => {
            setEditing(null);
            if (v) {
              setSelected(v.knowledgeBase.id);
              void load().catch(() => {});
            }
          }}
        />
      ) : null}
      {selected ? <Detail key={selected} id={selected} /> : null}
    </div>
  );
}

function BaseForm({ id, initial, onDone }: { id: string; initial: Spec; onDone: (v: View | null) => void }) {
  const [spec, setSpec] = useState(initial);
  const [error, setError] = useState("");
  const [browsing, setBrowsing] = useState(false);
  const set = (k: keyof Spec, v: unknown) => setSpec({ ...spec, [k]: v });
  const choose = async () => {
    try {
      const r = await pickDirectory(spec.rootDir);
      if (r && "path" in r) set("rootDir", r.path);
      else if (r) setBrowsing(true);
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  const save = async (e: Event) => {
    e.preventDefault();
    if (!spec.name.trim()) return setError(t("knowledge.nameRequired"));
    if (!spec.rootDir.trim()) return setError(t("knowledge.rootRequired"));
    try {
      const v = id
        ? await api.patch<View>(`/api/knowledge-bases/${enc(id)}`, mutation(spec))
        : await api.post<View>("/api/knowledge-bases", mutation(spec));
      onDone(v);
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  return (
    <>
    <form class="form card" onSubmit={save} data-testid="kb-form">
      <label>
        {t("knowledge.name")}
        <input name="name" value={spec.name} onInput={(e) => set("name", (e.target as HTMLInputElement).value)} />
      </label>
      <label>
        {t("knowledge.rootDir")}
        <span class="row">
          <input name="rootDir" value={spec.rootDir} onInput={(e) => set("rootDir", (e.target as HTMLInputElement).value)} />
          <button type="button" onClick={choose} data-testid="kb-choose">
            {t("common.chooseFolder")}
          </button>
        </span>
      </label>
      <label>
        {t("knowledge.profile")}
        <select value={spec.preprocessProfile} onChange={(e) => set("preprocessProfile", (e.target as HTMLSelectElement).value)}>
          {PROFILES.map((p) => (
            <option key={p} value={p}>
              {t(`knowledge.profile.${p}`)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("knowledge.provider")}
        <input value={spec.provider} onInput={(e) => set("provider", (e.target as HTMLInputElement).value)} />
      </label>
      <label>
        {t("knowledge.model")}
        <input value={spec.model} onInput={(e) => set("model", (e.target as HTMLInputElement).value)} />
      </label>
      <label>
        {t("chat.mode")}
        <select value={spec.mode} onChange={(e) => set("mode", (e.target as HTMLSelectElement).value)}>
          <option value="">{t("common.default")}</option>
          {["yolo", "agent", "plan", "os"].map((m) => (
            <option key={m} value={m}>
              {t(`chat.mode.${m}`)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("knowledge.ignore")}
        <textarea value={spec.ignoreGlobs} onInput={(e) => set("ignoreGlobs", (e.target as HTMLTextAreaElement).value)} />
      </label>
      <label class="switch">
        <input type="checkbox" checked={spec.enabled} onChange={() => set("enabled", !spec.enabled)} /> {t("cron.enabled")}
      </label>
      {error ? <div class="error" data-testid="kb-error">{error}</div> : null}
      <div class="actions">
        <button class="primary" type="submit" data-testid="kb-save">
          {t("common.save")}
        </button>{" "}
        <button type="button" onClick={() => onDone(null)}>
          {t("common.cancel")}
        </button>
      </div>
    </form>
      {browsing ? (
        <Suspense fallback={null}>
          <FolderDialog
            start={spec.rootDir}
            onClose={() => setBrowsing(false)}
            onChoose={(p: string) => {
              set("rootDir", p);
              setBrowsing(false);
            }}
          />
        </Suspense>
      ) : null}
    </>
  );
}

interface QueryResult {
  chunks?: { relativePath?: string; text?: string; startLine?: number; endLine?: number }[];
  nodes?: { id?: string; label?: string; kind?: string }[];
  edges?: { fromNodeId?: string; toNodeId?: string; relationType?: string }[] | null;
  uncertainties?: string[];
  truncated?: boolean;
}

function Detail({ id }: { id: string }) {
  const [view, setView] = useState<View | null>(null);
  const [runs, setRuns] = useState<Record<string, unknown>[]>([]);
  const [sources, setSources] = useState<Record<string, unknown>[]>([]);
  const [question, setQuestion] = useState("");
  const [result, setResult] = useState<QueryResult | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    void (async () => {
      const [v, r, s] = await Promise.allSettled([
        api.get<View>(`/api/knowledge-bases/${enc(id)}`),
        api.get<{ runs?: Record<string, unknown>[] }>(`/api/knowledge-bases/${enc(id)}/runs?limit=20`),
        api.get<{ sources?: Record<string, unknown>[] }>(`/api/knowledge-bases/${enc(id)}/sources`),
      ]);
      if (v.status === "fulfilled") setView(v.value);
      else setError(errorMessage(v.reason));
      if (r.status === "fulfilled") setRuns(r.value?.runs ?? []);
      if (s.status === "fulfilled") setSources(s.value?.sources ?? []);
    })();
  }, [id]);
  const ask = async (e: Event) => {
    e.preventDefault();
    if (!question.trim()) return;
    try {
      const r = await api.post<{ query?: QueryResult }>(`/api/knowledge-bases/${enc(id)}/query`, { query: question, limit: 10 }, { timeoutMs: 60000 });
      setResult(r?.query ?? {});
      setError("");
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  const b = view?.knowledgeBase;
  const label = (nodeId?: string) => (result?.nodes ?? []).find((n) => n.id === nodeId)?.label || nodeId || "";
  return (
    <div class="card" data-testid="kb-detail">
      <h3>{b?.name || id}</h3>
      {b ? <p class="muted">{b.rootDir}</p> : null}
      <form class="toolbar" onSubmit={ask}>
        <input data-testid="kb-question" value={question} placeholder={t("knowledge.question")} onInput={(e) => setQuestion((e.target as HTMLInputElement).value)} />
        <button type="submit">{t("knowledge.query")}</button>
      </form>
      {error ? <div class="error">{error}</div> : null}
      {result ? (
        <div data-testid="kb-result">
          <h4>{t("knowledge.chunks")}</h4>
          {(result.chunks ?? []).length === 0 ? <p class="muted">{t("knowledge.noResults")}</p> : null}
          <ul class="plain">
            {(result.chunks ?? []).map((c, i) => (
              <li key={i}>
                <code data-testid="kb-chunk-path">{`${c.relativePath ?? ""}:${c.startLine ?? 0}-${c.endLine ?? 0}`}</code>
                <pre>{c.text ?? ""}</pre>
              </li>
            ))}
          </ul>
          {(result.nodes ?? []).length ? (
            <>
              <h4>{t("knowledge.nodes")}</h4>
              <ul>
                {(result.nodes ?? []).map((n, i) => (
                  <li key={i}>
                    {n.label || n.id} <span class="muted">{n.kind ?? ""}</span>
                  </li>
                ))}
              </ul>
            </>
          ) : null}
          {(result.edges ?? []).length ? (
            <>
              <h4>{t("knowledge.edges")}</h4>
              <ul>
                {(result.edges ?? []).map((x, i) => (
                  <li key={i}>
                    {label(x.fromNodeId)} → {label(x.toNodeId)} <span class="muted">{x.relationType ?? ""}</span>
                  </li>
                ))}
              </ul>
            </>
          ) : null}
          {result.truncated ? <p class="muted">{t("knowledge.truncated")}</p> : null}
        </div>
      ) : null}
      <h4>{t("knowledge.runs")}</h4>
      <ul class="plain" data-testid="kb-runs">
        {runs.map((r, i) => (
          <li key={i}>
            {String(r.startedAt ?? "")} <strong>{String(r.status ?? "")}</strong>{" "}
            <span class="muted">{t("knowledge.counts", { files: Number(r.fileCount ?? 0), chunks: Number(r.chunkCount ?? 0) })}</span>
            {r.errorSummary ? <div class="error">{String(r.errorSummary)}</div> : null}
          </li>
        ))}
      </ul>
      <h4>{t("knowledge.sources")}</h4>
      <ul class="plain" data-testid="kb-sources">
        {sources.map((s, i) => (
          <li key={i}>
            <code>{String(s.relativePath ?? "")}</code> <span class="muted">{String(s.status ?? "")}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
