// A loopback provider of background Responses: POST /v1/responses makes a response from the
// next step of a script, GET /v1/responses/{id} settles it after `polls` reads, POST
// /v1/responses/{id}/cancel cancels it (and is recorded, with when it came). Steps are taken one
// per POST; the last one repeats.
import http from "node:http";

let seq = 0;
export function message(text) {
  return { type: "message", id: `msg_${++seq}`, role: "assistant", status: "completed", content: [{ type: "output_text", text, annotations: [] }] };
}
export function functionCall(callId, name, args) {
  return { type: "function_call", id: `fc_${callId}`, call_id: callId, name, arguments: JSON.stringify(args), status: "completed" };
}

export function startResponsesProvider(steps) {
  const responses = new Map();
  const created = [];
  const cancels = [];
  let next = 0;
  const objectOf = (r, settled) => {
    const o = { id: r.id, object: "response", model: "m1" };
    if (r.cancelled) return { ...o, status: "cancelled", output: [] };
    if (!settled) return { ...o, status: "in_progress", output: [] };
    return { ...o, status: r.step.status ?? "completed", output: r.step.output ?? [], usage: { input_tokens: 12, output_tokens: 3, total_tokens: 15 } };
  };
  const stream = (res, r) => {
    res.writeHead(200, { "Content-Type": "text/event-stream" });
    let n = 0;
    const ev = (type, body) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: ++n, ...body })}\n\n`);
    ev("response.created", { response: objectOf(r, false) });
    (r.step.output ?? []).forEach((item, i) => {
      ev("response.output_item.added", { output_index: i, item: { ...item, status: "in_progress", ...(item.type === "message" ? { content: [] } : {}) } });
      if (item.type === "message") {
        const text = item.content.map((c) => c.text).join("");
        ev("response.output_text.delta", { item_id: item.id, output_index: i, content_index: 0, delta: text });
        ev("response.output_text.done", { item_id: item.id, output_index: i, content_index: 0, text });
      }
      ev("response.output_item.done", { output_index: i, item });
    });
    ev("response.completed", { response: objectOf(r, true) });
    res.end();
  };
  const send = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const server = http.createServer((req, res) => {
    let data = "";
    req.on("data", (c) => (data += c));
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      if (req.method === "POST" && url.pathname === "/v1/responses") {
        const step = steps[Math.min(next++, steps.length - 1)] ?? {};
        const r = { id: `resp_${created.length + 1}`, step, polled: 0, cancelled: false };
        const body = JSON.parse(data || "{}");
        created.push({ id: r.id, body });
        responses.set(r.id, r);
        // A foreground request streams the step's output at once.
        if (body.stream === true) return stream(res, r);
        return send(res, 200, { ...objectOf(r, false), status: "queued" });
      }
      const m = url.pathname.match(/^\/v1\/responses\/([^/]+)(\/cancel)?$/);
      const r = m && responses.get(m[1]);
      if (!r) {
        if (url.pathname.endsWith("/models")) return send(res, 200, { data: [{ id: "m1" }] });
        return send(res, 404, { error: { message: "response not found", type: "invalid_request_error" } });
      }
      if (m[2]) {
        cancels.push({ id: r.id, at: Date.now() });
        r.cancelled = true;
        return send(res, 200, { ...objectOf(r, false), status: "cancelling" });
      }
      r.polled++;
      send(res, 200, objectOf(r, r.polled > (r.step.polls ?? 0)));
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/v1`,
        created,
        cancels,
        setSteps(s) {
          steps = s;
          next = 0;
        },
        close: () => new Promise((r) => (server.closeAllConnections?.(), server.close(() => r()))),
      });
    }),
  );
}
