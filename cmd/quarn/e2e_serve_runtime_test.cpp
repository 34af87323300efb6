// `quarn serve` as a user starts it: the banner lines for the channel settings, the
// placeholder-token warning, the log stream of "/ws/logs" from "connected" to the final
// "stopped", and the sender lists edited through the channel patch.
#include <gtest/gtest.h>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "cmd/quarn/e2e_serve_im_support.hpp"
#include "internal/util/files.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using e2e_serve::ServeProcess;

// Checks what a user sees of a running server: the lines it prints at start, and the messages it
// pushes to a log client until it stops. Each test writes serve.json before it starts the process,
// because the start-up output is judged against that document, and PATCH requests later change the
// same file, which is read back from disk. The log client has to be attached before SIGTERM is
// sent, so that it sees the stop from inside the stream.
class ServeRuntimeE2E : public e2e_serve::ServeE2E {
 protected:
  void WriteDocument(const ordered_json& doc) {
    tmp_.Write("work/.quarn/serve.json", WriteJSON(doc, {.indent = 2}));
  }
  std::string ConfigFile() const { return (tmp_ / "work/.quarn/serve.json").string(); }
  // The project file as the banner names it: relative to the folder serve runs in.
  static constexpr std::string_view kShownConfig = ".quarn/serve.json";
  HttpResponse Patch(std::string_view path, std::string body) { return Send("PATCH", path, body); }
  // The lines of the output in the order given, each found after the one before.
  static void ExpectInOrder(const std::string& output, const std::vector<std::string>& lines) {
    // The search goes on behind the end of the last match, so two equal lines need two
    // occurrences. Other output between the lines is allowed. A failed ASSERT leaves this helper
    // but not the test that called it.
    size_t at = 0;
    for (const auto& line : lines) {
      size_t found = output.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << output;
      at = found + line.size();
    }
  }
};

