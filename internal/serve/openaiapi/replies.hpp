// The JSON replies of the API server: plain documents and the {"error": {...}} reply built
// from a classified failure. The writers never fail towards their callers.
#pragma once

#include <string_view>

#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/util/httpserver/server.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi {

/// `Content-Type: application/json`, the status, the document and a line feed.
void writeJSON(httpserver::ResponseWriter& w, int status, const ordered_json& value);
/// A classified error reply. Client errors (4xx other than 408 and 429) are validation
/// failures that no client should retry; 408, 429 and 5xx go through the run classifier.
void writeError(httpserver::ResponseWriter& w, int status, std::string_view message,
                std::string_view type);
/// The same for a failure met on the way, with `err`'s text as its message; a cause the
/// database had no room for answers 507 "database or disk is full" whatever `status` says.
void writeError(httpserver::ResponseWriter& w, int status, const Error& err, std::string_view type);
/// What a request answers when the database had no room for its write.
inline constexpr int kStatusInsufficientStorage = 507;

/// The error reply of `info`; a retry delay becomes a `Retry-After` header in whole seconds,
/// rounded up. A full database (code "storage_full") answers 507 whatever `status` says.
void writeErrorInfo(httpserver::ResponseWriter& w, int status,
                    agentruntime::execution::ErrorInfo info);

/// The info writeError writes (for callers that add run ids before writing).
agentruntime::execution::ErrorInfo httpErrorInfo(int status, std::string_view message,
                                                 std::string_view type);

}  // namespace quarn::serve::openaiapi
