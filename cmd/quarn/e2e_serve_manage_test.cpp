// `quarn serve` with its layered serve.json and the management calls, from the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/util/websocket/websocket.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using ServeManageE2E = ServeE2E;

TEST_F(ServeManageE2E, LayeredConfigurationMaskedSecretsAndSafeWrites) {
  // The global file holds the token and a model; the project file only moves the listener.
  tmp_.Write("config/serve.json",
             WriteJSON({{"auth", {{"enabled", true}, {"tokens", {kToken}}}},
                        {"model", "m2"},
                        {"channels", {{"feishu", {{"appSecret", "feishu-secret-4321"}}}}}},
                       {.indent = 2}));
  tmp_.Write("work/.quarn/serve.json",
             WriteJSON({{"listen", "127.0.0.1:" + std::to_string(port_)}}, {.indent = 2}));
  ServeProcess serve(Options({"serve", "--autopilot"}));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  EXPECT_NE(serve.Output().find("Mode: yolo"), std::string::npos) << serve.Output();

  auto status = Send("GET", "/api/status", "");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(JSON(status)["listen"], "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(JSON(status)["features"]["multiAgent"], true) << "--autopilot";

  auto got = Send("GET", "/api/serve/config", "");
  ASSERT_EQ(got.status, 200);
  ordered_json cfg = JSON(got);
  EXPECT_EQ(cfg["model"], "m2") << "from the global file";
  EXPECT_EQ(cfg["auth"]["tokens"][0], "••••cdef");
  EXPECT_EQ(got.body.find("feishu-secret"), std::string::npos);

  // The body the web UI read, sent back with one change: the project file (the writable
  // layer) gets it, the secrets stay and the --autopilot switch stays out.
  cfg["thinking"] = "high";
  auto put = Send("PUT", "/api/serve/config", WriteJSON(cfg));
  ASSERT_EQ(put.status, 200) << put.body;
  auto project = ParseJSON(tmp_.Read("work/.quarn/serve.json"));
  ASSERT_TRUE(project);
  EXPECT_EQ((*project)["thinking"], "high");
  EXPECT_EQ((*project)["auth"]["tokens"][0], kToken);
  EXPECT_EQ((*project)["channels"]["feishu"]["appSecret"], "feishu-secret-4321");
  EXPECT_FALSE(project->contains("autopilotMode"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "work/.quarn/serve.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The API server refuses settings it cannot build a provider from: 500, file unchanged.
  std::string settings_before = tmp_.Read("config/settings.json");
  auto shown = Send("GET", "/api/settings", "");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(JSON(shown)["providers"]["loop"]["apiKey"], "••••");
  ordered_json settings = JSON(shown);
  settings["defaultProvider"] = "nope";
  auto refused = Send("PUT", "/api/settings", WriteJSON(settings));
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(tmp_.Read("config/settings.json"), settings_before);
  EXPECT_EQ(Send("GET", "/api/nothing", "").status, 404);

  // The log stream opens for the site itself and answers with the status first.
  auto conn = DialLogs(SelfOrigin());
  ASSERT_TRUE(conn) << conn.error().message();
  auto first = (*conn)->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ((*ParseJSON(*first))["type"], "connected");
  (*conn)->CloseTransport();

  serve.Signal(SIGINT);
  auto exit = serve.Wait(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0) << serve.Output();
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
