// Titles, projects and pins of sessions through the management routes, over the API server
// and a real sessions database.
#include <gtest/gtest.h>

#include "internal/provider/message_ops.hpp"
#include "internal/serve/manage/handlers.hpp"
#include "internal/serve/openaiapi/session_test_env.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/projects.hpp"

namespace quarn::serve::manage {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;

class SessionManagementTest : public openaiapi::testing::ServeSessionTest {
 protected:
  void Mount() {
    auto ctx = std::make_shared<handlerContext>();
    ctx->rt = std::make_shared<runtime::channelRuntime>();
    ctx->rt->sessionDir = dir();
    ctx->server = &server();
    ctx->manager = activeSessionManagerFromAPI(ctx->server);
    ctx->caps = capabilitiesFromAPI(ctx->server);
    registerManagementRoutes(mux_, ctx);
  }
  // A stored session of the project folder with one completed turn.
  std::string Stored() {
    auto m = quarn::session::Manager::New(project, dir());
    EXPECT_TRUE(m->Init());
    const std::string id = m->GetHeader()->ID;
    EXPECT_TRUE(m->StartConversationTurn(id + "-t", "intent-" + id, "run-" + id));
    EXPECT_TRUE(m->AppendMessage(provider::NewUserMessage("hello")));
    EXPECT_TRUE(m->EndConversationTurn(id + "-t", "completed", "stop"));
    return id;
  }
  ResponseRecorder Do(std::string method, std::string path, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.body = std::move(body);
    ResponseRecorder w;
    mux_.Serve(w, r);
    return w;
  }
  static ordered_json Body(const ResponseRecorder& w) {
    auto doc = ParseJSON(w.body());
    return doc ? *doc : ordered_json();
  }
  httpserver::Mux mux_;
};

TEST_F(SessionManagementTest, TitleProjectAndPinEdits) {
  Mount();
  const std::string id = Stored();
  auto p1 = quarn::session::CreateProject(dir(), "One");
  auto p2 = quarn::session::CreateProject(dir(), "Two");
  ASSERT_TRUE(p1 && p2);
  const std::string base = "/api/sessions/" + id;

  struct Step {
    const char* method;
    std::string path;
    std::string body;
    int status;
    // The expected row members ("title", "projectId", "pinned"; null: left out), or the
    // error text for a refusal.
    ordered_json want;
  } steps[] = {
      {"POST", base + "/title", R"({"title": "  Named "})", 200, {{"title", "Named"}}},
      {"POST", base + "/title/", R"({"TITLE": "Again"})", 200, {{"title", "Again"}}},
      {"POST", base + "/title", R"({"title": "   "})", 400, "session title is required"},
      {"POST", base + "/title", "not json", 400, "invalid JSON"},
      {"GET", base + "/title", "", 405, nullptr},
      {"POST", "/api/sessions/a/b/title", "{}", 400, "invalid session route"},
      {"PATCH",
       base + "/metadata",
       R"({"projectId": ")" + p1->ID + R"(", "pinned": true})",
       200,
       {{"projectId", p1->ID}, {"pinned", true}}},
      {"PATCH", base + "/metadata", "{}", 200, {{"projectId", p1->ID}, {"pinned", true}}},
      {"PATCH",
       base + "/metadata",
       R"({"projectId": null, "pinned": null})",
       200,
       {{"projectId", p1->ID}, {"pinned", true}}},
      {"PATCH",
       base + "/metadata",
       R"({"projectId": ")" + p2->ID + R"("})",
       200,
       {{"projectId", p2->ID}, {"pinned", true}}},
      {"PATCH",
       base + "/metadata",
       R"({"projectId": "", "pinned": false})",
       200,
       {{"projectId", nullptr}, {"pinned", nullptr}}},
      {"PATCH", base + "/metadata", R"({"projectId": "no-such"})", 400, "project not found"},
      {"PATCH", base + "/metadata", R"({"pinned": "yes"})", 400, "invalid JSON"},
      {"PATCH", "/api/sessions/nobody/metadata", R"({"pinned": true})", 400, "session not found"},
      {"POST", base + "/metadata", "{}", 405, nullptr},
  };
  for (const auto& s : steps) {
    auto w = Do(s.method, s.path, s.body);
    ASSERT_EQ(w.code(), s.status) << s.method << " " << s.path << " " << s.body << ": " << w.body();
    if (s.want.is_null()) {
      EXPECT_EQ(w.body(), "");
      continue;
    }
    ordered_json got = Body(w);
    if (s.want.is_string()) {
      EXPECT_EQ(got, ordered_json({{"error", s.want}})) << s.path;
      continue;
    }
    EXPECT_EQ(got["id"], id);
    for (auto it = s.want.begin(); it != s.want.end(); ++it) {
      if (it.value().is_null()) {
        EXPECT_FALSE(got.contains(it.key())) << it.key() << " in " << got;
      } else {
        EXPECT_EQ(got[it.key()], it.value()) << it.key() << " in " << got;
      }
    }
  }

  // Deleting a project takes its sessions out of it and keeps their pins.
  ASSERT_EQ(Do("PATCH", base + "/metadata", R"({"projectId": ")" + p1->ID + R"(", "pinned": true})")
                .code(),
            200);
  EXPECT_EQ(Do("DELETE", "/api/projects/" + p1->ID).code(), 204);
  auto meta = quarn::session::GetSessionMetadata(dir(), id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ProjectID, "");
  EXPECT_TRUE(meta->Pinned);
}

}  // namespace
}  // namespace quarn::serve::manage
