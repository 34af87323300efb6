/*
 * Connects the management handlers to the API server in two forms: an object behind the
 * activeSessionManager interface, and a set of callables in managerCapabilities. Both forward to
 * the same openaiapi::Server and keep no session state of their own. Neither owns the server, so
 * it must outlive whatever was built from it. A null server is accepted by both factories and
 * yields a null manager or an unfilled set.
 */
#include "internal/serve/manage/manager.hpp"

#include "internal/serve/openaiapi/session_stream.hpp"

namespace quarn::serve::manage {

namespace {

// Plain forwarding, with errors passed on unchanged in the Result. A change in a server signature
// therefore surfaces here at compile time and not in the handlers.
class apiSessionManager final : public activeSessionManager {
 public:
  explicit apiSessionManager(openaiapi::Server& s) : s_(s) {}
  Result<ordered_json> CapabilityOverview() override {
    // The server returns its own type; the interface promises JSON, so it is converted here.
    return ordered_json(s_.CapabilityOverview());
  }
  Result<bool> DeleteActiveSession(const std::string& id) override {
    return s_.DeleteActiveSession(id);
  }
  Result<SessionCapabilities> GetSessionCapabilities(const std::string& id) override {
    return s_.GetSessionCapabilities(id);
  }
  Result<std::vector<ordered_json>> GetSessionCapabilityEvents(const std::string& id) override {
    return s_.GetSessionCapabilityEvents(id);
  }
  Result<std::vector<SessionMessageEntry>> GetSessionMessages(const std::string& id) override {
    return s_.GetSessionMessages(id);
  }
  Result<std::vector<ordered_json>> GetSessionRunEvents(const std::string& id) override {
    return s_.GetSessionRunEvents(id);
  }
  Result<SessionRuntimeSnapshot> GetSessionRuntime(const std::string& id) override {
    return s_.GetSessionRuntime(id);
  }
  Result<std::vector<SessionMessageEntry>> GetSessionSubAgentMessages(
      const std::string& id, const std::string& agent_id) override {
    return s_.GetSessionSubAgentMessages(id, agent_id);
  }
  Result<std::vector<SessionSubAgentInfo>> GetSessionSubAgents(const std::string& id) override {
    return s_.GetSessionSubAgents(id);
  }
  Result<SessionToolResultDetail> GetSessionToolResult(const std::string& id,
                                                       const std::string& call_id) override {
    return s_.GetSessionToolResult(id, call_id);
  }
  // Returns a plain vector, so unlike its neighbours it has no way to report a failure.
  std::vector<ActiveSessionInfo> ListActiveSessions() override { return s_.ListActiveSessions(); }
  Result<std::vector<quarn::session::SessionRun>> ListSessionRuns(const std::string& id,
                                                                  int64_t limit) override {
    return s_.ListSessionRuns(id, limit);
  }
  Result<SessionCapabilities> PatchSessionCapabilities(
      const std::string& id, const SessionCapabilityPatch& patch) override {
    return s_.PatchSessionCapabilities(id, patch);
  }
  Result<SessionRuntimeSnapshot> PatchSessionRuntime(const std::string& id,
                                                     const SessionRuntimePatch& patch) override {
    return s_.PatchSessionRuntime(id, patch);
  }

 private:
  // A reference, so it cannot be null; activeSessionManagerFromAPI tests the pointer before it
  // builds the object.
  openaiapi::Server& s_;
};

}  // namespace

// Null in, null out: callers have to test the result before use.
std::shared_ptr<activeSessionManager> activeSessionManagerFromAPI(openaiapi::Server* server) {
  if (!server) return nullptr;
  return std::make_shared<apiSessionManager>(*server);
}

// Without a server the members keep their defaults, so a caller should test a member before
// calling it.
managerCapabilities capabilitiesFromAPI(openaiapi::Server* server) {
  managerCapabilities c;
  if (!server) return c;
  openaiapi::Server* s = server;
  // The lambdas capture the pointer by value. Capturing by reference would leave them tied to a
  // local that ends with this function.
  c.SessionDir = [s] { return s->SessionDir(); };
  c.IsWebSearchAvailable = [s] { return s->IsWebSearchAvailable(); };
  c.AllocateSessionID = [s] { return s->AllocateSessionID(); };
  c.ResolveSessionApproval = [s](const std::string& id, const std::string& approval,
                                 const openaiapi::SessionApprovalResponse& r) {
    return s->ResolveSessionApproval(id, approval, r);
  };
  c.ResolveSessionQuestion = [s](const std::string& id, const std::string& question,
                                 const openaiapi::SessionQuestionResponse& r) {
    return s->ResolveSessionQuestion(id, question, r);
  };
  c.ListSessionRuns = [s](const std::string& id, int64_t limit) {
    return s->ListSessionRuns(id, limit);
  };
  c.RequestSessionStop = [s](const Context& ctx, const std::string& id) {
    return s->RequestSessionStop(ctx, id);
  };
  // Takes the lease guard as well and hands it to the server, whereas the interface method above
  // passes just the ID.
  c.DeleteActiveSession = [s](const std::string& id,
                              const quarn::session::lease::RuntimeLeaseGuard* held) {
    return s->DeleteActiveSession(id, held);
  };
  // The return type is spelled out because QUARN_TRY leaves the lambda early with an error, while
  // the normal path returns JSON; deduction could not settle on one type for both.
  c.GetSessionTrajectory = [s](const std::string& id, const std::string& cursor,
                               int64_t limit) -> Result<ordered_json> {
    return ordered_json(QUARN_TRY(s->GetSessionTrajectory(id, cursor, limit)));
  };
  c.HandleSessionExport = [s](httpserver::ResponseWriter& w, const httpserver::Request& r,
                              const std::string& id) { s->HandleSessionExport(w, r, id); };
  c.HandleSubmitRun = [s](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    s->HandleSubmitRun(w, r);
  };
  // Calls the free function StreamSession, not a server method, hence the dereferenced pointer.
  c.StreamSession = [s](httpserver::ResponseWriter& w, const httpserver::Request& r,
                        const std::string& id) { openaiapi::StreamSession(*s, w, r, id); };
  // The handler is fetched once, when the set is built, and the member stays at its default if
  // there is none. A handler installed on the server later would not appear in a set that already
  // exists.
  if (auto esm = s->esmAPIHandler()) c.HandleESMAPI = esm;
  return c;
}

}  // namespace quarn::serve::manage
