// The in-page folder browser over /api/browse, for servers without a native picker.
import { useEffect, useState } from "preact/hooks";
import { api, enc, errorMessage } from "../api/http";
import { t } from "../i18n";

interface BrowseEntry {
  name: string;
  path: string;
  isDir?: boolean;
  type?: string;
}
interface BrowseReply {
  path?: string;
  parent?: string;
  entries?: BrowseEntry[];
  dirs?: BrowseEntry[];
}

export default function FolderDialog({ start, onChoose, onClose }: { start: string; onChoose: (p: string) => void; onClose: () => void }) {
  const [path, setPath] = useState(start);
  const [reply, setReply] = useState<BrowseReply | null>(null);
  const [error, setError] = useState("");
  const load = async (p: string) => {
    try {
      const r = await api.get<BrowseReply>(`/api/browse${p ? `?path=${enc(p)}` : ""}`);
      setReply(r);
      setPath(r?.path ?? p);
      setError("");
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  useEffect(() => void load(start), []);
  const dirs = (reply?.entries ?? reply?.dirs ?? []).filter((e) => e.isDir !== false && e.type !== "file");
  return (
    <div class="modal" role="dialog" data-testid="folder-dialog">
      <div class="modal-box">
        <h3>{t("common.chooseFolder")}</h3>
        <div class="path">{path}</div>
        {error ? <div class="error">{error}</div> : null}
        <ul class="folders">
          {reply?.parent ? (
            <li>
              <button class="link" onClick={() => load(reply.parent!)}>
                ..
              </button>
            </li>
          ) : null}
          {dirs.map((d) => (
            <li key={d.path}>
              <button class="link" onClick={() => load(d.path)}>
                {d.name}
              </button>
            </li>
          ))}
        </ul>
        <div class="actions">
          <button onClick={onClose}>{t("common.cancel")}</button>
          <button class="primary" onClick={() => onChoose(path)}>
            {t("common.choose")}
          </button>
        </div>
      </div>
    </div>
  );
}
