// A scripted chat-completions provider on loopback: the last user text picks the answer. An
// answer reports 15 tokens of usage when the request asks for usage.
import http from "node:http";

function chunk(res, delta, finish = null) {
  const body = { id: "c1", object: "chat.completion.chunk", created: 1, model: "m1", choices: [{ index: 0, delta, finish_reason: finish }] };
  res.write(`data: ${JSON.stringify(body)}\n\n`);
}

function lastUser(messages) {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === "user") return typeof m.content === "string" ? m.content : (m.content || []).map((p) => p.text || "").join("");
    if (m.role === "tool") return null;
  }
  return "";
}

export function startProvider(script = {}) {
  const requests = [];
  const stalled = new Set();
  const server = http.createServer((req, res) => {
    let data = "";
    req.on("data", (c) => (data += c));
    req.on("end", () => {
      if (!req.url.endsWith("/chat/completions")) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ data: [{ id: "m1" }] }));
        return;
      }
      const body = JSON.parse(data || "{}");
      requests.push(body);
      const user = lastUser(body.messages || []);
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      const answer = (text) => {
        chunk(res, { role: "assistant", content: "" });
        for (const part of text.match(/.{1,12}/gs) || []) chunk(res, { content: part });
        chunk(res, {}, "stop");
        if (body.stream_options?.include_usage) {
          const usage = { prompt_tokens: 12, completion_tokens: 3, total_tokens: 15 };
          res.write(`data: ${JSON.stringify({ id: "c1", object: "chat.completion.chunk", created: 1, model: "m1", choices: [], usage })}\n\n`);
        }
        res.end("data: [DONE]\n\n");
      };
      if (user === null) return answer(script.afterTool ?? "The tool ran.");
      if (user.includes("please stall")) {
        // Live words are not replayed to a page that subscribes late: keep them coming.
        chunk(res, { role: "assistant", content: "thinking" });
        const more = setInterval(() => chunk(res, { content: " thinking" }), 300);
        stalled.add(res);
        res.on("close", () => {
          clearInterval(more);
          stalled.delete(res);
        });
        return;
      }
      const tool = Object.entries(script.tools ?? {}).find(([k]) => user.includes(k));
      if (tool) {
        const [, call] = tool;
        chunk(res, { role: "assistant", tool_calls: [{ index: 0, id: call.id ?? "call_1", type: "function", function: { name: call.name, arguments: JSON.stringify(call.args) } }] });
        chunk(res, {}, "tool_calls");
        res.end("data: [DONE]\n\n");
        return;
      }
      const fixed = Object.entries(script.answers ?? {}).find(([k]) => user.includes(k));
      answer(fixed ? fixed[1] : `Echo: ${user}`);
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/v1`,
        requests,
        close: () => new Promise((r) => {
          for (const s of stalled) s.destroy();
          server.closeAllConnections?.();
          server.close(() => r());
        }),
      });
    }),
  );
}
