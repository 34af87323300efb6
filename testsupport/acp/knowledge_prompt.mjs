// The official client SDK as an editor sending prompts that name knowledge bases to
// `quarn acp`: one naming an indexed base (required), one naming an unknown base (required).
//   node knowledge_prompt.mjs <quarn binary> <work dir> <base id>
// prints {"answered": stopReason, "refused": {code, message}} as its last line.
// Exits 0 on success, 1 on a failure, 77 when the SDK is not installed.
import { acp, fileAndTerminalCapabilities, initialize, startServer, workspace } from "./editor.mjs";

const [binary, workDir, baseId] = process.argv.slice(2);
const server = startServer(binary, workDir);

try {
  const out = await acp.client().connectWith(server.stream, async (ctx) => {
    await initialize(ctx, {
      clientCapabilities: fileAndTerminalCapabilities,
      ...workspace(workDir),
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
  server.child.kill();
  process.exit(0);
} catch (err) {
  console.error(`ACP client failed: ${err?.stack ?? err}`);
  server.child.kill();
  process.exit(1);
}
