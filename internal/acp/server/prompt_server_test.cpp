// Prompts, MCP notifications and sampling through a real server record: real session
// databases in a private configuration folder and a provider on a loopback socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/mcp/rpc.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/json.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::acp::server {
namespace {

using namespace std::chrono_literals;

class PromptServerTest : public config::testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    const ordered_json settings = {{"defaultProvider", "loop"},
                                   {"defaultModel", "m1"},
                                   {"retry", {{"enabled", false}}},
                                   {"providers",
                                    {{"loop",
                                      {{"api", "openai-chat"},
                                       {"baseUrl", provider_.url("/v1")},
                                       {"apiKey", "sk-a"},
                                       {"models", {{{"id", "m1"}, {"contextWindow", 64000}}}}}}}}};
    Write(global_file(), WriteJSON(settings));
    ASSERT_EQ(::pipe(out_), 0);
    auto loaded = config::LoadSettingsFor("");
    ASSERT_TRUE(loaded) << loaded.error().message();
    settings_ = std::make_shared<config::Settings>(*loaded);
    s_ = std::make_unique<server>(-1, out_[1]);
    s_->cwd = project().string();
    s_->mode = "yolo";
    s_->cronEnabled = false;
    auto composed = agentruntime::session::ComposeRuntimeServices(settings_);
    s_->services = std::make_shared<agentruntime::session::RuntimeServices>(*composed);
    s_->sbMgr = sandbox::NewManagerWithOptions(s_->cwd, settings_->sandbox.Options());
    auto resources = agentruntime::session::LoadContextResourcesWithExpert(
        *settings_, s_->cwd, false, false, nullptr, s_->services->CoreTools);
    ASSERT_TRUE(resources) << resources.error().message();
    s_->skillsMgr = resources->SkillsMgr;
    s_->publishCatalog(s_->buildCatalog(settings_, "loop", "", false));
    Call("initialize", {{"protocolVersion", 1}});
  }
  void TearDown() override {
    s_->ops.shutdown();
    s_->joinThreads();
    std::map<std::string, sessionRecordPtr> open;
    {
      std::lock_guard lock(s_->mu);
      open.swap(s_->sessions);
    }
    for (auto& [id, rec] : open) s_->shutdownSessionRuntime(rec);
    s_.reset();
    ::close(out_[0]);
    ::close(out_[1]);
    ConfigTest::TearDown();
  }

  ordered_json Next() {
    std::string line;
    char c;
    pollfd p{out_[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) == 1 && ::read(out_[0], &c, 1) == 1) {
      if (c == '\n') break;
      line.push_back(c);
    }
    auto parsed = ParseJSON(line);
    return parsed ? *parsed : ordered_json();
  }
  void Send(std::string_view method, const ordered_json& params, const std::string& id) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" +
                             std::string(method) + R"(","params":)" + WriteJSON(params) + "}";
    auto req = rpc::decodeRequest(rpc::Line::Copy(line));
    ASSERT_TRUE(req);
    s_->handleLine(*req);
  }
  // The answer to `id`; what came before it goes to notes_.
  ordered_json Await(const std::string& id) {
    for (;;) {
      ordered_json msg = Next();
      if (msg.is_null()) return {{"error", "no answer"}};
      if (msg.contains("id") && WriteJSON(msg["id"]) == id && !msg.contains("method")) return msg;
      notes_.push_back(msg);
    }
  }
  ordered_json Call(std::string_view method, const ordered_json& params) {
    const std::string id = std::to_string(++next_id_);
    Send(method, params, id);
    return Await(id);
  }
  // Notifications until one that `pred` accepts (included).
  template <typename Pred>
  ordered_json Until(Pred pred) {
    for (;;) {
      ordered_json msg = Next();
      if (msg.is_null()) return msg;
      notes_.push_back(msg);
      if (pred(msg)) return msg;
    }
  }
  std::string NewSession() {
    auto r =
        Call("session/new", {{"cwd", project().string()}, {"mcpServers", ordered_json::array()}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"]["sessionId"].get<std::string>() : "";
  }
  static bool RunStatus(const ordered_json& m, std::string_view status) {
    return m.value("method", "") == "_quarn/session_event" &&
           m["params"].value("event", "") == "run_status" &&
           m["params"].value("status", "") == status;
  }

  testsupport::HttpTestServer provider_;
  std::shared_ptr<config::Settings> settings_;
  std::unique_ptr<server> s_;
  int out_[2];
  int next_id_ = 0;
  std::vector<ordered_json> notes_;
};

TEST_F(PromptServerTest, AFailedRunComesBackClassifiedAndIsFinishedFailed) {
  const std::string sid = NewSession();
  provider_.Enqueue(testsupport::Json(400, R"({"error":{"message":"bad request body"}})"));
  auto r = Call("session/prompt",
                {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], -32000);
  EXPECT_EQ(r["error"]["data"]["phase"], "model") << r.dump();
  EXPECT_FALSE(r["error"]["data"].value("code", "").empty()) << r.dump();
  ASSERT_FALSE(Until([](auto& m) { return RunStatus(m, "failed"); }).is_null());
  bool terminal = false;
  for (const auto& n : notes_) {
    if (n.value("method", "") == "_quarn/session_event" &&
        n["params"].value("event", "") == "terminal") {
      EXPECT_EQ(n["params"]["status"], "failed");
      EXPECT_TRUE(n["params"].contains("errorInfo"));
      EXPECT_FALSE(terminal) << "one terminal event per prompt";
      terminal = true;
    }
  }
  EXPECT_TRUE(terminal);
  auto runs = session::ListSessionRuns(settings_->GetSessionDir(), sid, 10);
  ASSERT_TRUE(runs && runs->size() == 1u);
  EXPECT_EQ((*runs)[0].Status, "failed");

  // The session takes the next prompt.
  provider_.Enqueue(testsupport::Answer("fine"));
  r = Call("session/prompt",
           {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "again"}}}}});
  EXPECT_EQ(r["result"]["stopReason"], "end_turn") << r.dump();
}

