// Prompts, MCP notifications and sampling through a real server record: real session
// databases in a private configuration folder and a provider on a loopback socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "internal/acp/server/prompt_server_fixture.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/esm/objective.hpp"
#include "internal/mcp/rpc.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/json.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::acp::server {
namespace {

using namespace std::chrono_literals;

// Runs session/prompt and the MCP entry points end to end and compares several views of one run:
// the JSON-RPC reply, the notifications in notes_, the requests the provider received and the rows
// read back with ListSessionRuns. Each fixture test opens its own session and queues provider
// answers before the prompt that will use them. Call fits where the reply is all there is to wait
// for; Send with an explicit id, followed later by Await, lets a test act while a run is still in
// flight. The last test needs no server and checks the parsing helpers alone.
class PromptServerTest : public ServerFixture {};

// The phase "model" tells this failure apart from the "admission" ones, which end before the run
// thread starts. Reply, run status, terminal event and stored row must all agree on the failure,
// and the second prompt shows that the failed run gave its lease back.
TEST_F(PromptServerTest, AFailedRunComesBackClassifiedAndIsFinishedFailed) {
  const std::string sid = NewSession();
  provider_.Enqueue(testsupport::Json(400, R"({"error":{"message":"bad request body"}})"));
  auto r = Call("session/prompt",
                {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], -32000);
  EXPECT_EQ(r["error"]["data"]["phase"], "model") << r.dump();
  EXPECT_FALSE(r["error"]["data"].value("code", "").empty()) << r.dump();
  // Until yields null when no matching message turns up, so a missing status fails here. The loop
  // below then reads what notes_ has gathered.
  ASSERT_FALSE(Until([](auto& m) { return RunStatus(m, "failed"); }).is_null());
  bool terminal = false;
  for (const auto& n : notes_) {
    if (n.value("method", "") == "_quarn/session_event" &&
        n["params"].value("event", "") == "terminal") {
      EXPECT_EQ(n["params"]["status"], "failed");
      EXPECT_TRUE(n["params"].contains("errorInfo"));
      // The flag is still false at the first terminal event, so this check trips only on a second
      // one.
      EXPECT_FALSE(terminal) << "one terminal event per prompt";
      terminal = true;
    }
  }
  EXPECT_TRUE(terminal);
  // The limit of 10 leaves room for surplus rows, so a size of 1 really means that the prompt made
  // a single run.
  auto runs = session::ListSessionRuns(settings_->GetSessionDir(), sid, 10);
  ASSERT_TRUE(runs && runs->size() == 1u);
  EXPECT_EQ((*runs)[0].Status, "failed");

  // The session takes the next prompt.
  provider_.Enqueue(testsupport::Answer("fine"));
  r = Call("session/prompt",
           {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "again"}}}}});
  EXPECT_EQ(r["result"]["stopReason"], "end_turn") << r.dump();
}

// The build comes after the durable begin and after the user's message was announced, so this
// failure cannot just be answered: the run has to be closed as well. That is why the reply carries
// a run id although its phase is still "admission".
TEST_F(PromptServerTest, AnAgentThatCannotBeBuiltIsRecordedAndFinishedFailed) {
  const std::string sid = NewSession();
  // The handler asks this hook just before BuildAgent and treats a returned Error as the build's
  // own failure. An empty optional would let the real build go ahead.
  s_->agentBuildFault = [] { return std::optional<Error>(Error("tool registry is gone")); };
  auto r = Call("session/prompt",
                {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], -32000);
  EXPECT_EQ(r["error"]["data"]["phase"], "admission") << r.dump();
  EXPECT_FALSE(r["error"]["data"].value("code", "").empty()) << r.dump();
  EXPECT_FALSE(r["error"]["data"].value("runId", "").empty()) << "the recorded failure" << r.dump();
  EXPECT_EQ(provider_.request_count(), 0u);
  // The editor saw the run start and fail; the run's user message went out before the build.
  bool running = false, failed = false, user = false;
  // Only presence is checked here, not order: each flag stays true once its notification has been
  // seen.
  for (const auto& n : notes_) {
    running = running || RunStatus(n, "running");
    failed = failed || RunStatus(n, "failed");
    user = user || (n.value("method", "") == "session/update" &&
                    n["params"]["update"].value("sessionUpdate", "") == "user_message_chunk");
  }
  EXPECT_TRUE(running && failed && user) << ordered_json(notes_).dump();
  auto runs = session::ListSessionRuns(settings_->GetSessionDir(), sid, 10);
  ASSERT_TRUE(runs && runs->size() == 1u);
  EXPECT_EQ((*runs)[0].Status, "failed");
  // The id in the reply must be that of the stored row, so that an editor can find the run it was
  // told about.
  EXPECT_EQ((*runs)[0].ID, r["error"]["data"]["runId"]);
  EXPECT_NE((*runs)[0].Error.find("tool registry is gone"), std::string::npos) << (*runs)[0].Error;

  // Nothing is left holding the session: the next prompt runs.
  s_->agentBuildFault = nullptr;
  provider_.Enqueue(testsupport::Answer("fine"));
  r = Call("session/prompt",
           {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "again"}}}}});
  EXPECT_EQ(r["result"]["stopReason"], "end_turn") << r.dump();
}

