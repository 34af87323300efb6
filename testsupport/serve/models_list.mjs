// Lists the models of a running `quarn serve` with the OpenAI SDK and prints one JSON line:
// {"ok":true,"models":[{"id":...,"owned_by":...}]} or {"ok":false,"status":401,"message":...}.
// Usage: node models_list.mjs <base URL ending in /v1> [token]
import OpenAI from "openai";

const [baseURL, token] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: token || "missing", maxRetries: 0, timeout: 10000 });
try {
  const models = [];
  for await (const m of client.models.list()) models.push({ id: m.id, owned_by: m.owned_by });
  console.log(JSON.stringify({ ok: true, models }));
} catch (err) {
  // The cause says why a connection failed ("Connection error." alone does not).
  const causes = [];
  for (let c = err.cause; c && causes.length < 4; c = c.cause) causes.push(String(c.code ?? c.message ?? c));
  const cause = causes.length ? causes.join(": ") : undefined;
  console.log(JSON.stringify({ ok: false, status: err.status ?? 0, message: err.message ?? String(err), cause }));
}
