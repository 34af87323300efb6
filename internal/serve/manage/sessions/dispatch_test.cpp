// Which operation each method and path under "/api/sessions/" reaches, with the id (and the
// second id) it is given, and what the dispatch itself answers when no operation fits.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/serve/manage/sessions/routes.hpp"

namespace quarn::serve::manage {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;

// Records every call as "Name:arg…" and fails it, so the table sees where a request went.
class dispatchRecordingManager final : public activeSessionManager {
 public:
  // Kept in the order of the calls. The fixture's capabilities write to this list too, so one list
  // shows every operation a request reached, whether it went through the manager or a capability.
  std::vector<std::string> calls;

  Result<ordered_json> CapabilityOverview() override { return note("CapabilityOverview"); }
  Result<bool> DeleteActiveSession(const std::string& id) override {
    return note("DeleteActiveSession:" + id);
  }
  Result<SessionCapabilities> GetSessionCapabilities(const std::string& id) override {
    return note("GetSessionCapabilities:" + id);
  }
  Result<std::vector<ordered_json>> GetSessionCapabilityEvents(const std::string& id) override {
    return note("GetSessionCapabilityEvents:" + id);
  }
  Result<std::vector<SessionMessageEntry>> GetSessionMessages(const std::string& id) override {
    return note("GetSessionMessages:" + id);
  }
  Result<std::vector<ordered_json>> GetSessionRunEvents(const std::string& id) override {
    return note("GetSessionRunEvents:" + id);
  }
  Result<SessionRuntimeSnapshot> GetSessionRuntime(const std::string& id) override {
    return note("GetSessionRuntime:" + id);
  }
  Result<std::vector<SessionMessageEntry>> GetSessionSubAgentMessages(
      const std::string& id, const std::string& agent_id) override {
    return note("GetSessionSubAgentMessages:" + id + ":" + agent_id);
  }
  Result<std::vector<SessionSubAgentInfo>> GetSessionSubAgents(const std::string& id) override {
    return note("GetSessionSubAgents:" + id);
  }
  Result<SessionToolResultDetail> GetSessionToolResult(const std::string& id,
                                                       const std::string& call_id) override {
    return note("GetSessionToolResult:" + id + ":" + call_id);
  }
  // Has no error to return, so its route can't be made to fail: it answers 200 with an empty list,
  // and the value of note is dropped.
  std::vector<ActiveSessionInfo> ListActiveSessions() override {
    (void)note("ListActiveSessions");
    return {};
  }
  Result<std::vector<quarn::session::SessionRun>> ListSessionRuns(const std::string& id,
                                                                  int64_t) override {
    return note("ListSessionRuns:" + id);
  }
  Result<SessionCapabilities> PatchSessionCapabilities(const std::string& id,
                                                       const SessionCapabilityPatch&) override {
    return note("PatchSessionCapabilities:" + id);
  }
  Result<SessionRuntimeSnapshot> PatchSessionRuntime(const std::string& id,
                                                     const SessionRuntimePatch&) override {
    return note("PatchSessionRuntime:" + id);
  }