// The refusal comes from acquirePromptAdmission, which runs before any input is accepted. The
// second prompt therefore leaves nothing behind, and the provider sees one request in total.
TEST_F(PromptServerTest, ASecondPromptOnABusySessionIsRefusedAndTheFirstGoesOn) {
  const std::string sid = NewSession();
  // The delay has to outlast the whole exchange of the second prompt. If the first run ended
  // sooner, the second would be admitted and the test would fail.
  provider_.Enqueue(testsupport::Delayed(1500ms, testsupport::Answer("slow")));
  // The id is given as raw JSON, so a string id keeps its quotes here and in Await. The handler
  // strips them only for the ids it derives.
  Send("session/prompt", {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "one"}}}}},
       "\"p1\"");
  // "running" is sent after the lease was taken and the run begun, so the second prompt cannot
  // overtake the first.
  ASSERT_FALSE(Until([](auto& m) { return RunStatus(m, "running"); }).is_null());
  auto second = Call("session/prompt",
                     {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "two"}}}}});
  ASSERT_TRUE(second.contains("error")) << second.dump();
  EXPECT_EQ(second["error"]["data"]["phase"], "admission") << second.dump();
  auto first = Await("\"p1\"");
  EXPECT_EQ(first["result"]["stopReason"], "end_turn") << first.dump();
  EXPECT_EQ(provider_.requests().size(), 1u);
}

