// A session's transcript and history read over HTTP from the built `quarn serve`.
#include <gtest/gtest.h>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/session/manager.hpp"

namespace quarn::cli::e2e_serve {
namespace {

// Checks what the server returns over HTTP for a session it did not create. SetUp points the
// settings at a private session directory, StoredSession fills it through the session manager, and
// only then does the test start the server, whose working directory and session directory match
// those used for storing. The paging checks lean on the fixed pattern of numbered questions and
// answers.
class ServeHistoryE2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    // GTEST_SKIP in the base only leaves the base's SetUp, so the skip has to be tested again
    // here.
    if (IsSkipped()) return;
    sessions_ = (tmp_ / "sessions").string();
    ordered_json settings = e2e::LoopSettings(provider_.url("/v1"));
    settings["sessionDir"] = sessions_;
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  }

  // A stored session of the work directory with `turns` user/assistant pairs.
  std::string StoredSession(int turns) {
    auto mgr = quarn::session::Manager::New((tmp_ / "work").string(), sessions_);
    auto made = mgr->InitWithID("hist-session");
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    for (int i = 0; i < turns; ++i) {
      provider::Message q;
      q.Role = "user";
      q.Content = "question " + std::to_string(i);
      provider::Message a;
      a.Role = "assistant";
      a.Content = "answer " + std::to_string(i);
      EXPECT_TRUE(mgr->AppendMessage(q));
      EXPECT_TRUE(mgr->AppendMessage(a));
    }
    return "hist-session";
  }

  ordered_json GetJSON(const std::string& path, int want_status) {
    HttpResponse res = Get(path);
    // A wrong status does not stop the test, and a body that is not JSON comes back as null.
    EXPECT_EQ(res.status, want_status) << path << ": " << res.body;
    auto doc = ParseJSON(res.body);
    EXPECT_TRUE(doc) << res.body;
    return doc ? *doc : ordered_json();
  }

  std::string sessions_;
};

TEST_F(ServeHistoryE2E, TranscriptPagesAndHistory) {
  std::string id = StoredSession(40);  // 80 messages
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  std::string base = "/api/sessions/" + id;

  ordered_json all = GetJSON(base + "/messages", 200)["messages"];
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 80u);
  EXPECT_EQ(all[0]["role"], "user");
  EXPECT_EQ(all[1]["content"], "answer 0");
  EXPECT_TRUE(all[1]["id"].get<std::string>().ends_with(":assistant"));

  // Limits outside 1..200 read 50.
  for (std::string limit : {"0", "1000"}) {
    // Of 80 messages the newest 50 are indexes 30 to 79, from question 15 to answer 39.
    ordered_json page = GetJSON(base + "/messages?limit=" + limit, 200);
    ASSERT_EQ(page["messages"].size(), 50u) << limit;
    EXPECT_EQ(page["hasMore"], true);
    EXPECT_EQ(page["messages"].back()["content"], "answer 39") << "the newest page, oldest first";
  }
  ordered_json last = GetJSON(base + "/messages?limit=50", 200);
  int64_t oldest = last["messages"][0]["seq"];
  // Paging back uses the seq of the oldest message held; that message itself is excluded, which
  // leaves 80 - 50 = 30 and nothing further.
  ordered_json older =
      GetJSON(base + "/messages?before=" + std::to_string(oldest) + "&limit=50", 200);
  EXPECT_EQ(older["messages"].size(), 30u);
  EXPECT_EQ(older["hasMore"], false);
  EXPECT_EQ(GetJSON(base + "/messages?before=abc", 400)["error"], "invalid before seq");

  EXPECT_EQ(GetJSON(base + "/run-events", 200)["events"], ordered_json::array());
  EXPECT_EQ(GetJSON(base + "/capability-events", 200)["events"], ordered_json::array());
  // With no run recorded, runs is null while the other lists are empty arrays, so a reader has to
  // accept both.
  EXPECT_EQ(GetJSON(base + "/runs", 200)["runs"], nullptr);
  EXPECT_EQ(GetJSON(base + "/subagents", 200)["subagents"], ordered_json::array());
  EXPECT_EQ(GetJSON(base + "/tool-results/none", 404)["error"], "session tool result not found");
  EXPECT_EQ(GetJSON("/api/sessions/nobody/run-events", 404)["error"], "session not found");
  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
