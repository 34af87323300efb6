// The web UI's session list, fresh session ids, the capability overview of the API server
// and the list of chat bindings.
#include <charconv>

#include "internal/agentruntime/execution/projection.hpp"
#include "internal/serve/manage/sessions/routes.hpp"
#include "internal/session/bindings.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/projects.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::writeJSON;
using runtime::writeJSONError;

namespace {

// A missing or malformed number counts as 0.
int64_t sessionListNumber(const URLQuery& query, std::string_view name) {
  std::string text = FirstQueryValue(query, name);
  int64_t v = 0;
  // The whole text must be a number: "20" gives 20, while "20x" stops early and "+5" is not
  // accepted, so both give 0, as does a value too large for 64 bits. A minus sign is accepted, so
  // "-5" comes back as -5 and callers have to check the range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

ordered_json sessionRows(const std::vector<openaiapi::ActiveSessionInfo>& rows) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  ordered_json list = ordered_json::array();
  for (const auto& r : rows) list.push_back(r);
  return list;
}

void writeStoredSessionPage(ResponseWriter& w, openaiapi::Server& server, int64_t limit,
                            int64_t offset, std::string_view search) {
  const std::string dir = server.SessionDir();
  std::vector<quarn::session::ListOption> options = {
      quarn::session::WithLimit(limit), quarn::session::WithOffset(offset),
      quarn::session::WithMessagesOnly(), quarn::session::WithSearch(search)};
  auto page = quarn::session::ListAllDetailed(dir, options);
  if (!page) return writeJSONError(w, 500, page.error());
  // The total uses the same search but no limit or offset, so the client can work out the number
  // of pages: with 45 matches, limit 20 and offset 40, the page has 5 rows and the total is 45.
  auto total = quarn::session::CountWithMessages(dir, {quarn::session::WithSearch(search)});
  if (!total) return writeJSONError(w, 500, total.error());
  std::vector<openaiapi::ActiveSessionInfo> rows;
  rows.reserve(page->size());
  for (const auto& d : *page) {
    openaiapi::ActiveSessionInfo row = openaiapi::storedSessionRow(d);
    // Metadata that cannot be read is no error: the row keeps the project and pinned values it
    // already had.
    if (auto meta = quarn::session::GetSessionMetadata(dir, d.ID)) {
      row.ProjectID = meta->ProjectID;
      row.Pinned = meta->Pinned;
    }
    auto [snapshot, st] = agentruntime::execution::InspectSessionExecution(dir, d.ID);
    // A failed inspection is only logged. The row stays in the page with whatever snapshot came
    // back, so one bad session does not cost the client the whole list.
    if (!st) {
      log::Info("serve", Sprintf("inspect execution for session %q: %v", d.ID, st.error()));
    }
    row.Execution = std::move(snapshot);
    // Read from the row because the snapshot has just been moved from.
    row.Running = row.Execution.Running;
    rows.push_back(std::move(row));
  }
  writeJSON(w, 200, {{"sessions", sessionRows(rows)}, {"total", *total}});
}

}  // namespace

httpserver::Handler handleSessions(std::shared_ptr<const handlerContext> ctx) {
  // The handler holds its own shared reference to the context, which keeps it alive for as long as
  // the handler is registered.
  return [ctx](ResponseWriter& w, const Request& r) {
    if (r.method != "GET") return w.WriteHeader(405);
    if (!ctx->manager) return writeJSONError(w, 503, "API server not ready");
    URLQuery query = ParseURLQuery(r.query);
    int64_t limit = sessionListNumber(query, "limit");
    // A positive limit selects the stored page, and scope is then not even looked at:
    // "limit=20&scope=other" gets a page, while "scope=other" alone gets a 400. A zero, negative
    // or malformed limit falls through to the manager's list, whose answer has no total.
    if (limit > 0) {
      if (!ctx->server) return writeJSONError(w, 500, "server not available");
      // The search text is passed as a view. The temporaries behind it live until this full return
      // expression ends, so they outlast the call; the callee must not keep the view.
      return writeStoredSessionPage(w, *ctx->server, limit, sessionListNumber(query, "offset"),
                                    TrimSpace(FirstQueryValue(query, "search")));
    }
    std::string scope = FirstQueryValue(query, "scope");
    if (scope.empty()) scope = "all";
    if (scope != "all" && scope != "active") {
      return writeJSONError(w, 400, "invalid scope: expected all or active");
    }
    auto rows = ctx->manager->ListActiveSessions();
    if (scope == "active") {
      // The manager's list also holds rows that are not active, so "active" filters it while "all"
      // returns it unchanged.
      std::erase_if(rows, [](const openaiapi::ActiveSessionInfo& row) { return !row.Active; });
    }
    writeJSON(w, 200, {{"sessions", sessionRows(rows)}});
  };
}

httpserver::Handler handleCapabilities(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (r.method != "GET") return w.WriteHeader(405);
    if (!ctx->manager) return writeJSONError(w, 503, "API server not ready");
    auto overview = ctx->manager->CapabilityOverview();
    if (!overview) return writeJSONError(w, 500, overview.error());
    writeJSON(w, 200, *overview);
  };
}

httpserver::Handler handleSessionID(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (r.method != "POST") return w.WriteHeader(405);
    // Both the manager and the allocator must be present; either one missing is answered with 503,
    // as a state that may pass, while a failing allocation gives 500.
    if (!ctx->manager || !ctx->caps.AllocateSessionID) {
      return writeJSONError(w, 503, "session allocator is not ready");
    }
    auto id = ctx->caps.AllocateSessionID();
    if (!id) return writeJSONError(w, 500, id.error());
    writeJSON(w, 200, {{"sessionId", *id}});
  };
}

httpserver::Handler handleSessionBindings(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (r.method != "GET") return w.WriteHeader(405);
    std::string dir = ctx->rt ? ctx->rt->sessionDir : "";
    // The runtime's directory takes precedence and the capability callback is asked only when that
    // is empty. No manager is needed, so bindings can be listed while the API server is not ready.
    if (dir.empty() && ctx->caps.SessionDir) dir = ctx->caps.SessionDir();
    auto bindings = quarn::session::ListBindings(dir);
    if (!bindings) return writeJSONError(w, 500, bindings.error());
    ordered_json list = ordered_json::array();
    for (const auto& b : *bindings) list.push_back(b);
    writeJSON(w, 200, {{"bindings", list}});
  };
}

}  // namespace quarn::serve::manage