// Each request stops at a different step of handlePromptContext, and all of them stop before the
// admission lease. One session can therefore serve every case, and the empty run list at the end
// covers them together.
TEST_F(PromptServerTest, BadRequestsAnswerBeforeAnythingIsStored) {
  const std::string sid = NewSession();
  struct Case {
    ordered_json params;
    int code;
    std::string message;
  };
  // In order: a numeric sessionId fails the type check, "nope" fails the lookup, " \n " is empty
  // once trimmed, and "other" differs from the parent recorded for a session that was opened
  // without one.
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
  // This link has both name and uri, so it passes the shape check and fails on its https scheme.
  // Content errors go through acpFailureRPCError and carry a phase, unlike the fixed messages in
  // the table.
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

// Four calls give five matching updates: the first for session a gives an announcement and an
// update, the progress call one update, tools/list_changed none, and the first for session b again
// two.
TEST_F(PromptServerTest, MCPNotificationsAreAnnouncedOncePerSessionAndServer) {
  const std::string a = NewSession();
  const std::string b = NewSession();
  notes_.clear();
  s_->handleMCPNotification(a, "my srv", "notifications/message", R"({"level":"info"})");
  s_->handleMCPNotification(a, "my srv", "notifications/progress", "  7 ");
  s_->handleMCPNotification(a, "my srv", "tools/list_changed", "");
  s_->handleMCPNotification(b, "my srv", "logging/message", "null");
  std::vector<ordered_json> got;
  // Other traffic may share the stream, so only ids with the notification prefix count. A null
  // from Next ends the loop early and lets the size check below report the shortfall.
  while (got.size() < 5) {
    ordered_json m = Next();
    if (m.is_null()) break;
    const std::string id = m["params"]["update"].value("toolCallId", "");
    if (id.starts_with("mcp-notify-")) got.push_back(m);
  }
  ASSERT_EQ(got.size(), 5u);
  auto kind = [](const ordered_json& m) { return m["params"]["update"]["sessionUpdate"]; };
  EXPECT_EQ(kind(got[0]), "tool_call");
  // The id uses the sanitized server name, with the space turned into an underscore, while the
  // title keeps the name as it was given.
  EXPECT_EQ(got[0]["params"]["update"]["toolCallId"], "mcp-notify-my_srv");
  EXPECT_EQ(got[0]["params"]["update"]["title"], "mcp_notification: my srv");
  EXPECT_EQ(kind(got[1]), "tool_call_update");
  EXPECT_EQ(got[1]["params"]["update"]["rawOutput"]["params"]["level"], "info");
  // Object params stay structured under "params". The bare "  7 " is not an object, so it is
  // passed on as trimmed text instead.
  EXPECT_EQ(got[2]["params"]["update"]["rawOutput"]["paramsText"], "7");
  EXPECT_EQ(got[3]["params"]["sessionId"], b);
  EXPECT_EQ(kind(got[3]), "tool_call") << "each session gets its own announcement";
  // Params of "null" count as no params, so the text member is left out rather than sent as the
  // word null.
  EXPECT_FALSE(got[4]["params"]["update"]["rawOutput"].contains("paramsText"));
}

// The sampling call blocks until the editor answers its permission request. The test plays the
// editor: the call runs on a second thread while this one reads the request and delivers the
// choice.
TEST_F(PromptServerTest, SamplingRunsOnlyWhenTheEditorAllowsIt) {
  const std::string sid = NewSession();
  notes_.clear();
  const std::string params =
      R"({"maxTokens":50,"messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":[{"type":"text","text":"sum it up"}]}]})";
  auto ask = [&](const std::string& option) {
    // The placeholder failure is there because the result needs a value before the thread assigns
    // one. It is read only after the join, which orders the thread's write before that read.
    Result<std::string> out = Fail("not run");
    std::thread t([&] {
      out = s_->handleMCPSamplingCreateMessage(Context::Background(), sid, "srv", params);
    });
    ordered_json req =
        Until([](auto& m) { return m.value("method", "") == "session/request_permission"; });
    EXPECT_EQ(req["params"]["toolCall"]["title"], "MCP[srv] sampling/createMessage");
    EXPECT_EQ(req["params"]["toolCall"]["rawInput"]["maxTokens"], 50);
    EXPECT_EQ(req["params"]["toolCall"]["rawInput"]["system"], "be brief");
    // The answer goes straight into the table of pending requests. That table is keyed by the id's
    // JSON text, hence WriteJSON rather than the plain value.
    s_->pending.deliverResponse(
        WriteJSON(req["id"]),
        R"({"outcome":{"outcome":"selected","optionId":")" + option + R"("}})", "");
    t.join();
    return out;
  };
  auto refused = ask("reject-once");
  ASSERT_FALSE(refused);
  // The refusal must stay a typed RPCError, because its code and message are read from that type
  // and not from a flattened text.
  const auto* rpc_err = refused.error().As<mcp::RPCError>();
  ASSERT_NE(rpc_err, nullptr);
  EXPECT_EQ(rpc_err->Code, -1);
  EXPECT_EQ(rpc_err->Message, "User rejected sampling request");
  EXPECT_TRUE(provider_.requests().empty()) << "a refused request never reaches the provider";

  // Queued only now, so the refused call above had no answer waiting for it. The padding around
  // the text checks that the result is trimmed.
  provider_.Enqueue(testsupport::Answer("  the sum  "));
  auto allowed = ask("allow-once");
  ASSERT_TRUE(allowed) << allowed.error().message();
  auto result = *ParseJSON(*allowed);
  EXPECT_EQ(result["content"][0]["text"], "the sum");
  EXPECT_EQ(result["model"], "m1");
  ASSERT_EQ(provider_.requests().size(), 1u);
  auto body = *ParseJSON(provider_.requests()[0].body);
  // Either name for the token limit is accepted. With neither present the value is 0, which fails
  // against 50.
  EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), 50) << body.dump();
  ordered_json notice = Next();
  EXPECT_EQ(notice["params"]["update"]["content"]["text"],
            "MCP[srv] sampling/createMessage completed");
  EXPECT_FALSE(notice["params"]["update"].contains("messageId"));

  // These two calls run on the test's own thread because both fail before permission is asked. If
  // one did ask, nobody would be there to answer and the test would hang.
  auto unknown = s_->handleMCPSamplingCreateMessage(Context::Background(), "nope", "srv", params);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().As<mcp::RPCError>()->Message, "unknown session");
  auto empty =
      s_->handleMCPSamplingCreateMessage(Context::Background(), sid, "srv", R"({"messages":[]})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().As<mcp::RPCError>()->Code, -32602);
}

