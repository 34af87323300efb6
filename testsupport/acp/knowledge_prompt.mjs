// The official client SDK as an editor sending prompts that name knowledge bases to
// `quarn acp`: one naming an indexed base (required), one naming an unknown base (required).
//   node knowledge_prompt.mjs <quarn binary> <work dir> <base id>
// prints {"answered": stopReason, "refused": {code, message}} as its last line.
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

const [binary, workDir, baseId] = process.argv.slice(2);
const child = spawn(binary, ["acp"], { cwd: workDir, env: process.env, stdio: ["pipe", "pipe", "inherit"] });
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));

try {
  const out = await acp.client().connectWith(stream, async (ctx) => {
    await ctx.request("initialize", {
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities: { fs: { readTextFile: true, writeTextFile: true }, terminal: true },
      clientInfo: { name: "sdk-test", version: "1.0.0" },
      _meta: { quarn: { workspace: { cwd: workDir } } },
    });
    const made = await ctx.request("session/new", { cwd: workDir, mcpServers: [] });
    const answer = await ctx.request("session/prompt", {
      sessionId: made.sessionId,
      prompt: [{ type: "text", text: "How does the retry policy work?" }],
      knowledgeBaseRefs: [{ knowledgeBaseId: baseId, required: true }],
    });
    // A session of its own, so that the first run's end need not be awaited.
    const other = await ctx.request("session/new", { cwd: workDir, mcpServers: [] });
    let refused = null;
    try {
      await ctx.request("session/prompt", {
        sessionId: other.sessionId,
        prompt: [{ type: "text", text: "And the other one?" }],
        knowledgeBaseRefs: [{ knowledgeBaseId: "kb_missing", required: true }],
      });
    } catch (err) {
      refused = { code: err.code, message: err.message };
    }
    return { answered: answer.stopReason, refused };
  });
  console.log(JSON.stringify(out));
  child.kill();
  process.exit(0);
} catch (err) {
  console.error(`ACP client failed: ${err?.stack ?? err}`);
  child.kill();
  process.exit(1);
}
