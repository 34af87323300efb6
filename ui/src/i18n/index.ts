// The message tables: one per language, each its own chunk. A missing English text falls back
// to the Chinese one, then to the key itself.
export type Lang = "zh" | "en";
export type Table = Record<string, string>;

export const LANGUAGE_KEY = "quarn.webui.language";

const tables: Partial<Record<Lang, Table>> = {};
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
  const mod = lang === "en" ? await import("./en") : await import("./zh");
  tables[lang] = mod.default;
  return mod.default;
}

export async function useLanguageTable(lang: Lang): Promise<void> {
  await loadTable(lang);
  current = lang;
  document.documentElement.lang = lang === "en" ? "en" : "zh";
  listeners.forEach((fn) => fn());
  // The Chinese table backs up missing English texts; it is not needed to show the page.
  if (lang === "en") void loadTable("zh").then(() => listeners.forEach((fn) => fn()));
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
