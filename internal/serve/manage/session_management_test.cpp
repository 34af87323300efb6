// Titles, projects and pins of sessions through the management routes, over the API server
// and a real sessions database, and what the routes answer once that database has no room.
#include <gtest/gtest.h>

#include "internal/db/timings.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/serve/manage/handlers.hpp"
#include "internal/serve/openaiapi/session_test_env.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/projects.hpp"
#include "testsupport/sqlite_full_disk.hpp"

namespace quarn::serve::manage {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;

// Sends requests through a mux that carries the real management routes, while sessions are stored
// straight into the fixture's directory. A test calls Mount() before its first Do(), because mux_
// has no routes until then.
class SessionManagementTest : public openaiapi::testing::ServeSessionTest {
 protected:
  // The runtime gets the same directory that Stored() writes to, so the handlers that read the
  // database directly and the API server see the same sessions.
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
    // The order matters: the session is initialised first, then the turn is opened, filled and
    // closed under one turn id, built from the session id so that two stored sessions do not share
    // it.
    auto m = quarn::session::Manager::New(project, dir());
    EXPECT_TRUE(m->Init());
    const std::string id = m->GetHeader()->ID;
    EXPECT_TRUE(m->StartConversationTurn(id + "-t", "intent-" + id, "run-" + id));
    EXPECT_TRUE(m->AppendMessage(provider::NewUserMessage("hello")));
    EXPECT_TRUE(m->EndConversationTurn(id + "-t", "completed", "stop"));
    return id;
  }
  ResponseRecorder Do(std::string method, std::string path, std::string body = "",
                      std::vector<httpserver::HeaderField> headers = {}) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    // The target equals the path, so these requests carry no query string.
    r.target = r.path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    ResponseRecorder w;
    mux_.Serve(w, r);
    return w;
  }
  static ordered_json Body(const ResponseRecorder& w) {
    auto doc = ParseJSON(w.body());
    // A body that does not parse becomes a null value instead of stopping here, and the comparison
    // in the calling test then fails on it.
    return doc ? *doc : ordered_json();
  }
  httpserver::Mux mux_;
};

// The steps share one session and run in order, so a row's expected members depend on the edits
// before it. The "{}" patch, for example, still expects the first project and the pin because the
// step above it stored them.
TEST_F(SessionManagementTest, TitleProjectAndPinEdits) {
  Mount();
  const std::string id = Stored();
  auto p1 = quarn::session::CreateProject(dir(), "One");
  auto p2 = quarn::session::CreateProject(dir(), "Two");
  ASSERT_TRUE(p1 && p2);
  const std::string base = "/api/sessions/" + id;

  // The kind of want picks the check: null expects an empty body, a string expects an error object
  // with that text, and an object lists members of the returned row.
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
    // This stops the test at the first wrong status, since later steps build on what this one
    // stored.
    ASSERT_EQ(w.code(), s.status) << s.method << " " << s.path << " " << s.body << ": " << w.body();
    if (s.want.is_null()) {
      EXPECT_EQ(w.body(), "");
      continue;
    }
    ordered_json got = Body(w);
    if (s.want.is_string()) {
      // The whole body is compared, so a refusal that carries further members fails too.
      EXPECT_EQ(got, ordered_json({{"error", s.want}})) << s.path;
      continue;
    }
    EXPECT_EQ(got["id"], id);
    for (auto it = s.want.begin(); it != s.want.end(); ++it) {
      // A null here means the key must be missing from the row, not present with a null value.
      // After {"projectId": "", "pinned": false} the row has neither "projectId" nor "pinned".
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
  // The metadata is read from the store, not from a response, so the check covers what the
  // deletion left in the database. The steps had ended with no project and no pin, which is why
  // the patch above sets both again first.
  auto meta = quarn::session::GetSessionMetadata(dir(), id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ProjectID, "");
  EXPECT_TRUE(meta->Pinned);
}

// A database that can no longer grow fails every write a route needs: each route says so,
// with 507, instead of blaming the session or itself, and leaves nothing behind that stops the
// same request once there is room again.
TEST_F(SessionManagementTest, AFullDatabaseIsTheReasonEachWriteGives) {
  // The VFS is chosen before Mount() and Stored(), so that the session's database is used through
  // the one that can be made full.
  db::testhooks::SetVfs(testsupport::FullDiskVfsName());
  // The destructor puts back the shared disk and VFS settings on every way out of the test,
  // including an exception from the JSON access below, so that they do not leak into later tests.
  struct restore {
    ~restore() {
      testsupport::SetDiskFull(false);
      db::testhooks::SetVfs("");
    }
  } restore;
  Mount();
  // The session is stored while there is still room, because its own writes would fail otherwise.
  const std::string id = Stored();
  const std::string s = "/api/sessions/";
  const std::vector<httpserver::HeaderField> keyed = {{"Idempotency-Key", "fork-1"}};
  struct Case {
    std::string name, method, path, body;
    std::vector<httpserver::HeaderField> headers;
    int after;  // the status once there is room; 0: not asked again
  };
  // The list is sent twice, so its entries must bear repeating. "fresh-1" is an id that was not
  // stored beforehand: its second request expects 202, which shows that the refused first one left
  // nothing in its way. The deletion is asked only on the full disk, where it must be refused, so
  // the stored session is still there for the second pass.
  const std::vector<Case> cases = {
      {"a run on a stored session", "POST", s + id + "/runs", R"({"message":"hello"})", {}, 202},
      {"a run on a new session", "POST", s + "fresh-1/runs", R"({"message":"hello"})", {}, 202},
      {"a title", "POST", s + id + "/title", R"({"title":"Renamed"})", {}, 200},
      {"a pin", "PATCH", s + id + "/metadata", R"({"projectId":"","pinned":true})", {}, 200},
      {"a fork", "POST", s + id + "/fork", "{}", keyed, 0},
      {"a deletion", "DELETE", s + id, "", {}, 0},
  };
  testsupport::SetDiskFull(true);
  // The checks in this loop do not stop the test, so one run reports each route that gives a wrong
  // status or reason.
  for (const auto& c : cases) {
    auto w = Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(w.code(), 507) << c.name << ": " << w.body();
    const ordered_json error = Body(w)["error"];
    // The routes answer in two shapes, and both are reduced to the bare text: {"error":
    // {"message": "x"}} and {"error": "x"} each give "x". An object without "message" gives an
    // empty text and fails the comparison below.
    const std::string reason =
        error.is_object() ? error.value("message", "") : error.get<std::string>();
    EXPECT_EQ(reason, "database or disk is full") << c.name << ": " << w.body();
  }
  testsupport::SetDiskFull(false);
  // The same requests go to the same server and mux, with nothing mounted or stored anew, so
  // anything a refused write left behind, in memory or on disk, would show up here as a wrong
  // status.
  for (const auto& c : cases) {
    if (c.after == 0) continue;
    auto w = Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(w.code(), c.after) << c.name << " with room: " << w.body();
  }
}

}  // namespace
}  // namespace quarn::serve::manage
