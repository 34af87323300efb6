// The Markdown renderer: a large chunk of its own, loaded by components/markdown.tsx when
// the first text needs it.
// Model, tool and server texts are untrusted on an origin that holds the API: no raw HTML, only
// plain links, and images become links that are never fetched.
import MarkdownIt from "markdown-it";

const SAFE_LINK = /^(https?:|mailto:|#\/)/i;

export function safeHref(url: string): boolean {
  return SAFE_LINK.test(url.trim());
}

const md = new MarkdownIt({ html: false, linkify: true, breaks: false });
md.validateLink = (url: string) => safeHref(url);

md.renderer.rules.link_open = (tokens, idx, options, _env, self) => {
  const tok = tokens[idx];
  tok.attrSet("rel", "noopener noreferrer");
  tok.attrSet("target", "_blank");
  return self.renderToken(tokens, idx, options);
};

md.renderer.rules.image = (tokens, idx) => {
  const tok = tokens[idx];
  const src = String(tok.attrGet("src") ?? "");
  const alt = md.utils.escapeHtml(tok.content || src);
  if (!safeHref(src)) return `<span>${alt}</span>`;
  return `<a href="${md.utils.escapeHtml(src)}" rel="noopener noreferrer" target="_blank">${alt}</a>`;
};

export function renderMarkdown(text: string): string {
  return md.render(text);
}
