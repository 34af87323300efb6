// Markdown text. The renderer is a large chunk of its own, fetched when the first text needs
// it; until it has arrived the text shows as it is (escaped, line breaks kept).
import { useEffect, useState } from "preact/hooks";

type Render = (text: string) => string;

let render: Render | null = null;
let loading: Promise<Render> | null = null;

export function loadMarkdown(): Promise<Render> {
  loading ??= import("../markdown_render").then(
    (m) => (render = m.renderMarkdown),
    (err) => {
      loading = null; // the next text asks again
      throw err;
    },
  );
  return loading;
}

export function Markdown({ text, testid }: { text: string; testid?: string }) {
  const [ready, setReady] = useState<Render | null>(() => render);
  useEffect(() => {
    if (ready) return;
    let live = true;
    loadMarkdown().then(
      (r) => live && setReady(() => r),
      () => {},
    );
    return () => void (live = false);
  }, []);
  if (!ready) {
    return (
      <div class="markdown plain" data-testid={testid}>
        {text}
      </div>
    );
  }
  return <div class="markdown" data-testid={testid} dangerouslySetInnerHTML={{ __html: ready(text) }} />;
}
