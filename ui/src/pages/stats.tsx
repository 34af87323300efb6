// Usage statistics for a range: totals, a bar chart of the time series drawn as inline SVG,
// the provider and model tables and the recent requests, 12 a page.
import { useEffect, useState } from "preact/hooks";
import { api, errorMessage } from "../api/http";
import { t } from "../i18n";
import { notify } from "../store";

const RANGES = ["today", "week", "month", "all"] as const;
type Range = (typeof RANGES)[number];
export const RECENT_PAGE_SIZE = 12;

interface Summary {
  totalRequests?: number;
  inputTokens?: number;
  outputTokens?: number;
  totalTokens?: number;
}
interface Aggregate {
  label?: string;
  vendor?: string;
  protocol?: string;
  model?: string;
  inputTokens?: number;
  outputTokens?: number;
  totalTokens?: number;
  requests?: number;
}
interface RecentPage {
  items?: Record<string, unknown>[];
  total?: number;
  page?: number;
  pageSize?: number;
}

function day(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export function rangeQuery(range: Range, now = new Date()): URLSearchParams {
  const q = new URLSearchParams();
  if (range === "all") return q;
  const from = new Date(now);
  if (range === "week") from.setDate(from.getDate() - 6);
  if (range === "month") from.setDate(from.getDate() - 29);
  q.set("from", day(from));
  q.set("to", day(now));
  return q;
}

// The days of a week or month without requests still take their place on the chart.
export function padDays(range: Range, points: Aggregate[], now = new Date()): Aggregate[] {
  const days = range === "week" ? 7 : range === "month" ? 30 : 0;
  if (!days || points.some((p) => !/^\d{4}-\d{2}-\d{2}$/.test(String(p.label ?? "")))) return points;
  const byDay = new Map(points.map((p) => [String(p.label), p]));
  const out: Aggregate[] = [];
  for (let i = days - 1; i >= 0; i--) {
    const d = new Date(now);
    d.setDate(d.getDate() - i);
    const label = day(d);
    out.push(byDay.get(label) ?? { label, totalTokens: 0, requests: 0 });
  }
  return out;
}

function Chart({ points }: { points: Aggregate[] }) {
  const w = 640;
  const h = 160;
  const max = Math.max(1, ...points.map((p) => p.totalTokens ?? 0));
  const bw = Math.min(48, points.length ? w / points.length : w);
  return (
    <svg class="chart" viewBox={`0 0 ${w} ${h + 18}`} width="100%" role="img" aria-label={t("stats.chart")} data-testid="stats-chart">
      {points.map((p, i) => {
        const bh = ((p.totalTokens ?? 0) / max) * h;
        return (
          <g key={i}>
            <rect x={i * bw + 1} y={h - bh} width={Math.max(1, bw - 2)} height={bh} class="bar">
              <title>{`${p.label ?? ""}: ${p.totalTokens ?? 0} / ${p.requests ?? 0}`}</title>
            </rect>
            {points.length <= 31 && (points.length <= 12 || i % 3 === 0) ? (
              <text x={i * bw + bw / 2} y={h + 14} text-anchor="middle" class="axis">
                {String(p.label ?? "").slice(-5)}
              </text>
            ) : null}
          </g>
        );
      })}
    </svg>
  );
}

function AggregateTable({ rows, first }: { rows: Aggregate[]; first: string }) {
  return (
    <table class="table">
      <thead>
        <tr>
          <th>{first}</th>
          <th>{t("stats.requests")}</th>
          <th>{t("stats.input")}</th>
          <th>{t("stats.output")}</th>
          <th>{t("stats.total")}</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={i}>
            <td>{r.label || r.model || r.vendor}</td>
            <td>{r.requests ?? 0}</td>
            <td>{r.inputTokens ?? 0}</td>
            <td>{r.outputTokens ?? 0}</td>
            <td>{r.totalTokens ?? 0}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export default function StatsPage() {
  const [range, setRange] = useState<Range>("week");
  const [page, setPage] = useState(1);
  const [summary, setSummary] = useState<Summary>({});
  const [series, setSeries] = useState<Aggregate[]>([]);
  const [providers, setProviders] = useState<Aggregate[]>([]);
  const [models, setModels] = useState<Aggregate[]>([]);
  const [recent, setRecent] = useState<RecentPage>({});

  useEffect(() => {
    let live = true;
    const q = rangeQuery(range);
    const ts = new URLSearchParams(q);
    ts.set("groupBy", range === "today" ? "1h" : "day");
    void Promise.allSettled([
      api.get<Summary>(`/api/stats/summary?${q}`),
      api.get<Aggregate[]>(`/api/stats/timeseries?${ts}`),
      api.get<Aggregate[]>(`/api/stats/by-provider?${q}`),
      api.get<Aggregate[]>(`/api/stats/by-model?${q}`),
    ]).then(([s, t1, p, m]) => {
      if (!live) return;
      for (const r of [s, t1, p, m]) if (r.status === "rejected") notify(errorMessage(r.reason));
      setSummary(s.status === "fulfilled" ? (s.value ?? {}) : {});
      setSeries(padDays(range, t1.status === "fulfilled" && Array.isArray(t1.value) ? t1.value : []));
      setProviders(p.status === "fulfilled" && Array.isArray(p.value) ? p.value : []);
      setModels(m.status === "fulfilled" && Array.isArray(m.value) ? m.value : []);
    });
    return () => {
      live = false;
    };
  }, [range]);

  useEffect(() => {
    let live = true;
    const q = rangeQuery(range);
    q.set("page", String(page));
    q.set("pageSize", String(RECENT_PAGE_SIZE));
    api
      .get<RecentPage>(`/api/stats/recent?${q}`)
      .then((r) => live && setRecent(r ?? {}))
      .catch((err) => live && notify(errorMessage(err)));
    return () => {
      live = false;
    };
  }, [range, page]);

  const pages = Math.max(1, Math.ceil((recent.total ?? 0) / RECENT_PAGE_SIZE));
  return (
    <div class="page stats-page">
      <h2>{t("nav.stats")}</h2>
      <div class="tabs">
        {RANGES.map((r) => (
          <button key={r} class={r === range ? "active" : ""} data-range={r} onClick={() => (setRange(r), setPage(1))}>
            {t(`stats.range.${r}`)}
          </button>
        ))}
      </div>
      <div class="cards" data-testid="stats-summary">
        <div class="card">
          <div class="muted">{t("stats.requests")}</div>
          <strong data-testid="stats-requests">{summary.totalRequests ?? 0}</strong>
        </div>
        <div class="card">
          <div class="muted">{t("stats.input")}</div>
          <strong>{summary.inputTokens ?? 0}</strong>
        </div>
        <div class="card">
          <div class="muted">{t("stats.output")}</div>
          <strong>{summary.outputTokens ?? 0}</strong>
        </div>
        <div class="card">
          <div class="muted">{t("stats.total")}</div>
          <strong>{summary.totalTokens ?? 0}</strong>
        </div>
      </div>
      <Chart points={series} />
      <h3>{t("stats.byProvider")}</h3>
      <AggregateTable rows={providers} first={t("stats.provider")} />
      <h3>{t("stats.byModel")}</h3>
      <AggregateTable rows={models} first={t("stats.model")} />
      <h3>{t("stats.recent")}</h3>
      <table class="table" data-testid="stats-recent">
        <tbody>
          {(recent.items ?? []).map((it, i) => (
            <tr key={i}>
              <td>{String(it.timestamp ?? it.createdAt ?? it.time ?? "")}</td>
              <td>{String(it.vendor ?? it.provider ?? "")}</td>
              <td>{String(it.model ?? "")}</td>
              <td>{String(it.totalTokens ?? Number(it.inputTokens ?? 0) + Number(it.outputTokens ?? 0))}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="pager">
        <button disabled={page <= 1} onClick={() => setPage(page - 1)}>
          {t("sessions.prev")}
        </button>
        <span>{t("sessions.page", { page, pages, total: recent.total ?? 0 })}</span>
        <button disabled={page >= pages} onClick={() => setPage(page + 1)} data-testid="stats-next">
          {t("sessions.next")}
        </button>
      </div>
    </div>
  );
}
