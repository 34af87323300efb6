// POST /v1/chat/completions: one OpenAI-style request becomes one durable agent run of the
// default session of the configured work directory. The session's own log is the
// conversation; the request's earlier messages only seed an empty session. Nothing waits for a
// busy session: a second request is refused at once.
#pragma once

#include <functional>

#include "internal/serve/openaiapi/broker/broker.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::serve::openaiapi::completions {

/// Bodies are read up to this many bytes; a longer one is cut and then fails to decode.
inline constexpr size_t kMaxChatCompletionBody = 10 * 1024 * 1024;

/// Fault injection for tests; empty in the product.
struct ChatCompletionHooks {
  std::function<void(broker::Subscription&)> onSubscribed;
};

void handleChatCompletions(Server& server, httpserver::ResponseWriter& w,
                           const httpserver::Request& r, const ChatCompletionHooks& hooks = {});

/// The route handler the serve wiring mounts at "/v1/chat/completions".
httpserver::Handler ChatCompletionsHandler(Server& server);

}  // namespace quarn::serve::openaiapi::completions
