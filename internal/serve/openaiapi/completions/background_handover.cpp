// A chat completion with "x_background": handed to a Responses background run and answered
// 202 at once; the client follows the run through the session's streams.
#include "internal/serve/openaiapi/completions/background_handover.hpp"

#include "internal/agentruntime/session/runtime.hpp"
#include "internal/serve/openaiapi/background/background.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/session/runtime_submission.hpp"
#include "internal/util/id.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi::completions {

// Refusals write their own reply and return, so the 202 goes out only after the submission has
// been taken. The run id is made first because the accepted input and the background request must
// both carry it.
void submitChatCompletionBackground(Server& s, httpserver::ResponseWriter& w,
                                    const httpserver::Request& r, const std::string& work_dir,
                                    const ChatCompletionRequest& req, const RunInput& input,
                                    const ParsedMessages& msgs) {
  // 1. The default session, neither pinned nor locked: the submission takes what it needs.
  auto got = s.getOrCreateSession("", work_dir);
  if (!got) return writeError(w, 500, got.error(), "server_error");
  APISessionPtr session = *got;
  // The lookup can succeed and still give no session; that case is a full pool and is answered
  // 503, apart from the 500 for a real error.
  if (!session) return writeError(w, 503, "session pool is at capacity", "server_error");
  // 2.
  const std::string run_id = "run_" + GenerateID();
  auto runtime = session->Runtime;
  if (!runtime) return writeError(w, 500, "session runtime is not available", "server_error");
  auto accepted = runtime->AcceptInput(r.ctx, run_id, input.Text, input.Items);
  if (!accepted) return writeError(w, 400, accepted.error(), "invalid_request_error");
  // 3-4.
  channels::BackgroundRequest request;
  request.context = r.ctx;
  request.SessionID = session->ID;
  request.WorkDir = work_dir;
  request.Platform = "chat-completions";
  request.ModelID = req.Model;
  request.RunID = run_id;
  // The accepted input is moved out here and must not be used afterwards.
  request.Input = std::move(*accepted);
  request.InitialHistory = convertHistoryMessages(msgs.History);
  // Texts are joined by single line breaks with none at the end: "A" and "B" become "A\nB".
  for (size_t i = 0; i < msgs.SystemTexts.size(); ++i) {
    if (i > 0) request.SystemPrompt += "\n";
    request.SystemPrompt += msgs.SystemTexts[i];
  }
  request.Temperature = req.Temperature;
  request.TopP = req.TopP;
  request.MaxTokens = req.MaxTokens;
  // Trimmed, so blanks around a key do not turn it into a different key.
  request.IdempotencyKey = std::string(TrimSpace(r.Header("Idempotency-Key")));
  auto submitted = background::SubmitExternalResponsesBackground(s, std::move(request));
  // 5.
  if (!submitted) {
    const Error& err = submitted.error();
    if (IsError(err, quarn::session::ErrRuntimeSubmissionKeyConflict)) {
      return writeError(w, 409, err.message(), "idempotency_conflict");
    }
    // This conflict is recognised by its wording alone. Rewording the "active run" message would
    // turn the 409 into the 500 below.
    if (err.message().find("active run") != std::string::npos) {
      return writeError(w, 409, err, "server_error");
    }
    return writeError(w, 500, err, "server_error");
  }
  // 6.
  writeJSON(w, 202,
            {{"id", *submitted},
             {"object", "chat.completion"},
             {"status", "queued"},
             {"sessionId", session->ID},
             {"runId", *submitted}});
}

}  // namespace quarn::serve::openaiapi::completions