TEST_F(PromptServerTest, ASecondPromptOnABusySessionIsRefusedAndTheFirstGoesOn) {
  const std::string sid = NewSession();
  provider_.Enqueue(testsupport::Delayed(1500ms, testsupport::Answer("slow")));
  Send("session/prompt", {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "one"}}}}},
       "\"p1\"");
  ASSERT_FALSE(Until([](auto& m) { return RunStatus(m, "running"); }).is_null());
  auto second = Call("session/prompt",
                     {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "two"}}}}});
  ASSERT_TRUE(second.contains("error")) << second.dump();
  EXPECT_EQ(second["error"]["data"]["phase"], "admission") << second.dump();
  auto first = Await("\"p1\"");
  EXPECT_EQ(first["result"]["stopReason"], "end_turn") << first.dump();
  EXPECT_EQ(provider_.requests().size(), 1u);
}

TEST_F(PromptServerTest, BadRequestsAnswerBeforeAnythingIsStored) {
  const std::string sid = NewSession();
  struct Case {
    ordered_json params;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{{"sessionId", 5}}, -32602, "invalid params"},
      {{{"sessionId", "nope"}, {"prompt", ordered_json::array()}}, -32000, "unknown session"},
      {{{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", " \n "}}}}},
       -32602,
       "empty prompt"},
      {{{"sessionId", sid},
        {"prompt", {{{"type", "text"}, {"text", "x"}}}},
        {"_meta", {{"quarn", {{"parentSessionId", "other"}}}}}},
       -32000,
       "prompt parentSessionId does not match the session lineage"},
  };
  for (const auto& c : cases) {
    auto r = Call("session/prompt", c.params);
    EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
    EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
  }
  auto bad =
      Call("session/prompt",
           {{"sessionId", sid},
            {"prompt", {{{"type", "resource_link"}, {"name", "x"}, {"uri", "https://h/x"}}}}});
  EXPECT_EQ(bad["error"]["data"]["phase"], "admission") << bad.dump();
  auto runs = session::ListSessionRuns(settings_->GetSessionDir(), sid, 10);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(PromptServerTest, MCPNotificationsAreAnnouncedOncePerSessionAndServer) {
  const std::string a = NewSession();
  const std::string b = NewSession();
  notes_.clear();
  s_->handleMCPNotification(a, "my srv", "notifications/message", R"({"level":"info"})");
  s_->handleMCPNotification(a, "my srv", "notifications/progress", "  7 ");
  s_->handleMCPNotification(a, "my srv", "tools/list_changed", "");
  s_->handleMCPNotification(b, "my srv", "logging/message", "null");
  std::vector<ordered_json> got;
  while (got.size() < 5) {
    ordered_json m = Next();
    if (m.is_null()) break;
    const std::string id = m["params"]["update"].value("toolCallId", "");
    if (id.starts_with("mcp-notify-")) got.push_back(m);
  }
  ASSERT_EQ(got.size(), 5u);
  auto kind = [](const ordered_json& m) { return m["params"]["update"]["sessionUpdate"]; };
  EXPECT_EQ(kind(got[0]), "tool_call");
  EXPECT_EQ(got[0]["params"]["update"]["toolCallId"], "mcp-notify-my_srv");
  EXPECT_EQ(got[0]["params"]["update"]["title"], "mcp_notification: my srv");
  EXPECT_EQ(kind(got[1]), "tool_call_update");
  EXPECT_EQ(got[1]["params"]["update"]["rawOutput"]["params"]["level"], "info");
  EXPECT_EQ(got[2]["params"]["update"]["rawOutput"]["paramsText"], "7");
  EXPECT_EQ(got[3]["params"]["sessionId"], b);
  EXPECT_EQ(kind(got[3]), "tool_call") << "each session gets its own announcement";
  EXPECT_FALSE(got[4]["params"]["update"]["rawOutput"].contains("paramsText"));
}

TEST_F(PromptServerTest, SamplingRunsOnlyWhenTheEditorAllowsIt) {
  const std::string sid = NewSession();
  notes_.clear();
  const std::string params =
      R"({"maxTokens":50,"messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":[{"type":"text","text":"sum it up"}]}]})";
  auto ask = [&](const std::string& option) {
    Result<std::string> out = Fail("not run");
    std::thread t([&] {
      out = s_->handleMCPSamplingCreateMessage(Context::Background(), sid, "srv", params);
    });
    ordered_json req =
        Until([](auto& m) { return m.value("method", "") == "session/request_permission"; });
    EXPECT_EQ(req["params"]["toolCall"]["title"], "MCP[srv] sampling/createMessage");
    EXPECT_EQ(req["params"]["toolCall"]["rawInput"]["maxTokens"], 50);
    EXPECT_EQ(req["params"]["toolCall"]["rawInput"]["system"], "be brief");
    s_->pending.deliverResponse(
        WriteJSON(req["id"]),
        R"({"outcome":{"outcome":"selected","optionId":")" + option + R"("}})", "");
    t.join();
    return out;
  };
  auto refused = ask("reject-once");
  ASSERT_FALSE(refused);
  const auto* rpc_err = refused.error().As<mcp::RPCError>();
  ASSERT_NE(rpc_err, nullptr);
  EXPECT_EQ(rpc_err->Code, -1);
  EXPECT_EQ(rpc_err->Message, "User rejected sampling request");
  EXPECT_TRUE(provider_.requests().empty()) << "a refused request never reaches the provider";

  provider_.Enqueue(testsupport::Answer("  the sum  "));
  auto allowed = ask("allow-once");
  ASSERT_TRUE(allowed) << allowed.error().message();
  auto result = *ParseJSON(*allowed);
  EXPECT_EQ(result["content"][0]["text"], "the sum");
  EXPECT_EQ(result["model"], "m1");
  ASSERT_EQ(provider_.requests().size(), 1u);
  auto body = *ParseJSON(provider_.requests()[0].body);
  EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), 50) << body.dump();
  ordered_json notice = Next();
  EXPECT_EQ(notice["params"]["update"]["content"]["text"],
            "MCP[srv] sampling/createMessage completed");
  EXPECT_FALSE(notice["params"]["update"].contains("messageId"));

  auto unknown = s_->handleMCPSamplingCreateMessage(Context::Background(), "nope", "srv", params);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().As<mcp::RPCError>()->Message, "unknown session");
  auto empty =
      s_->handleMCPSamplingCreateMessage(Context::Background(), sid, "srv", R"({"messages":[]})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().As<mcp::RPCError>()->Code, -32602);
}

TEST(PromptSampling, InputsOfTheRequest) {
  auto in = extractSamplingInput(
      R"({"maxTokens":12.7,"messages":[{"role":"system","content":"s1"},{"role":"system","content":"s2"},)"
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":" "}]},)"
      R"({"role":"assistant","content":"b"},{"role":"user","content":{"x":1}}]})");
  EXPECT_EQ(in.system, "s1");
  EXPECT_EQ(in.prompt, "a\nb");
  EXPECT_EQ(in.maxTokens, 12);
  EXPECT_EQ(extractSamplingInput(" plain text ").prompt, "plain text");
  EXPECT_EQ(extractSamplingInput(R"({"maxTokens":-3})").maxTokens, 0);
  EXPECT_EQ(SanitizeToolName("__a.b-c__"), "a_b_c");
  EXPECT_EQ(SanitizeToolName("..."), "tool");
}

}  // namespace
}  // namespace quarn::acp::server