 private:
  // The return type is whatever Fail gives, which converts to each Result type above, so a single
  // helper serves all the overrides that can fail.
  decltype(Fail("")) note(std::string call) {
    calls.push_back(std::move(call));
    return Fail("recorded");
  }
};

// Calls the handler directly, without a router in front. The context gets just the manager and the
// capabilities, so each case shows what the dispatch does with those alone.
class SessionDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = std::make_shared<handlerContext>();
    ctx->manager = manager_;
    // Captures the shared pointer itself and not the fixture, so the recorder lives at least as
    // long as the capabilities that write to it.
    auto note = [m = manager_](std::string call) { m->calls.push_back(std::move(call)); };
    auto& caps = ctx->caps;
    caps.HandleESMAPI = [note](httpserver::ResponseWriter& w, const Request&) {
      note("HandleESMAPI");
      // The dispatch never writes 299 itself. Seeing it in a case shows that the capability's own
      // reply came through unchanged.
      w.WriteHeader(299);
    };
    caps.DeleteActiveSession = [note](const std::string& id,
                                      const quarn::session::lease::RuntimeLeaseGuard*) {
      note("DeleteSession:" + id);
      // A success that holds false, which the dispatch has to turn into a 404 with "session not
      // found" and not into a 500.
      return Result<bool>(false);
    };
    caps.ResolveSessionApproval = [note](const std::string& id, const std::string& approval,
                                         const openaiapi::SessionApprovalResponse& response)
        -> Result<openaiapi::SessionApprovalResolution> {
      // The action is recorded along with both ids, so a case also proves that the body was
      // decoded and that the approval id was passed on without decoding.
      note("ResolveSessionApproval:" + id + ":" + approval + ":" + response.Action);
      return Fail("recorded");
    };
    caps.ResolveSessionQuestion = [note](const std::string& id, const std::string& question,
                                         const openaiapi::SessionQuestionResponse& response)
        -> Result<openaiapi::SessionQuestionResolution> {
      note("ResolveSessionQuestion:" + id + ":" + question + ":" + response.Answer);
      return Fail("recorded");
    };
    caps.GetSessionTrajectory = [note](const std::string& id, const std::string& before,
                                       int64_t limit) -> Result<ordered_json> {
      note("GetSessionTrajectory:" + id + ":" + before + ":" + std::to_string(limit));
      // Succeeds, unlike the manager's calls, so the trajectory cases can expect a 200. The
      // recorded limit shows the default being applied.
      return ordered_json::object();
    };
    caps.HandleSessionExport = [note](httpserver::ResponseWriter& w, const Request&,
                                      const std::string& id) {
      note("HandleSessionExport:" + id);
      w.WriteHeader(299);
    };
    caps.ListSessionRuns = [note](const std::string& id,
                                  int64_t) -> Result<std::vector<quarn::session::SessionRun>> {
      note("ListSessionRuns:" + id);
      // An empty list that succeeds, so the listing case can check the status as well as the call.
      return std::vector<quarn::session::SessionRun>{};
    };
    caps.HandleSubmitRun = [note](httpserver::ResponseWriter& w, const Request&) {
      note("HandleSubmitRun");
      w.WriteHeader(299);
    };
    caps.RequestSessionStop = [note](const Context&, const std::string& id) {
      note("RequestSessionStop:" + id);
      // The result stays at its defaults and the status fails. The stop case therefore checks only
      // that the call arrived, not how it was answered.
      return std::pair<agentruntime::execution::SessionStopResult, Status>{{}, Fail("recorded")};
    };
    caps.StreamSession = [note](httpserver::ResponseWriter& w, const Request&,
                                const std::string& id) {
      note("StreamSession:" + id);
      w.WriteHeader(299);
    };
    handler_ = handleSessionByID(ctx);
  }

  // Builds a request from a target as a client would send it and runs it through the handler. The
  // path stays encoded, because decoding is part of what is being tested.
  ResponseRecorder Do(const std::string& method, const std::string& target,
                      const std::string& body) {
    Request r;
    r.method = method;
    r.target = target;
    // Splits at the first question mark. Without one q is npos, so substr takes the whole target
    // as the path and the query stays empty.
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = body;
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // Created with the fixture, so it exists before SetUp shares it with the context and the
  // capabilities.
  std::shared_ptr<dispatchRecordingManager> manager_ = std::make_shared<dispatchRecordingManager>();
  httpserver::Handler handler_;
};

