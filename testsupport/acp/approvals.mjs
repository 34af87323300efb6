// The official client SDK as an editor that answers tool approvals: a new session in agent
// mode, one prompt, and every `session/request_permission` answered in turn with the next
// option of the list given (allow-once, reject-once, ...). The caller owns the
// configuration folder (QUARN_DIR and HOME).
//   node approvals.mjs <quarn binary> <work dir> <option>...
// prints {"sessionId", "stopReason", "asked": [...], "overlap": n} as the last line: each
// asked item is {id, toolCallId, kind, options}; overlap is the largest number of requests
// that were open at once.
// Exits 0 on success, 1 on a failure, 77 when the SDK is not installed.
import { acp, connect, finish, initialize, report, startServer } from "./editor.mjs";

const [binary, workDir, ...answers] = process.argv.slice(2);
const server = startServer(binary, workDir);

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

const result = await connect(app, server, "prompt", async (ctx) => {
  await initialize(ctx);
  const made = await ctx.request("session/new", { cwd: workDir, mcpServers: [] });
  await ctx.request("session/set_mode", { sessionId: made.sessionId, modeId: "agent" });
  const answer = await ctx.request("session/prompt", {
    sessionId: made.sessionId,
    prompt: [{ type: "text", text: "Run both commands." }],
  });
  return { sessionId: made.sessionId, stopReason: answer.stopReason, asked, overlap };
}, (err) => ({ error: String(err), asked }));
report(result, await finish(server));
