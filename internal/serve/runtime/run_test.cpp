/*
 * Runs a whole serve process inside the test, against temporary config, home and work directories,
 * and checks when its hooks fire. OnReady records what it was given and whether the server was
 * already listening; Ready then marks it as listening and cancels the shutdown context, which lets
 * Run return.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "internal/serve/channels/dispatcher.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::runtime {
namespace {

// Run in process, as an embedding caller uses it: the ready hook hands over the server and
// the dispatcher once, before the server listens, and the shutdown context ends the run.
TEST(ServeRun, OnReadyMeetsServerAndDispatcherOnceBeforeTheServerListens) {
  testsupport::TempDir tmp;
  tmp.Write("config/settings.json", R"({
    "defaultProvider": "loop", "defaultModel": "m1", "updateCheck": false,
    "retry": {"enabled": false},
    "providers": {"loop": {"apiKey": "sk-loop", "baseUrl": "http://127.0.0.1:9/v1",
                           "api": "openai-chat", "models": [{"id": "m1", "name": "Loop"}]}}})");
  tmp.Write("serve.json", R"({"api": {"auth": {"enabled": true,
                                      "tokens": ["run-test-token-0123456789abcdef"]}}})");
  tmp.Write("work/.keep", "");
  testsupport::ScopedEnv dir("QUARN_DIR", (tmp.path() / "config").c_str());
  testsupport::ScopedEnv home("HOME", tmp.path().c_str());
  testsupport::ScopedEnv updates("LOOMCRAFTS_NO_UPDATE_CHECK", "1");
  // Derived from the process id so that test processes running side by side seldom meet on one
  // port: id 12345 gives 43000 + 3345 = 46345. The range is 43000 to 51999.
  const std::string bus = std::to_string(43000 + ::getpid() % 9000);
  testsupport::ScopedEnv bus_port("QUARN_RUNTIME_BUS_PORT", bus.c_str());

  config::RunOptions o;
  o.ConfigPath = (tmp.path() / "serve.json").string();
  // Port 0 lets the system choose a free port.
  o.Port = "127.0.0.1:0";
  o.WorkDir = (tmp.path() / "work").string();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  o.Shutdown = ctx;
  std::atomic<bool> listening{false};
  int calls = 0;
  // Starts as true, the failing value, so the check below cannot pass unless the hook has run.
  bool listening_then = true;
  bool server_ready = false;
  bool dispatcher_serves = false;
  o.OnReady = [&](openaiapi::Server& server, channels::Dispatcher& d) {
    ++calls;
    listening_then = listening.load();
    server_ready = server.Settings() != nullptr;
    dispatcher_serves = !d.sessionDir().empty();
  };
  o.Ready = [&, stop = cancel](const std::string&) {
    // Set before stop(), so the flag is in place by the time Run returns.
    listening = true;
    stop();
  };
  Status st = runtime::Run("test", o, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(listening);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(listening_then) << "the hook runs before the server accepts";
  EXPECT_TRUE(server_ready);
  EXPECT_TRUE(dispatcher_serves);
}

}  // namespace
}  // namespace quarn::serve::runtime
