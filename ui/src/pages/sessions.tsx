// Stored sessions, 25 a page, with a search, deletion after a confirmation, and fork.
import { useEffect, useState } from "preact/hooks";
import { api, enc, errorMessage, randomKey } from "../api/http";
import { refreshSessions, sessionList } from "../boot";
import { t } from "../i18n";
import { navigate, notify, type SessionRow } from "../store";

const PAGE_SIZE = 25;

export default function SessionsPage() {
  const [rows, setRows] = useState<SessionRow[]>([]);
  const [total, setTotal] = useState(0);
  const [offset, setOffset] = useState(0);
  const [search, setSearch] = useState("");
  const [query, setQuery] = useState("");
  const [loading, setLoading] = useState(false);

  const load = async (off = offset, q = query) => {
    setLoading(true);
    try {
      const params = new URLSearchParams({ limit: String(PAGE_SIZE), offset: String(off) });
      if (q) params.set("search", q);
      const body = await api.get<{ total?: number }>(`/api/sessions?${params}`);
      setRows(sessionList(body));
      setTotal(Number(body?.total ?? 0));
    } catch (err) {
      notify(errorMessage(err));
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => void load(0, ""), []);

  const go = (off: number) => {
    setOffset(off);
    void load(off);
  };
  const doSearch = (e: Event) => {
    e.preventDefault();
    setQuery(search.trim());
    setOffset(0);
    void load(0, search.trim());
  };

  const remove = async (s: SessionRow) => {
    const bound = s.bound === true || !!s.channelType;
    const text = bound ? t("sessions.confirmDeleteBound", { title: s.title || s.id }) : t("sessions.confirmDelete", { title: s.title || s.id });
    if (!confirm(text)) return;
    try {
      if (bound) await api.del(`/api/sessions/${enc(s.id)}/bindings`);
      await api.del(`/api/sessions/${enc(s.id)}`);
      notify(t("sessions.deleted"), "info");
      void load();
      void refreshSessions();
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const fork = async (s: SessionRow) => {
    try {
      const r = await api.post<{ sessionId?: string; id?: string }>(`/api/sessions/${enc(s.id)}/fork`, {}, { headers: { "Idempotency-Key": randomKey("webui-fork-") } });
      const id = r?.sessionId || r?.id;
      void refreshSessions();
      if (id) navigate(`#/chat?session=${encodeURIComponent(id)}`);
    } catch (err) {
      notify(errorMessage(err));
    }
  };

  const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
  const page = Math.floor(offset / PAGE_SIZE) + 1;
  return (
    <div class="page sessions-page">
      <h2>{t("sessions.title")}</h2>
      <form class="toolbar" onSubmit={doSearch}>
        <input data-testid="session-search" value={search} placeholder={t("sessions.search")} onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
        <button type="submit">{t("sessions.searchButton")}</button>
      </form>
      {loading ? <div class="muted">{t("common.loading")}</div> : null}
      {!loading && rows.length === 0 ? <div class="muted">{t("sessions.empty")}</div> : null}
      <table class="table" data-testid="sessions-table">
        <thead>
          <tr>
            <th>{t("sessions.col.title")}</th>
            <th>{t("sessions.col.messages")}</th>
            <th>{t("sessions.col.lastUsed")}</th>
            <th>{t("sessions.col.channel")}</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {rows.map((s) => (
            <tr key={s.id} data-session={s.id}>
              <td>
                <a href={`#/chat?session=${encodeURIComponent(s.id)}`}>{s.title || (s.preview as string) || s.id}</a>
              </td>
              <td>{s.messageCount ?? 0}</td>
              <td>{s.lastUsed ? new Date(String(s.lastUsed)).toLocaleString() : ""}</td>
              <td>{(s.channelLabel as string) || ""}</td>
              <td class="row-actions">
                <button onClick={() => fork(s)}>{t("sessions.fork")}</button>{" "}
                <button class="danger" onClick={() => remove(s)}>
                  {t("common.delete")}
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="pager">
        <button disabled={offset === 0} onClick={() => go(Math.max(0, offset - PAGE_SIZE))}>
          {t("sessions.prev")}
        </button>
        <span data-testid="page-label">{t("sessions.page", { page, pages, total })}</span>
        <button disabled={offset + PAGE_SIZE >= total} onClick={() => go(offset + PAGE_SIZE)} data-testid="next-page">
          {t("sessions.next")}
        </button>
      </div>
    </div>
  );
}
