// The message tables. The Chinese one is the default and backs up missing English texts, so it
// comes with the app; the English one is a chunk of its own. A text missing from both is
// shown as its key.
import zh from "./zh";

export type Lang = "zh" | "en";
export type Table = Record<string, string>;

export const LANGUAGE_KEY = "quarn.webui.language";

const tables: Partial<Record<Lang, Table>> = { zh };
let current: Lang = "zh";
const listeners = new Set<() => void>();

export function storedLanguage(): Lang {
  let v: string | null = null;
  try {
    v = localStorage.getItem(LANGUAGE_KEY);
  } catch {
    v = null;
  }
  return v === "en" ? "en" : "zh";
}

async function loadTable(lang: Lang): Promise<Table> {
  const cached = tables[lang];
  if (cached) return cached;
  const mod = await import("./en");
  tables.en = mod.default;
  return mod.default;
}

export async function useLanguageTable(lang: Lang): Promise<void> {
  await loadTable(lang);
  current = lang;
  document.documentElement.lang = lang === "en" ? "en" : "zh";
  listeners.forEach((fn) => fn());
}

export async function setLanguage(lang: Lang): Promise<void> {
  try {
    localStorage.setItem(LANGUAGE_KEY, lang);
  } catch {
    /* private mode: the choice lasts for this page only */
  }
  await useLanguageTable(lang);
}

export function language(): Lang {
  return current;
}

export function onLanguageChange(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function t(key: string, params?: Record<string, string | number>): string {
  let text = tables[current]?.[key];
  if (text === undefined && current === "en") text = tables.zh?.[key];
  if (text === undefined) text = key;
  if (params) {
    text = text.replace(/\{(\w+)\}/g, (m, name: string) =>
      name in params ? String(params[name]) : m,
    );
  }
  return text;
}