TEST_F(ServeRuntimeE2E, BannerShowsWhyEachPlatformStaysOff) {
  // PORT and CONFIG in the lines stand for values known at run time and are filled in below. The
  // second document pads the token with blanks, while its warning is expected to quote it without
  // them.
  struct Case {
    const char* name;
    ordered_json doc;
    std::vector<std::string> lines;
    bool warning;
  } cases[] = {
      {"both disabled",
       {{"auth", {{"enabled", true}, {"tokens", {e2e_serve::kToken}}}}},
       {"Quarn Serve ", "\n  OpenAI API: http://127.0.0.1:PORT/v1/chat/completions\n",
        "  Web UI: http://127.0.0.1:PORT/\n", "  Cron: enabled\n", "  Config: CONFIG\n",
        "  WeChat: disabled\n", "  Feishu: disabled\n", "Ready to serve.\n"},
       false},
      {"enabled without credentials, placeholder token with blanks",
       {{"auth",
         {{"enabled", true},
          {"tokens", {e2e_serve::kToken, "  zz-placeholder-token-000000000000000000000000 "}}}},
        {"features", {{"openaiAPI", false}, {"webUI", false}}},
        {"cron", {{"enabled", false}}},
        {"channels", {{"wechat", {{"enabled", true}}}, {"feishu", {{"enabled", true}}}}}},
       {"Quarn Serve ", "\n  OpenAI API: disabled\n", "  Web UI: disabled\n", "  Cron: disabled\n",
        "  Config: CONFIG\n",
        "WARNING: serve.json ships the placeholder API token "
        "(zz-placeholder-token-000000000000000000000000),\n         which is public. Replace "
        "api.auth.tokens before enabling auth or exposing this server.\n",
        "  WeChat: enabled but not logged in\n",
        "  Feishu: enabled but app_id/app_secret not configured\n", "Ready to serve.\n"},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDocument(c.doc);
    ServeProcess serve(Options(ServeArgs()));
    ASSERT_TRUE(Ready(serve)) << serve.Output();
    std::string port = std::to_string(port_);
    std::vector<std::string> lines;
    for (std::string line : c.lines) {
      // Replaces the first occurrence in a line, in capitals: with port 8080, ":PORT/" becomes
      // ":8080/", and the label in "Config: CONFIG" is left alone.
      for (auto [from, to] : {std::pair<std::string, std::string>{"PORT", port},
                              {"CONFIG", std::string(kShownConfig)}}) {
        if (auto at = line.find(from); at != std::string::npos) line.replace(at, from.size(), to);
      }
      lines.push_back(line);
    }
    std::string output = serve.Output();
    ExpectInOrder(output, lines);
    // Matching in order cannot show that a line is absent, so the warning is checked both ways
    // here.
    EXPECT_EQ(output.find("WARNING: serve.json ships") != std::string::npos, c.warning);
    // The server has to be gone before the next case starts its own in the same folder.
    serve.Signal(SIGTERM);
    auto exited = serve.Wait(20s);
    ASSERT_TRUE(exited) << serve.Output();
  }
}

TEST_F(ServeRuntimeE2E, LogStreamFromConnectedToStopped) {
  WriteDocument({{"auth", {{"enabled", true}, {"tokens", {e2e_serve::kToken}}}},
                 {"channels", {{"feishu", {{"enabled", true}}}}}});
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);

  auto foreign = DialLogs("http://elsewhere.example");
  EXPECT_FALSE(foreign) << "a page of another site may not read the log";

  auto conn = DialLogs(self);
  ASSERT_TRUE(conn) << conn.error().message();
  e2e_serve::LogFollower logs(std::move(*conn));
  // WaitFor gives the position of the matching message, so 0 means that nothing came before
  // connected.
  int connected = logs.WaitFor([](const ordered_json& m) { return m["type"] == "connected"; });
  ASSERT_EQ(connected, 0) << "the first message";
  auto first = logs.Messages()[0];
  EXPECT_EQ(first["status"]["status"], "ok");
  // wechat is not in the document and is listed as disabled all the same. The comparison is of
  // text, so the order of the channels and of their keys counts too.
  EXPECT_EQ(WriteJSON(first["status"]["channels"]),
            R"([{"name":"wechat","enabled":false,"connected":false},)"
            R"({"name":"feishu","enabled":true,"connected":false}])");
  // The history holds the start-up: the platform events and the lease bus's own lines.
  EXPECT_GE(logs.WaitFor([](const ordered_json& m) {
    return m["type"] == "channel_status_changed" && m["data"].value("platform", "") == "feishu" &&
           m["data"]["state"] == "starting";
  }),
            1);
  EXPECT_GE(logs.WaitFor([](const ordered_json& m) {
    return m["type"] == "log" && m.value("message", "").starts_with("[udp]");
  }),
            1);

  // A refused sender list is a 400 with its text and leaves the file as it was.
  const std::string before = ReadFile(ConfigFile()).value();
  // A string in place of a list is turned down, and comparing the whole file afterwards shows that
  // nothing was written in part.
  HttpResponse bad = Patch("/api/serve/config/channels/feishu", R"({"allowedUsers": "ou_me"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("allowedUsers must be a list of strings"), std::string::npos) << bad.body;
  EXPECT_EQ(ReadFile(ConfigFile()).value(), before);
  HttpResponse good = Patch("/api/serve/config/channels/feishu", R"({"allowedUsers": ["ou_me"]})");
  EXPECT_EQ(good.status, 200) << good.body;
  auto stored = ParseJSON(ReadFile(ConfigFile()).value());
  ASSERT_TRUE(stored);
  EXPECT_EQ(WriteJSON((*stored)["channels"]["feishu"]["allowedUsers"]), R"(["ou_me"])");
  EXPECT_GE(
      logs.WaitFor([](const ordered_json& m) { return m["type"] == "channel_config_changed"; }), 1);

  auto began = std::chrono::steady_clock::now();
  serve.Signal(SIGTERM);
  // The whole data object is compared, so an event that also names a platform does not match: this
  // is the stop of the server and not of one channel.
  int stopped = logs.WaitFor([](const ordered_json& m) {
    return m["type"] == "channel_status_changed" &&
           WriteJSON(m["data"]) == R"({"state":"stopped"})";
  });
  ASSERT_GT(stopped, 0) << serve.Output();
  EXPECT_TRUE(logs.WaitEnded()) << "the stream ends after the last event";
  // Only the log lines of the last releases may follow the stopped event.
  auto all = logs.Messages();
  for (size_t i = static_cast<size_t>(stopped) + 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i]["type"], "log") << WriteJSON(all[i]);
  }
  auto exited = serve.Wait(20s);
  ASSERT_TRUE(exited) << serve.Output();
  // The 20 s wait is a bound for a hanging process; the stop, counted from the signal and
  // including the end of the stream, has to take less than 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

}  // namespace
}  // namespace quarn::cli
