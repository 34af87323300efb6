// Choosing a folder: the desktop bridge when present, else the server's picker; a server that
// cannot show one (500, 501) leaves the choice to the in-page folder dialog.
import { desktop } from "./desktop";
import { ApiError, api } from "./http";

export type PickResult = { path: string } | { browse: true } | null;

export async function pickDirectory(current: string): Promise<PickResult> {
  const bridge = desktop();
  if (bridge?.chooseDirectory) {
    const p = await bridge.chooseDirectory(current);
    return p ? { path: p } : null;
  }
  try {
    const r = await api.post<{ path?: string }>("/api/select-directory", { defaultPath: current }, { timeoutMs: 0 });
    return r?.path ? { path: r.path } : null;
  } catch (err) {
    if (err instanceof ApiError && (err.status === 500 || err.status === 501)) return { browse: true };
    throw err;
  }
}
