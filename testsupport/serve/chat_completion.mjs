// One chat completion against a running `quarn serve` with the OpenAI SDK; prints one JSON
// line. Usage: node chat_completion.mjs <base URL ending in /v1> <token> <mode> <message>
// mode "single": {"ok":true,"completion":{...}}
// mode "stream": {"ok":true,"role":...,"content":...,"finish":...,"usage":{...},"chunks":N}
// mode "abort": reads the stream until the first content chunk, then hangs up: {"ok":true}
// A failure of any mode: {"ok":false,"status":N,"message":...,"content":<text so far>}
import OpenAI from "openai";

const [baseURL, token, mode, message, timesArg] = process.argv.slice(2);
const times = Number(timesArg ?? 1);
const client = new OpenAI({ baseURL, apiKey: token || "missing", maxRetries: 0, timeout: 60000 });
const messages = [{ role: "user", content: message }];
let content = "";
for (let i = 0; i < times; i++) {
content = "";
try {
  if (mode === "single") {
    const completion = await client.chat.completions.create({ model: "m1", messages });
    if (i === times - 1) console.log(JSON.stringify({ ok: true, completion }));
  } else {
    const stream = await client.chat.completions.create({ model: "m1", messages, stream: true });
    let role = "", finish = null, usage = null, chunks = 0;
    for await (const chunk of stream) {
      chunks++;
      const choice = chunk.choices[0];
      if (choice.delta.role && !role) role = choice.delta.role;
      if (choice.delta.content) content += choice.delta.content;
      if (choice.finish_reason) finish = choice.finish_reason;
      if (chunk.usage) usage = chunk.usage;
      if (mode === "abort" && content) {
        stream.controller.abort();
        break;
      }
    }
    if (i === times - 1) console.log(JSON.stringify({ ok: true, role, content, finish, usage, chunks }));
  }
} catch (err) {
  console.log(JSON.stringify({ ok: false, status: err.status ?? 0, message: err.message ?? String(err), content }));
  break;
}
}