// Runs one table through the handler. Each row checks the exact list of calls, and the status and
// the error text only where the row gives them.
TEST_F(SessionDispatchTest, EachMethodAndPathReachesItsOperation) {
  struct Case {
    std::string method, target, body;
    std::string reached;     // the one call made; "" for none
    int status = 0;          // 0: not checked
    std::string error = "";  // the "error" text; "-" for an empty body
  };
  const std::string s = "/api/sessions/";
  // Rows that expect a recorded failure from the manager mostly leave the status out, because the
  // call itself is the point. In the trajectory rows limit=0 arrives as 200, the default, while
  // limit=7 arrives as 7.
  const std::vector<Case> cases = {
      // The id is decoded once more than the path.
      {"GET", s + "abc%2520def/messages", "", "GetSessionMessages:abc def"},
      {"GET", s + "%25zz/messages", "", "", 400, "invalid session ID"},
      {"DELETE", s, "", "", 400, "session ID required"},
      {"GET", s + "abc/messages/", "", "GetSessionMessages:abc"},
      // Runs, stop, decisions.
      {"GET", s + "abc/runs", "", "ListSessionRuns:abc", 200},
      {"POST", s + "abc/runs", "{}", "HandleSubmitRun", 299},
      {"PUT", s + "abc/runs", "", "", 405, "-"},
      {"POST", s + "abc/stop", "", "RequestSessionStop:abc"},
      {"GET", s + "abc/stop", "", "", 404, "not found"},
      {"POST", s + "abc/approvals/ap%2F1", R"({"action":"approve_once"})",
       "ResolveSessionApproval:abc:ap%2F1:approve_once", 409, "recorded"},
      {"POST", s + "abc/questions/q-1", R"({"answer":"yes"})", "ResolveSessionQuestion:abc:q-1:yes",
       409, "recorded"},
      {"POST", s + "abc/approvals/ap-1", "[1]", "", 400},
      {"GET", s + "abc/approvals/ap-1", "", "", 404, "not found"},
      // Reading the session.
      {"GET", s + "abc/trajectory?before=c1&limit=0", "", "GetSessionTrajectory:abc:c1:200", 200},
      {"GET", s + "abc/trajectory?limit=7", "", "GetSessionTrajectory:abc::7", 200},
      {"POST", s + "abc/trajectory", "", "", 405, "-"},
      {"GET", s + "abc/export", "", "HandleSessionExport:abc", 299},
      {"GET", s + "abc/stream", "", "StreamSession:abc", 299},
      {"POST", s + "abc/stream", "", "", 405, "-"},
      {"GET", s + "abc/runtime", "", "GetSessionRuntime:abc"},
      {"PATCH", s + "abc/runtime", "", "PatchSessionRuntime:abc"},
      {"GET", s + "abc/capabilities", "", "GetSessionCapabilities:abc"},
      {"PATCH", s + "abc/capabilities", "{}", "PatchSessionCapabilities:abc"},
      {"GET", s + "abc/subagents", "", "GetSessionSubAgents:abc"},
      {"GET", s + "abc/subagents/a1/messages", "", "GetSessionSubAgentMessages:abc:a1"},
      {"GET", s + "abc/subagents/a1", "", "", 404, "not found"},
      {"GET", s + "abc/run-events", "", "GetSessionRunEvents:abc"},
      {"GET", s + "abc/capability-events", "", "GetSessionCapabilityEvents:abc"},
      {"GET", s + "abc/tool-results/t1", "", "GetSessionToolResult:abc:t1"},
      {"POST", s + "abc/tool-results/t1", "", "", 405, "-"},
      {"GET", s + "abc/tool-results/%25zz", "", "", 400, "invalid tool call ID"},
      // Supervisor routes go to their handler whatever follows.
      {"GET", s + "abc/esm", "", "HandleESMAPI", 299},
      {"POST", s + "abc/esm/pause/now", "", "HandleESMAPI", 299},
      // The session itself.
      {"GET", s + "active", "", "ListActiveSessions", 200},
      {"DELETE", s + "abc", "", "DeleteSession:abc", 404, "session not found"},
      {"PUT", s + "abc", "", "", 405, "-"},
      {"GET", s + "abc/fork", "", "", 405, "-"},
      {"GET", s + "abc/bindings", "", "", 405, "-"},
      {"GET", s + "abc/x/y", "", "", 404, "not found"},
      {"GET", s + "abc/unknown", "", "", 404, "not found"},
  };
  for (const auto& c : cases) {
    // The rows share one recorder, so a call left over from the row before would make this one
    // fail.
    manager_->calls.clear();
    auto w = Do(c.method, c.target, c.body);
    // All rows run inside one test, so the message has to name the request and show the reply for
    // a failure to be traced to its row.
    const std::string where = c.method + " " + c.target + ": " + w.body();
    if (c.reached.empty()) {
      // The message is built only if the expectation fails, and then the list has at least one
      // entry, so front() has something to return.
      EXPECT_TRUE(manager_->calls.empty()) << where << " reached " << manager_->calls.front();
    } else {
      // Compares the whole list, so a request that reaches the right operation and then a second
      // one fails too.
      EXPECT_EQ(manager_->calls, std::vector<std::string>{c.reached}) << where;
    }
    if (c.status != 0) {
      EXPECT_EQ(w.code(), c.status) << where;
    }
    if (c.error == "-") {
      // A bare 405 is written as a status without a body, which sets it apart from the JSON
      // errors.
      EXPECT_EQ(w.body(), "") << where;
    }
    if (!c.error.empty() && c.error != "-") {
      auto doc = ParseJSON(w.body());
      // Has to stop the test, since the next line reads through doc. Rows after a failing one are
      // then not run.
      ASSERT_TRUE(doc) << where;
      // A reply without an "error" member reads as an empty string, so it shows up as a mismatch
      // and does not throw.
      EXPECT_EQ(doc->value("error", ""), c.error) << where;
    }
  }
}

}  // namespace
}  // namespace quarn::serve::manage
