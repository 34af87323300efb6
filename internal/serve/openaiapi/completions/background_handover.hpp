// The "x_background" branch of the chat completions endpoint.
#pragma once

#include <string>

#include "internal/serve/openaiapi/completions/ingress.hpp"
#include "internal/serve/openaiapi/completions/wire.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::serve::openaiapi::completions {

/// Accepts the input into the default session, submits it as a Responses background run and
/// answers 202 {"id", "object", "status": "queued", "sessionId", "runId"}; refusals as 409
/// ("idempotency_conflict" for a reused key, or an active run) or 500.
void submitChatCompletionBackground(Server& server, httpserver::ResponseWriter& w,
                                    const httpserver::Request& r, const std::string& work_dir,
                                    const ChatCompletionRequest& req, const RunInput& input,
                                    const ParsedMessages& msgs);

}  // namespace quarn::serve::openaiapi::completions
