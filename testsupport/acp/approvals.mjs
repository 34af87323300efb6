// The official client SDK as an editor that answers tool approvals: a new session in agent
// mode, one prompt, and every `session/request_permission` answered in turn with the next
// option of the list given (allow-once, reject-once, ...). The caller owns the
// configuration folder (QUARN_DIR and HOME).
//   node approvals.mjs <quarn binary> <work dir> <option>...
// prints {"sessionId", "stopReason", "asked": [...], "overlap": n} as the last line: each
// asked item is {id, toolCallId, kind, options}; overlap is the largest number of requests
// that were open at once.
// Exits 0 on success, 1 on a failure, 77 when the SDK is not installed.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";

let acp;
try {
  acp = await import("@agentclientprotocol/sdk");
} catch {
  console.error("the ACP SDK is not installed (run scripts/setup)");
  process.exit(77);
}

const [binary, workDir, ...answers] = process.argv.slice(2);
const child = spawn(binary, ["acp"], {
  cwd: workDir,
  env: process.env,
  stdio: ["pipe", "pipe", "inherit"],
});
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));

const asked = [];
let open = 0;
let overlap = 0;
const app = acp.client().onRequest("session/request_permission", async (ctx) => {
  open += 1;
  overlap = Math.max(overlap, open);
  const call = ctx.params.toolCall;
  asked.push({
    id: ctx.id ?? null,
    toolCallId: call.toolCallId,
    kind: call.kind,
    options: ctx.params.options.map((o) => o.optionId),
  });
  // Give a second request the chance to arrive while this one is open.
  await new Promise((resolve) => setTimeout(resolve, 300));
  open -= 1;
  const optionId = answers[asked.length - 1] ?? "reject-once";
  return { outcome: { outcome: "selected", optionId } };
});

let result;
try {
  result = await app.connectWith(stream, async (ctx) => {
    await ctx.request("initialize", {
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities: {},
      clientInfo: { name: "sdk-test", version: "1.0.0" },
    });
    const made = await ctx.request("session/new", { cwd: workDir, mcpServers: [] });
    await ctx.request("session/set_mode", { sessionId: made.sessionId, modeId: "agent" });
    const answer = await ctx.request("session/prompt", {
      sessionId: made.sessionId,
      prompt: [{ type: "text", text: "Run both commands." }],
    });
    return { sessionId: made.sessionId, stopReason: answer.stopReason, asked, overlap };
  });
} catch (err) {
  console.error("prompt failed:", err);
  console.log(JSON.stringify({ error: String(err), asked }));
  child.kill();
  process.exit(1);
}
child.stdin.end();
const code = await new Promise((resolve) => child.on("exit", (c) => resolve(c)));
console.log(JSON.stringify(result));
process.exit(code === 0 ? 0 : 1);
