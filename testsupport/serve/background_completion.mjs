// One chat completion with "x_background" against a running `quarn serve`, sent with the
// OpenAI SDK; prints one JSON line: {"ok":true,"status":202,"body":{...}} or
// {"ok":false,"status":N,"type":...,"message":...}.
// Usage: node background_completion.mjs <base URL ending in /v1> <token> <idempotency key> <message>
import OpenAI from "openai";

const [baseURL, token, key, message] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: token || "missing", maxRetries: 0, timeout: 60000 });
try {
  const { data, response } = await client.chat.completions
    .create(
      { model: "m1", messages: [{ role: "user", content: message }], x_background: true },
      key ? { headers: { "Idempotency-Key": key } } : {},
    )
    .withResponse();
  console.log(JSON.stringify({ ok: true, status: response.status, body: data }));
} catch (err) {
  console.log(
    JSON.stringify({
      ok: false,
      status: err.status ?? 0,
      type: err.error?.type ?? err.type ?? "",
      message: err.message ?? String(err),
    }),
  );
}
