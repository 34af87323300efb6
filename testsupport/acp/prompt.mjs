// The official client SDK as an editor sending one prompt to `quarn acp`: a new session, a
// prompt with text, an image and a resource link, then everything the editor was told in
// wire order. The caller owns the configuration folder (QUARN_DIR and HOME).
//   node prompt.mjs <quarn binary> <work dir> <linked file>
// prints {"sessionId", "stopReason", "wire": [...], "inputs": [...], "fetchedImage"} as the
// last line, where each wire item is the session/update's update, a _quarn/session_event's
// params (with "notification": "session_event") or {"response": stopReason}; "inputs" are the
// session's input attachments afterwards and "fetchedImage" the image among them as fetched.
// Exits 0 on success, 1 on a failure, 77 when the SDK is not installed.
import {
  acp,
  connect,
  fileAndTerminalCapabilities,
  finish,
  initialize,
  report,
  startServer,
  workspace,
} from "./editor.mjs";

const [binary, workDir, linked] = process.argv.slice(2);
const server = startServer(binary, workDir);

const wire = [];
const waiters = [];
const wake = () => {
  for (const w of waiters.splice(0)) w();
};
const app = acp
  .client()
  .onNotification("session/update", (ctx) => {
    wire.push(ctx.params.update);
    wake();
  })
  .onNotification("*", (ctx) => {
    if (ctx.method !== "_quarn/session_event") return;
    wire.push({ notification: "session_event", ...ctx.params });
    wake();
  });
async function until(pred, what) {
  const deadline = Date.now() + 30000;
  while (!wire.some(pred)) {
    if (Date.now() > deadline) throw new Error(`no ${what}`);
    await new Promise((resolve) => {
      waiters.push(resolve);
      setTimeout(resolve, 200);
    });
  }
}

// A 1x1 PNG.
const png =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const result = await connect(app, server, "prompt", async (ctx) => {
  await initialize(ctx, {
    clientCapabilities: fileAndTerminalCapabilities,
    ...workspace(workDir),
  });
  const made = await ctx.request("session/new", { cwd: workDir, mcpServers: [] });
  wire.length = 0;
  const answer = await ctx.request("session/prompt", {
    sessionId: made.sessionId,
    prompt: [
      { type: "text", text: "Write the notes file." },
      { type: "image", mimeType: "image/png", data: png },
      { type: "resource_link", name: "notes.md", uri: "file://" + linked },
    ],
  });
  wire.push({ response: answer.stopReason });
  await until(
    (w) => w.notification === "session_event" && w.event === "run_status" && w.status !== "running",
    "terminal run status",
  );
  // What the user sent is kept as the session's input attachments.
  const inputs = await ctx.request("quarn/attachment/list", {
    sessionId: made.sessionId,
    status: "input",
  });
  const image = inputs.attachments.find((a) => a.kind === "image");
  const fetched = image
    ? await ctx.request("quarn/attachment/fetch", {
        sessionId: made.sessionId,
        attachmentId: image.attachmentId,
      })
    : null;
  return {
    sessionId: made.sessionId,
    stopReason: answer.stopReason,
    wire,
    inputs: inputs.attachments,
    fetchedImage: fetched && { mediaType: fetched.mediaType, contentBase64: fetched.contentBase64 },
  };
}, (err) => ({ error: String(err), wire }));
report(result, await finish(server));