// A cancelled prompt is a normal result with a stop reason, not an error. The stored row and the
// status notification must say "cancelled" too.
TEST_F(PromptServerTest, ACancelledRunAnswersCancelledAndIsFinishedCancelled) {
  const std::string sid = NewSession();
  provider_.Enqueue(testsupport::Delayed(3000ms, testsupport::Answer("late")));
  Send("session/prompt", {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "wait"}}}}},
       "5");
  // Cancel once the run is durable: its "running" status is out.
  ASSERT_FALSE(Until([](auto& m) { return RunStatus(m, "running"); }).is_null());
  // Waiting for the request to reach the provider makes the cancel hit a model call in flight, not
  // a run that is still being set up.
  ASSERT_TRUE(provider_.WaitForRequests(1));
  Send("session/cancel", {{"sessionId", sid}}, "6");
  EXPECT_EQ(Await("5")["result"]["stopReason"], "cancelled");
  ASSERT_FALSE(Until([](auto& m) { return RunStatus(m, "cancelled"); }).is_null());
  auto runs = session::ListSessionRuns(settings_->GetSessionDir(), sid, 10);
  ASSERT_TRUE(runs && runs->size() == 1u);
  EXPECT_EQ((*runs)[0].Status, "cancelled");
}

// The session is put in plan mode first, so a stored mode of "agent" proves that the command
// switched it for this run.
TEST_F(PromptServerTest, SystemInitAsksForTheProjectGuideOutsidePlanMode) {
  const std::string sid = NewSession();
  ASSERT_TRUE(
      Call("session/set_mode", {{"sessionId", sid}, {"modeId", "plan"}}).contains("result"));
  provider_.Enqueue(testsupport::Answer("written"));
  auto r = Call(
      "session/prompt",
      {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "/systeminit  in English "}}}}});
  EXPECT_EQ(r["result"]["stopReason"], "end_turn") << r.dump();
  ASSERT_TRUE(provider_.WaitForRequests(1));
  const std::string body = provider_.requests()[0].body;
  EXPECT_NE(body.find("AGENTS.md"), std::string::npos);
  // The request body is JSON text, so the newline appears in it as a backslash and an n. The
  // user's words arrive without the spaces around them.
  EXPECT_NE(body.find("Additional user instructions (follow these closely):\\nin English"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("Ask one focused question at a time"), std::string::npos);
  auto runs = session::ListSessionRuns(settings_->GetSessionDir(), sid, 10);
  ASSERT_TRUE(runs && runs->size() == 1u);
  EXPECT_EQ((*runs)[0].Mode, "agent");

  // A first word that only begins with the command is ordinary text.
  provider_.Enqueue(testsupport::Answer("ok"));
  r = Call("session/prompt",
           {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "/systeminitx now"}}}}});
  ASSERT_TRUE(provider_.WaitForRequests(2)) << r.dump();
  auto second = ParseJSON(provider_.requests()[1].body);
  ASSERT_TRUE(second) << provider_.requests()[1].body;
  // Only the last message is inspected: the history before it still holds the first prompt, which
  // does name AGENTS.md.
  EXPECT_EQ(WriteJSON((*second)["messages"].back()["content"]).find("AGENTS.md"),
            std::string::npos);
  EXPECT_NE(WriteJSON((*second)["messages"].back()["content"]).find("/systeminitx now"),
            std::string::npos);
}

// Both sessions share one session directory and differ only by id, so the second run shows that an
// objective is looked up per session.
TEST_F(PromptServerTest, AnActiveObjectiveOfTheSessionSteersItsRun) {
  const std::string steered = NewSession();
  const std::string plain = NewSession();
  esm::Store objectives(settings_->GetSessionDir());
  ASSERT_TRUE(objectives.Create(Context::Background(), steered, "ship the parser").ok());
  // The order matters: request 0 belongs to the steered session and request 1 to the plain one, as
  // the indexes below assume.
  for (const std::string& sid : {steered, plain}) {
    provider_.Enqueue(testsupport::Answer("on it"));
    auto r = Call("session/prompt",
                  {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "go"}}}}});
    EXPECT_EQ(r["result"]["stopReason"], "end_turn") << r.dump();
  }
  ASSERT_TRUE(provider_.WaitForRequests(2));
  const auto objective_in = [this](std::size_t request) {
    return provider_.requests()[request].body.find("objective\\u003e\\nship the parser\\n") !=
           std::string::npos;
  };
  EXPECT_TRUE(objective_in(0)) << provider_.requests()[0].body;
  EXPECT_FALSE(objective_in(1)) << "another session's objective: " << provider_.requests()[1].body;
}

// The first system message wins, so "s2" is dropped. The image part, the blank text and the object
// content add nothing, which leaves "a" and "b" joined by a newline. The limit 12.7 is cut to 12,
// and a negative one becomes 0.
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
  // Dots and dashes become underscores and those at the ends are removed. A name made only of such
  // characters would end up empty, so it falls back to "tool".
  EXPECT_EQ(SanitizeToolName("__a.b-c__"), "a_b_c");
  EXPECT_EQ(SanitizeToolName("..."), "tool");
}

}  // namespace
}  // namespace quarn::acp::server
