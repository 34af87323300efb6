// The skill market browser and the installed skills of a session's work directory: search
// (pages and cursors), categories, official picks and showcases, a skill's detail and files,
// install into a chosen target (optionally activated), activate, uninstall and skill sets.
import { useEffect, useState } from "preact/hooks";
import { api, enc, errorMessage } from "../api/http";
import { t } from "../i18n";
import { Markdown } from "../components/markdown";
import { notify, useStore } from "../store";

interface Installed {
  installed?: boolean;
  scope?: string;
  dir?: string;
  market?: string;
  id?: string;
  name?: string;
  local?: boolean;
  version?: string;
  active?: boolean;
  updateAvailable?: boolean;
}
interface Skill {
  market: string;
  id: string;
  name?: string;
  displayName?: string;
  description?: string;
  version?: string;
  author?: string;
  installed?: Installed;
}
interface SearchPage {
  items?: Skill[];
  total?: number;
  page?: number;
  pageSize?: number;
  nextCursor?: string;
}
interface Detail extends Skill {
  readme?: string;
  files?: { path: string; size?: number }[];
}
interface Target {
  path: string;
  scope: string;
  label: string;
}
interface Category {
  key: string;
  name?: string;
  nameEn?: string;
}

const PAGE_SIZE = 20;

export default function SkillsPage() {
  const st = useStore();
  const [sessionId, setSessionId] = useState(st.route.query.get("session") ?? st.sessions[0]?.id ?? "");
  const [query, setQuery] = useState("");
  const [category, setCategory] = useState("");
  const [categories, setCategories] = useState<Category[]>([]);
  const [source, setSource] = useState<"search" | "official" | string>("search");
  const [result, setResult] = useState<SearchPage | null>(null);
  const [page, setPage] = useState(1);
  const [cursors, setCursors] = useState<string[]>([""]);
  const [installed, setInstalled] = useState<Installed[]>([]);
  const [active, setActive] = useState<string[]>([]);
  const [targets, setTargets] = useState<Target[]>([]);
  const [target, setTarget] = useState("");
  const [detail, setDetail] = useState<Detail | null>(null);
  const [error, setError] = useState("");
  // Why the market could not be reached; shown instead of an empty market.
  const [unreachable, setUnreachable] = useState("");
  const sq = (extra: Record<string, string> = {}) => new URLSearchParams({ ...(sessionId ? { sessionId } : {}), ...extra });

  const loadInstalled = async () => {
    try {
      const r = await api.get<{ installed?: Installed[]; session?: { activeSkills?: string[] | null } }>(`/api/skillhub/installed?${sq()}`);
      setInstalled(r?.installed ?? []);
      setActive(r?.session?.activeSkills ?? []);
    } catch (err) {
      notify(errorMessage(err));
    }
    if (!sessionId) return setTargets([]);
    try {
      const r = await api.get<{ targets?: Target[] }>(`/api/skillhub/targets?${sq()}`);
      const list = r?.targets ?? [];
      setTargets(list);
      setTarget((cur) => (list.some((x) => x.path === cur) ? cur : (list[0]?.path ?? "")));
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  useEffect(() => void loadInstalled(), [sessionId]);
  useEffect(() => {
    api
      .get<{ categories?: Category[] | null }>(`/api/skillhub/categories?${sq()}`)
      .then((r) => setCategories(r?.categories ?? []))
      .catch((err) => {
        setCategories([]);
        setUnreachable(errorMessage(err));
      });
  }, []);

  const search = async (p: number, cursorList = cursors) => {
    setError("");
    try {
      let r: SearchPage | null;
      if (source === "official") {
        r = await api.get<SearchPage>(`/api/skillhub/official?${sq({ q: query, page: String(p), limit: String(PAGE_SIZE) })}`);
      } else if (source !== "search") {
        r = await api.get<SearchPage>(`/api/skillhub/showcase/${enc(source)}?${sq()}`);
      } else {
        const extra: Record<string, string> = { q: query, page: String(p), limit: String(PAGE_SIZE) };
        if (category) extra.category = category;
        if (cursorList[p - 1]) extra.cursor = cursorList[p - 1];
        r = await api.get<SearchPage>(`/api/skillhub/search?${sq(extra)}`);
        // A market that pages by cursor hands out the next one with each page.
        if (r?.nextCursor) {
          const next = cursorList.slice(0, p);
          next[p] = r.nextCursor;
          setCursors(next);
        }
      }
      setResult(r ?? {});
      setPage(p);
      setUnreachable("");
    } catch (err) {
      setError(errorMessage(err));
    }
  };

  const open = async (s: Skill) => {
    try {
      setDetail(await api.get<Detail>(`/api/skillhub/skills/${enc(s.market)}/${enc(s.id)}?${sq()}`));
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const install = async (s: Skill, activate: boolean) => {
    if (!sessionId) return notify(t("skills.chooseSession"));
    if (!target) return notify(t("skills.chooseTarget"));
    const scope = targets.find((x) => x.path === target)?.scope ?? "project";
    try {
      await api.post("/api/skillhub/install", { market: s.market, id: s.id, version: s.version ?? "", scope, targetDir: target, sessionId, activate }, { timeoutMs: 120000 });
      notify(t("skills.installed", { name: s.displayName || s.name || s.id }), "info");
      void loadInstalled();
      if (result) void search(page);
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const installSet = async () => {
    const items = (result?.items ?? []).filter((s) => !s.installed?.installed);
    if (!items.length || !sessionId || !target) return;
    try {
      await api.post("/api/skillhub/skillset", { skills: items.map((s) => ({ market: s.market, id: s.id })), targetDir: target, sessionId, activate: true }, { timeoutMs: 300000 });
      void loadInstalled();
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const activate = async (name: string) => {
    try {
      const r = await api.post<{ session?: { activeSkills?: string[] } }>("/api/skillhub/activate", { name, sessionId });
      setActive(r?.session?.activeSkills ?? []);
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const uninstall = async (s: Installed) => {
    if (!confirm(t("skills.confirmUninstall", { name: s.name || s.id || "" }))) return;
    try {
      await api.post("/api/skillhub/uninstall", { market: s.market, id: s.id, scope: s.scope, sessionId });
      void loadInstalled();
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const total = result?.total ?? 0;
  const hasNext = !!result?.nextCursor || page * PAGE_SIZE < total;
  return (
    <div class="page skills-page">
      <h2>{t("nav.skills")}</h2>
      <div class="toolbar">
        <label class="inline">
          {t("experts.session")}{" "}
          <select data-testid="skills-session" value={sessionId} onChange={(e) => setSessionId((e.target as HTMLSelectElement).value)}>
            <option value="">{t("experts.noSession")}</option>
            {st.sessions.map((s) => (
              <option key={s.id} value={s.id}>
                {s.title || s.id}
              </option>
            ))}
            {sessionId && !st.sessions.some((s) => s.id === sessionId) ? <option value={sessionId}>{sessionId}</option> : null}
          </select>
        </label>
        <label class="inline">
          {t("skills.target")}{" "}
          <select data-testid="skills-target" value={target} onChange={(e) => setTarget((e.target as HTMLSelectElement).value)}>
            {targets.map((x) => (
              <option key={x.path} value={x.path} title={x.path}>
                {x.label}
              </option>
            ))}
          </select>
        </label>
      </div>
      <h3>{t("skills.installedTitle")}</h3>
      {installed.length === 0 ? <p class="muted">{t("skills.noneInstalled")}</p> : null}
      <table class="table" data-testid="skills-installed">
        <tbody>
          {installed.map((s) => {
            const on = !!s.name && active.includes(s.name);
            return (
              <tr key={`${s.market}/${s.id}/${s.dir}`} data-skill={s.name}>
                <td>
                  <strong>{s.name || s.id}</strong> <span class="muted">{s.version ?? ""}</span>
                  <div class="muted">{s.dir}</div>
                </td>
                <td class="muted">{s.scope}</td>
                <td>{on ? t("skills.active") : ""}</td>
                <td class="row-actions">
                  {!on && s.name && sessionId ? <button onClick={() => activate(s.name!)}>{t("skills.activate")}</button> : null}{" "}
                  {s.market && s.id ? (
                    <button class="danger" onClick={() => uninstall(s)} data-testid="skill-uninstall">
                      {t("skills.uninstall")}
                    </button>
                  ) : null}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <h3>{t("skills.market")}</h3>
      {unreachable ? (
        <div class="error" data-testid="market-unreachable">
          {t("skills.marketUnreachable", { message: unreachable })}
        </div>
      ) : null}
      <form
        class="toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          setCursors([""]);
          void search(1, [""]);
        }}
      >
        <select value={source} onChange={(e) => setSource((e.target as HTMLSelectElement).value)}>
          <option value="search">{t("skills.source.search")}</option>
          <option value="official">{t("skills.source.official")}</option>
          <option value="featured">{t("skills.source.featured")}</option>
          <option value="trending">{t("skills.source.trending")}</option>
        </select>
        {categories.length ? (
          <select value={category} onChange={(e) => setCategory((e.target as HTMLSelectElement).value)}>
            <option value="">{t("skills.allCategories")}</option>
            {categories.map((c) => (
              <option key={c.key} value={c.key}>
                {c.name || c.nameEn || c.key}
              </option>
            ))}
          </select>
        ) : null}
        <input data-testid="skills-query" value={query} placeholder={t("skills.search")} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        <button type="submit" data-testid="skills-search">
          {t("sessions.searchButton")}
        </button>
      </form>
      {error ? <div class="error">{error}</div> : null}
      {result ? (
        <>
          <table class="table" data-testid="skills-results">
            <tbody>
              {(result.items ?? []).map((s) => (
                <tr key={`${s.market}/${s.id}`} data-skill-id={s.id}>
                  <td>
                    <button class="link" onClick={() => open(s)}>
                      {s.displayName || s.name || s.id}
                    </button>
                    <div class="muted">{s.description ?? ""}</div>
                  </td>
                  <td class="muted">{s.author ?? ""}</td>
                  <td class="row-actions">
                    {s.installed?.installed ? (
                      <span class="muted">{t("skills.isInstalled")}</span>
                    ) : (
                      <>
                        <button onClick={() => install(s, false)}>{t("skills.install")}</button>{" "}
                        <button onClick={() => install(s, true)} data-testid="skill-install-activate">
                          {t("skills.installActivate")}
                        </button>
                      </>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <div class="pager">
            <button disabled={page <= 1} onClick={() => search(page - 1)}>
              {t("sessions.prev")}
            </button>
            <span data-testid="skills-page">{t("skills.page", { page, total })}</span>
            <button disabled={!hasNext} onClick={() => search(page + 1)} data-testid="skills-next">
              {t("sessions.next")}
            </button>
            {source === "search" && (result.items ?? []).length ? <button onClick={installSet}>{t("skills.installAll")}</button> : null}
          </div>
        </>
      ) : null}
      {detail ? <SkillDetail d={detail} sessionId={sessionId} onClose={() => setDetail(null)} /> : null}
    </div>
  );
}

function SkillDetail({ d, sessionId, onClose }: { d: Detail; sessionId: string; onClose: () => void }) {
  const [file, setFile] = useState<{ path: string; text: string } | null>(null);
  const show = async (path: string) => {
    try {
      const q = new URLSearchParams({ path, ...(d.version ? { version: d.version } : {}), ...(sessionId ? { sessionId } : {}) });
      const r = await api.get<{ content?: string }>(`/api/skillhub/content/${enc(d.market)}/${enc(d.id)}?${q}`);
      setFile({ path, text: r?.content ?? "" });
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  return (
    <div class="card" data-testid="skill-detail">
      <h3>{d.displayName || d.name || d.id}</h3>
      <p class="muted">{d.description ?? ""}</p>
      {d.readme ? <Markdown text={d.readme} /> : null}
      <ul class="plain">
        {(d.files ?? []).map((f) => (
          <li key={f.path}>
            <button class="link" onClick={() => show(f.path)}>
              {f.path}
            </button>
          </li>
        ))}
      </ul>
      {file ? (
        // Skill files are shown as text: Markdown through the safe renderer, the rest as code.
        /\.md$/i.test(file.path) ? (
          <Markdown text={file.text} testid="skill-file" />
        ) : (
          <pre data-testid="skill-file">{file.text}</pre>
        )
      ) : null}
      <button onClick={onClose}>{t("common.close")}</button>
    </div>
  );
}
