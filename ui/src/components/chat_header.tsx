// The chat page's header: the session's expert and supervisor status. It comes with the chat
// page, so that the first page is painted whole.
import { useEffect, useState } from "preact/hooks";
import { ApiError, api, enc, errorMessage, randomKey } from "../api/http";
import { refreshSessions } from "../boot";
import { t } from "../i18n";
import { navigate, notify } from "../store";

type Localized = { zh?: string; en?: string } | string | undefined;
interface Expert {
  id: string;
  displayName?: Localized;
  invalid?: boolean;
}
export interface ESMState {
  status?: string;
  phase?: string;
  objective?: string;
  blockedReason?: string;
  pauseReason?: string;
}

function name(v: Localized, lang: string): string {
  if (!v) return "";
  if (typeof v === "string") return v;
  return (lang === "en" ? v.en || v.zh : v.zh || v.en) ?? "";
}

export function ChatHeader({
  sessionId,
  esm,
  lang,
  onExpert,
}: {
  sessionId: string;
  esm: ESMState | null;
  lang: string;
  onExpert: (id: string) => void;
}) {
  const [experts, setExperts] = useState<Expert[]>([]);
  const [current, setCurrent] = useState("");
  useEffect(() => {
    const q = sessionId ? `?sessionId=${enc(sessionId)}` : "";
    api
      .get<{ experts?: Expert[] }>(`/api/experts${q}`)
      .then((r) => setExperts(r?.experts ?? []))
      .catch(() => setExperts([]));
    if (!sessionId) return;
    api
      .get<{ expert?: Expert }>(`/api/sessions/${enc(sessionId)}/expert`)
      .then((r) => {
        setCurrent(r?.expert?.id ?? "");
        onExpert(r?.expert?.id ?? "");
      })
      .catch(() => {});
  }, [sessionId]);
  const change = async (id: string) => {
    if (!sessionId) {
      // A new conversation takes its expert with the first message.
      setCurrent(id);
      onExpert(id);
      return;
    }
    try {
      const r = await api.patch<{ expert?: Expert }>(`/api/sessions/${enc(sessionId)}/expert`, { expertId: id });
      setCurrent(r?.expert?.id ?? "");
      onExpert(r?.expert?.id ?? "");
    } catch (err) {
      if (err instanceof ApiError && err.info.code === "expert_switch_requires_fork" && confirm(t("experts.confirmFork"))) {
        try {
          const f = await api.post<{ sessionId?: string }>(`/api/sessions/${enc(sessionId)}/fork`, { expertId: id }, { headers: { "Idempotency-Key": randomKey("webui-fork-") } });
          void refreshSessions();
          if (f?.sessionId) navigate(`#/chat?session=${encodeURIComponent(f.sessionId)}`);
        } catch (again) {
          notify(errorMessage(again));
        }
      } else if (!(err instanceof ApiError && err.info.code === "expert_switch_requires_fork")) {
        notify(errorMessage(err));
      }
    }
  };
  const active = esm && esm.status && esm.status !== "none";
  return (
    <div class="chat-header" data-testid="chat-header">
      {experts.length ? (
        <label>
          {t("nav.experts")}{" "}
          <select value={current} onChange={(e) => change((e.target as HTMLSelectElement).value)} data-testid="chat-expert">
            <option value="">{t("experts.none")}</option>
            {experts.map((x) => (
              <option key={x.id} value={x.id} disabled={x.invalid}>
                {name(x.displayName, lang) || x.id}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {active ? (
        <span class="esm" data-testid="esm-status" title={esm.objective ?? ""}>
          {t("chat.esm.status", { status: esm.status ?? "", phase: esm.phase || "-" })}
          {esm.blockedReason ? ` · ${esm.blockedReason}` : ""}
          {esm.pauseReason ? ` · ${esm.pauseReason}` : ""}
        </span>
      ) : null}
    </div>
  );
}
