// A real editor-server record for tests: a private configuration folder with a provider on a
// loopback socket, the server's output read back line by line from a pipe, and requests fed
// in as the reader thread would.
#pragma once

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

using namespace std::chrono_literals;

// Runs a server inside the test process without a reader thread: Send hands a decoded request to
// handleLine on the test's thread, and the output comes back through a pipe. SetUp writes and
// loads the settings, fills in the server's fields, publishes its catalog and finishes with
// "initialize", so a test body starts with an initialized server.
class ServerFixture : public config::testing::ConfigTest {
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
    // The server writes to out_[1], and Next reads the same bytes from out_[0].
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
    // The order matters: session runtimes stop, threads are joined and the server is destroyed
    // before the pipe is closed. Otherwise a thread still running could write to a closed
    // descriptor.
    s_->shutdownAllSessionRuntimes();
    s_->joinThreads();
    s_.reset();
    ::close(out_[0]);
    ::close(out_[1]);
    ConfigTest::TearDown();
  }

  ordered_json Next() {
    std::string line;
    char c;
    pollfd p{out_[0], POLLIN, 0};
    // Reading one byte at a time leaves the following line in the pipe. The 20-second limit
    // applies to each byte, not the whole line. On timeout or end of file, whatever was collected
    // is parsed, so an empty or partial line yields null.
    while (::poll(&p, 1, 20000) == 1 && ::read(out_[0], &c, 1) == 1) {
      if (c == '\n') break;
      line.push_back(c);
    }
    auto parsed = ParseJSON(line);
    return parsed ? *parsed : ordered_json();
  }
  // `id` is spliced in as raw JSON: 7 is sent as a number, and a string id must bring its own
  // quotes. Await compares against the same serialized form.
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
      // A message with a "method" is a request from the server, whose id may coincide with the
      // awaited one, so it goes to the notes instead.
      if (msg.contains("id") && WriteJSON(msg["id"]) == id && !msg.contains("method")) return msg;
      notes_.push_back(msg);
    }
  }
  // Ids count up from 1. SetUp's "initialize" takes 1, so the first call in a test body uses 2.
  ordered_json Call(std::string_view method, const ordered_json& params) {
    const std::string id = std::to_string(++next_id_);
    Send(method, params, id);
    return Await(id);
  }
  // Notifications until one that `pred` accepts (included).
  template <typename Pred>
  ordered_json Until(Pred pred) {
    // Only messages still in the pipe are examined, not those already in notes_. Responses read
    // here are put in notes_ too, so a later Await for their id won't find them.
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
    // A failed call marks the test as failed but lets it continue with an empty session id.
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"]["sessionId"].get<std::string>() : "";
  }
  static bool RunStatus(const ordered_json& m, std::string_view status) {
    // The method test must come first: `m` is const, and indexing it requires that "params"
    // exists.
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

}  // namespace quarn::acp::server
