// Listing, naming, moving and grouping sessions through a real server record over a real
// sessions database.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/acp/server/prompt_server_fixture.hpp"
#include "internal/session/lease/wake_coalescer.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/projects.hpp"
#include "internal/session/run_create.hpp"
#include "internal/util/crypto.hpp"

namespace quarn::acp::server {
namespace {

// Drives the session and project methods with JSON requests and checks three things: the replies,
// the notices gathered in notes_, and what the session store holds afterwards. The helpers write
// sessions and runs straight into settings_->GetSessionDir(), the store behind the server's
// listings, so a test can set up state that the server did not create. Tests that need a session
// open in the server call NewSession() instead. Notices pile up in notes_ from one call to the
// next, so a test that counts them clears it right before the request it is about.
class SessionListingTest : public ServerFixture {
 protected:
  // A stored session of `cwd` (the project when empty) that is not open in the server.
  std::string StoredSession(std::string cwd = "") {
    if (cwd.empty()) cwd = project().string();
    // The manager lives just for this call. What the test keeps is the stored session and its id.
    auto m = quarn::session::Manager::New(cwd, settings_->GetSessionDir());
    Status st = m->Init();
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so does not
    // compile in a function that returns a string.
    EXPECT_TRUE(st) << st.error().message();
    return m->GetHeader()->ID;
  }
  std::vector<std::string> Listed(const ordered_json& answer) {
    std::vector<std::string> out;
    // An error reply and an empty page both give an empty list, so a test that must tell them
    // apart checks for the result member first.
    if (!answer.contains("result")) return out;
    for (const auto& s : answer["result"]["sessions"]) out.push_back(s["sessionId"]);
    return out;
  }
  // Takes free text and not an offset, so a test can build cursors that encodeSessionCursor cannot
  // give, such as one without the prefix.
  static std::string Cursor(std::string_view text) { return Base64RawURLEncode(text); }
  // A run of `session` as another process stores it.
  void StoreRun(const std::string& session, const std::string& run_id, const std::string& status,
                Time started) {
    quarn::session::SessionRun run;
    run.ID = run_id;
    run.SessionID = session;
    run.Status = status;
    run.StartedAt = started;
    // A running run has no finish time. Another status ends one second after the start, so a run
    // started at 10:00:00 is finished at 10:00:01.
    if (status != "running") run.FinishedAt = started + std::chrono::seconds(1);
    Status stored = quarn::session::CreateSessionRun(settings_->GetSessionDir(), run);
    // This ASSERT leaves the helper but not the test that called it; the test goes on with a
    // recorded failure.
    ASSERT_TRUE(stored) << stored.error().message();
  }
  // Makes a project through the server and returns its id. On an error reply the failure is
  // recorded and the id is empty.
  std::string Project(const std::string& name) {
    auto r = Call("quarn/projects/create", {{"name", name}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"]["id"].get<std::string>() : "";
  }
};

TEST_F(SessionListingTest, PagesOfFiftyWithCursors) {
  // At fifty to a page, 120 sessions need two full pages and one of 20.
  for (int i = 0; i < 120; ++i) StoredSession();
  // One more session in another directory. It brings the catalogue to 121 and must stay out of the
  // listing by cwd.
  StoredSession((home() / "elsewhere").string());

  std::vector<size_t> sizes;
  std::set<std::string> seen;
  std::string cursor;
  // Three pages are expected. The bound of five keeps a cursor that never runs out from hanging
  // the test.
  for (int page = 0; page < 5; ++page) {
    ordered_json params = {{"cwd", project().string()}};
    if (!cursor.empty()) params["cursor"] = cursor;
    ordered_json r = Call("session/list", params);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    // The set drops repeats. Page sizes that add up to 50 + 50 + 20 = 120 together with 120
    // distinct ids prove that no session came twice.
    for (const auto& id : Listed(r)) seen.insert(id);
    sizes.push_back(r["result"]["sessions"].size());
    if (!r["result"].contains("nextCursor")) break;
    cursor = r["result"]["nextCursor"];
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(seen.size(), 120u) << "no session twice, none of another directory";

  // The whole catalogue pages the same way, with the other directory's session too.
  ordered_json all = Call("quarn/session/listAll", ordered_json::object());
  EXPECT_EQ(all["result"]["sessions"].size(), 50u);
  // Offset 100 of 121 leaves 21 sessions. That is less than a page, so there must be no further
  // cursor.
  ordered_json last = Call("quarn/session/listAll", {{"cursor", Cursor("acp-v1:100")}});
  EXPECT_EQ(last["result"]["sessions"].size(), 21u);
  EXPECT_FALSE(last["result"].contains("nextCursor"));

  // Ties the hand-made cursors of this test to the server's own encoder: the prefix, then the
  // offset in decimal, then base64.
  EXPECT_EQ(encodeSessionCursor(50), Cursor("acp-v1:50"));
  struct Case {
    std::string cursor;
    bool ok;
    size_t size;
  };
  // Offsets are checked against the 120 sessions that match this cwd. An offset equal to the count
  // is still good, while 121, the size of the whole catalogue, is refused here. The last row has
  // twenty digits, more than int64_t can hold, and must be refused and not wrap round to some
  // valid offset.
  const std::vector<Case> cases = {
      {Cursor("acp-v1:120"), true, 0},   // the end: an empty page
      {Cursor("acp-v1:121"), false, 0},  // past the end
      {Cursor("acp-v1:-1"), false, 0},   // negative
      {Cursor("v1:50"), false, 0},       // no prefix
      {Cursor("acp-v1:5x"), false, 0},   // not a number
      {"acp-v1:50", false, 0},           // not encoded
      {Cursor("acp-v1:99999999999999999999"), false, 0},
  };
  for (const auto& c : cases) {
    ordered_json r = Call("session/list", {{"cwd", project().string()}, {"cursor", c.cursor}});
    if (c.ok) {
      EXPECT_EQ(r["result"]["sessions"].size(), c.size) << c.cursor;
    } else {
      EXPECT_EQ(r["error"]["code"], -32602) << c.cursor << r.dump();
      EXPECT_EQ(r["error"]["message"], "invalid cursor") << c.cursor;
    }
  }
  // Params must be an object, so an array is refused before its content matters. The next line
  // does the same for a relative cwd, which gets the invalid params code.
  EXPECT_EQ(Call("session/list", ordered_json::array())["error"]["message"], "invalid params");
  EXPECT_EQ(Call("session/list", {{"cwd", "rel"}})["error"]["code"], -32602);
}

TEST_F(SessionListingTest, ListedSessionCarriesItsBindingsAndSummaries) {
  // Two sessions to compare: this one is stored and left alone, the next is opened, switched to
  // another mode and prompted.
  const std::string fresh = StoredSession();
  const std::string sid = NewSession();
  ASSERT_TRUE(
      Call("session/set_mode", {{"sessionId", sid}, {"modeId", "plan"}}).contains("result"));
  provider_.Enqueue(testsupport::Answer("hello"));
  auto r = Call("session/prompt",
                {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "hi there"}}}}});
  ASSERT_EQ(r["result"]["stopReason"], "end_turn") << r.dump();
  // The listing below reads the finished run, so the test waits for the completed status and does
  // not rely on the prompt's reply alone.
  Until([](const ordered_json& m) { return RunStatus(m, "completed"); });

  ordered_json listed = Call("session/list", {{"cwd", project().string()}});
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  // Looked up by id, because the order of the listing is not what this test is about.
  std::map<std::string, ordered_json> by_id;
  for (const auto& s : listed["result"]["sessions"]) by_id[s["sessionId"]] = s;

  // Never changed: the server's current provider and model, no run, no project.
  const ordered_json& plain = by_id[fresh];
  EXPECT_EQ(plain["provider"], "loop");
  EXPECT_EQ(plain["model"], "m1");
  EXPECT_FALSE(plain.contains("mode"));
  EXPECT_EQ(plain["_meta"]["pinned"], false);
  EXPECT_TRUE(plain["_meta"]["projectId"].is_null());
  EXPECT_FALSE(plain["_meta"].contains("lastRun"));
  EXPECT_FALSE(plain["_meta"].contains("execution"));

  const ordered_json& ran = by_id[sid];
  EXPECT_EQ(ran["mode"], "plan");
  EXPECT_EQ(ran["title"], "hi there") << "the preview stands in for a name";
  // The prompt and the provider's answer make the two messages.
  EXPECT_EQ(ran["_meta"]["messageCount"], 2);
  const ordered_json& last = ran["_meta"]["lastRun"];
  EXPECT_EQ(last["status"], "completed") << ran.dump();
  EXPECT_EQ(last["active"], false);
  const std::string finished = last["finishedAt"];
  // Times are in UTC and whole seconds: 10:00:00Z passes, 10:00:00.5Z does not.
  EXPECT_TRUE(finished.ends_with("Z") && finished.find('.') == std::string::npos) << finished;
  const std::string updated = ran["updatedAt"];
  EXPECT_TRUE(updated.ends_with("Z") && updated.find('.') == std::string::npos) << updated;
}

TEST_F(SessionListingTest, ListAllScopesAndQuery) {
  const std::string a = StoredSession();
  const std::string b = StoredSession();
  const std::string c = StoredSession((home() / "other").string());
  const std::string zebra = Project("Zebra crossing");
  ASSERT_TRUE(
      Call("quarn/session/setMeta", {{"sessionId", a}, {"projectId", zebra}}).contains("result"));
  // Compared as sets, so these checks leave the order of the listing open.
  auto ids = [&](const ordered_json& params) {
    auto v = Listed(Call("quarn/session/listAll", params));
    return std::set<std::string>(v.begin(), v.end());
  };
  // The scope is trimmed and its case ignored. A projectId still narrows the list under this
  // scope.
  EXPECT_EQ(ids({{"scope", "ALL "}, {"projectId", zebra}}), std::set<std::string>{a});
  EXPECT_EQ(ids({{"scope", "project"}, {"projectId", zebra}}), std::set<std::string>{a});
  EXPECT_EQ(ids({{"scope", "ungrouped"}}), (std::set<std::string>{b, c}));
  EXPECT_EQ(ids({{"query", "ZEBRA"}}), std::set<std::string>{a}) << "through the project's name";
  // This needs a word that is not in the project's own path, or a and b would match as well.
  EXPECT_EQ(ids({{"query", "other"}}), std::set<std::string>{c}) << "through the directory";
  // Six characters from inside the id, starting at its third, so a match may lie in the middle of
  // an id and not just at its start.
  EXPECT_EQ(ids({{"query", b.substr(2, 6)}}), std::set<std::string>{b});

  struct Bad {
    ordered_json params;
    std::string text;
  };
  // The scope and projectId have to fit together: ungrouped excludes a project and project
  // requires one. An unknown scope is quoted back with the capitals it was sent with.
  const std::vector<Bad> bad = {
      {{{"scope", "ungrouped"}, {"projectId", zebra}},
       "projectId is not valid for ungrouped session list scope"},
      {{{"scope", "project"}}, "projectId is required for project session list scope"},
      {{{"scope", "Sideways"}}, "invalid session list scope \"Sideways\""},
  };
  for (const auto& c : bad) {
    ordered_json r = Call("quarn/session/listAll", c.params);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    // These come back as server errors with a phase in their data, not with the invalid params
    // code -32602 that a bad cwd gets.
    EXPECT_EQ(r["error"]["code"], -32000);
    EXPECT_EQ(r["error"]["message"], c.text) << r.dump();
    EXPECT_EQ(r["error"]["data"]["phase"], "persistence");
  }
}

// A project's sessions, the ungrouped ones and a text search page the same way as the whole
// catalogue, across more sessions than the store is read in at a time: every match once, in
// the listing's order, none that does not match, with cursors to the end.
TEST_F(SessionListingTest, ListAllPagesAProjectAndASearchOverAManySessionCatalogue) {
  const std::string dir = settings_->GetSessionDir();
  // This local hides the fixture's project() in the test body. StoredSession is a member and still
  // reaches the directory through it.
  auto project = quarn::session::CreateProject(dir, "Orchard");
  ASSERT_TRUE(project) << project.error().message();
  std::set<std::string> grouped, ungrouped;
  // Indexes 0, 3, up to 429 go into the project: 144 sessions, which page as 50, 50 and 44. The
  // other 286 take five full pages and one of 36. Mixing the two groups this way makes the filters
  // skip sessions all through the catalogue.
  for (int i = 0; i < 430; ++i) {
    const std::string id = StoredSession();
    if (i % 3 == 0) {
      ASSERT_TRUE(quarn::session::SetSessionMetadata(dir, id, {.ProjectID = project->ID}));
      grouped.insert(id);
    } else {
      ungrouped.insert(id);
    }
  }
  struct Case {
    const char* name;
    ordered_json params;
    // Points at one of the sets above. Null means that no session may match.
    const std::set<std::string>* want;
  } cases[] = {
      {"the project", {{"projectId", project->ID}}, &grouped},
      {"no project", {{"scope", "ungrouped"}}, &ungrouped},
      {"the project's name", {{"query", "orCHard"}}, &grouped},
      {"the project's name, within the project",
       {{"query", "orchard"}, {"projectId", project->ID}},
       &grouped},
      {"the project's name, outside it", {{"query", "orchard"}, {"scope", "ungrouped"}}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    std::vector<size_t> sizes;
    // Sorts after a time that begins with a year such as 2025, so the first session passes the
    // check for newest first.
    std::string last_time = "9999";
    // A copy, because the cases are const and the cursor is added to it. The filters stay in
    // place, so they are sent again with the cursor for the next page.
    ordered_json params = c.params;
    // The longest case needs six pages. The bound stops a cursor that would go round for ever.
    for (int page = 0; page < 20; ++page) {
      ordered_json r = Call("quarn/session/listAll", params);
      ASSERT_TRUE(r.contains("result")) << c.name << r.dump();
      sizes.push_back(r["result"]["sessions"].size());
      for (const auto& s : r["result"]["sessions"]) {
        seen.push_back(s["sessionId"]);
        const std::string at = s.value("updatedAt", "");
        // Times of one fixed format sort as text. Equal ones are allowed, since many of these
        // sessions are made within the same second.
        EXPECT_LE(at, last_time) << c.name << ": newest first";
        last_time = at;
      }
      if (!r["result"].contains("nextCursor")) break;
      params["cursor"] = r["result"]["nextCursor"];
    }
    const size_t want = c.want ? c.want->size() : 0;
    // The set is smaller than the list as soon as one session turns up on two pages.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << c.name;
    EXPECT_EQ(seen.size(), want) << c.name;
    if (c.want) {
      EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), *c.want) << c.name;
    }
    // Full pages are required up to the last one, which may be short. Writing i + 1 on the left
    // avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
      EXPECT_EQ(sizes[i], 50u) << c.name;
    }

    // The cursor of the end gives an empty page; one past it is refused.
    params["cursor"] = encodeSessionCursor(static_cast<int64_t>(want));
    ordered_json end = Call("quarn/session/listAll", params);
    EXPECT_EQ(end["result"]["sessions"].size(), 0u) << c.name << end.dump();
    // The limit is the number of matches and not the 430 sessions stored. For the project 144 is
    // the end and 145 is refused; for the search that matches nothing it is 0 and 1.
    params["cursor"] = encodeSessionCursor(static_cast<int64_t>(want) + 1);
    EXPECT_EQ(Call("quarn/session/listAll", params)["error"]["message"], "invalid cursor")
        << c.name;
  }
}

TEST_F(SessionListingTest, SetMetaPinsAndGroups) {
  const std::string sid = StoredSession();
  const std::string p = Project("Work");
  struct Bad {
    ordered_json params;
    int code;
    std::string message;
    std::string data;
  };
  // A null pinned counts as not sent, and so leaves nothing to change. A projectId may be text or
  // null but not a number. Faults in the shape of the request give -32602, while a project or
  // session that cannot be found gives -32000 with a code of its own in the data.
  const std::vector<Bad> bad = {
      {{{"sessionId", " "}, {"pinned", true}}, -32602, "sessionId is required", "invalid_params"},
      {{{"sessionId", sid}}, -32602, "pinned or projectId is required", "invalid_params"},
      {{{"sessionId", sid}, {"pinned", nullptr}},
       -32602,
       "pinned or projectId is required",
       "invalid_params"},
      {{{"sessionId", sid}, {"projectId", 5}},
       -32602,
       "projectId must be a string or null",
       "invalid_params"},
      {{{"sessionId", sid}, {"projectId", "nope"}},
       -32000,
       "project not found",
       "project_not_found"},
      {{{"sessionId", "missing"}, {"pinned", true}},
       -32000,
       "session missing is not available",
       "session_not_found"},
  };
  for (const auto& c : bad) {
    ordered_json r = Call("quarn/session/setMeta", c.params);
    EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
    EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
    EXPECT_EQ(r["error"]["data"]["code"], c.data) << r.dump();
  }
  // Read from the store and not through the server, so a change that was refused in the reply but
  // written all the same would show up.
  auto stored = quarn::session::GetSessionMetadata(settings_->GetSessionDir(), sid);
  EXPECT_TRUE(stored && stored->ProjectID.empty() && !stored->Pinned) << "failures change nothing";

  ordered_json grouped = Call("quarn/session/setMeta", {{"sessionId", sid}, {"projectId", p}});
  EXPECT_EQ(grouped["result"]["projectId"], p) << grouped.dump();
  // Drops what the grouping request sent, so that the count below belongs to the pin alone.
  notes_.clear();
  ordered_json pinned = Call("quarn/session/setMeta", {{"sessionId", sid}, {"pinned", true}});
  EXPECT_EQ(pinned["result"]["pinned"], true);
  EXPECT_EQ(pinned["result"]["projectId"], p) << "pinning alone keeps the project";
  // Checked straight after the call returns, with no further waiting. A notice sent after the
  // reply would not be counted yet.
  ASSERT_EQ(notes_.size(), 1u) << "one update, before the reply";
  const ordered_json& update = notes_[0]["params"]["update"];
  EXPECT_EQ(update["sessionUpdate"], "session_info_update");
  EXPECT_EQ(update["_meta"], (ordered_json{{"pinned", true}, {"projectId", p}}));
  // The notice and the reply must carry the same time, so a client that sees both does not take
  // them for two changes.
  EXPECT_EQ(update["updatedAt"], pinned["result"]["updatedAt"]);

  // Blank text and null both take the session out of its project. It is put back at the start of
  // each round; otherwise the second round would start ungrouped and prove nothing.
  for (const ordered_json& out : {ordered_json("   "), ordered_json(nullptr)}) {
    ASSERT_TRUE(
        Call("quarn/session/setMeta", {{"sessionId", sid}, {"projectId", p}}).contains("result"));
    ordered_json r = Call("quarn/session/setMeta", {{"sessionId", sid}, {"projectId", out}});
    EXPECT_TRUE(r["result"]["projectId"].is_null()) << r.dump();
    // The pin was set before the loop and must outlast changes that name just the project.
    EXPECT_EQ(r["result"]["pinned"], true);
  }
}

TEST_F(SessionListingTest, ProjectsListCountRenameDelete) {
  // The list method accepts null params. With no projects it has to answer an empty array and not
  // null.
  ordered_json empty = Call("quarn/projects/list", nullptr);
  ASSERT_TRUE(empty["result"]["projects"].is_array()) << empty.dump();
  EXPECT_TRUE(empty["result"]["projects"].empty());

  ordered_json made = Call("quarn/projects/create", {{"name", "  Alpha  "}});
  EXPECT_EQ(made["result"]["name"], "Alpha");
  EXPECT_EQ(made["result"]["createdAt"], made["result"]["updatedAt"]);
  // The count belongs to the list reply; a project that was just made is answered without one.
  EXPECT_FALSE(made["result"].contains("sessionCount"));
  const std::string id = made["result"]["id"];
  const std::string a = StoredSession(), b = StoredSession();
  for (const auto& s : {a, b}) {
    ASSERT_TRUE(
        Call("quarn/session/setMeta", {{"sessionId", s}, {"projectId", id}}).contains("result"));
  }
  ordered_json listed = Call("quarn/projects/list", nullptr);
  EXPECT_EQ(listed["result"]["projects"][0]["sessionCount"], 2) << listed.dump();

  ordered_json renamed = Call("quarn/projects/rename", {{"id", id}, {"name", " Beta "}});
  EXPECT_EQ(renamed["result"]["name"], "Beta");
  // The reply to a rename carries the new time but not the creation time, so a client has to keep
  // the one it has.
  EXPECT_FALSE(renamed["result"].contains("createdAt"));
  EXPECT_TRUE(renamed["result"].contains("updatedAt"));

  struct Bad {
    std::string method;
    ordered_json params;
    int code;
    std::string message;
    std::string data;
  };
  // Values of the wrong shape are treated like missing ones: an array in place of the params gives
  // "name is required" and a numeric id gives "id is required". An unknown project is a server
  // error instead, with the failed step in front of its message.
  const std::vector<Bad> bad = {
      {"quarn/projects/rename",
       {{"id", "nope"}, {"name", "x"}},
       -32000,
       "rename project: project not found",
       "project_not_found"},
      {"quarn/projects/rename", {{"id", id}}, -32602, "id and name are required", "invalid_params"},
      {"quarn/projects/create", ordered_json::array(), -32602, "name is required",
       "invalid_params"},
      {"quarn/projects/create", {{"name", "  "}}, -32602, "name is required", "invalid_params"},
      {"quarn/projects/delete", {{"id", 3}}, -32602, "id is required", "invalid_params"},
  };
  for (const auto& c : bad) {
    ordered_json r = Call(c.method, c.params);
    EXPECT_EQ(r["error"]["code"], c.code) << c.method << r.dump();
    EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
    EXPECT_EQ(r["error"]["data"]["code"], c.data) << r.dump();
  }

  // Deleting an unknown project answers the same empty object as deleting a real one, so a client
  // may repeat a delete.
  EXPECT_EQ(Call("quarn/projects/delete", {{"id", "nope"}})["result"], ordered_json::object());
  EXPECT_EQ(Call("quarn/projects/delete", {{"id", id}})["result"], ordered_json::object());
  ordered_json after = Call("quarn/session/listAll", nullptr);
  // Asserted, because the loop below would pass without checking anything on an empty list.
  ASSERT_EQ(after["result"]["sessions"].size(), 2u);
  for (const auto& s : after["result"]["sessions"]) {
    EXPECT_TRUE(s["_meta"]["projectId"].is_null()) << "the sessions stay, in no project";
  }
}

TEST_F(SessionListingTest, TitleAndWorkDirectory) {
  const std::string sid = NewSession();
  // A title of spaces counts as missing and is refused.
  EXPECT_EQ(Call("quarn/session/setTitle", {{"sessionId", sid}, {"title", "   "}})["error"]["code"],
            -32602);
  notes_.clear();
  ordered_json titled = Call("quarn/session/setTitle", {{"sessionId", sid}, {"title", " Named "}});
  ASSERT_TRUE(titled.contains("result")) << titled.dump();
  ASSERT_FALSE(notes_.empty());
  // The notice carries the trimmed title, so clients show what was stored and not what was typed.
  EXPECT_EQ(notes_.back()["params"]["update"]["title"], "Named");

  // The same directory answers at once and tells nothing.
  notes_.clear();
  // The trailing slash must not make this a different directory, and the reply gives the path
  // without it.
  ordered_json same =
      Call("quarn/session/setWorkDir", {{"sessionId", sid}, {"cwd", project().string() + "/"}});
  EXPECT_EQ(same["result"]["cwd"], project().string());
  EXPECT_TRUE(notes_.empty());

  // A move closes the open record; the session is listed under its new directory.
  const std::filesystem::path moved = home() / "moved";
  std::filesystem::create_directories(moved);
  ordered_json r = Call("quarn/session/setWorkDir", {{"sessionId", sid}, {"cwd", moved.string()}});
  EXPECT_EQ(r["result"]["cwd"], moved.string()) << r.dump();
  // The record has left the server's map by the time the reply is here.
  EXPECT_EQ(s_->sessionRuntime(sid), nullptr);
  // Checked from both sides: the session appears under the new directory and, on the next line, is
  // gone from the old one.
  EXPECT_EQ(Listed(Call("session/list", {{"cwd", moved.string()}})), std::vector<std::string>{sid});
  EXPECT_TRUE(Listed(Call("session/list", {{"cwd", project().string()}})).empty());
  EXPECT_EQ(Call("quarn/session/setWorkDir", {{"sessionId", sid}})["error"]["message"],
            "sessionId and cwd are required");
}

TEST_F(SessionListingTest, AMoveIsRefusedWhileTheSessionRunsHereOrElsewhere) {
  const std::filesystem::path moved = home() / "moved";
  std::filesystem::create_directories(moved);
  const std::string cwd = project().string();
  // Opens the stored session afresh, past any record the server holds. If that fails the result is
  // "?", which equals no path here, so the comparison fails and the test does not crash.
  auto stored_cwd = [&](const std::string& id) {
    auto m = quarn::session::OpenByIDExact(settings_->GetSessionDir(), id);
    return m ? (*m)->GetHeader()->Cwd : std::string("?");
  };

  // A run of another process on the session: refused, nothing written or sent, still open.
  const std::string sid = NewSession();
  // The stored row is what stands for the other process. This server runs nothing for the session,
  // so the refusal has to come from the store.
  StoreRun(sid, "run_elsewhere", "running", Time::Now());
  notes_.clear();
  ordered_json refused =
      Call("quarn/session/setWorkDir", {{"sessionId", sid}, {"cwd", moved.string()}});
  EXPECT_EQ(refused["error"]["code"], -32000) << refused.dump();
  EXPECT_EQ(refused["error"]["message"],
            "cannot change the work directory while the session is running");
  // Other notices may arrive during the call; what must not appear is an update that announces the
  // move.
  for (const auto& n : notes_) {
    EXPECT_EQ(n.dump().find("session_info_update"), std::string::npos) << n.dump();
  }
  EXPECT_NE(s_->sessionRuntime(sid), nullptr);
  EXPECT_EQ(stored_cwd(sid), cwd);

  // Once that run is over the move goes through.
  ASSERT_TRUE(quarn::session::UpdateSessionRunStatus(settings_->GetSessionDir(), "run_elsewhere",
                                                     "completed", "", Time::Now()));
  ordered_json r = Call("quarn/session/setWorkDir", {{"sessionId", sid}, {"cwd", moved.string()}});
  EXPECT_EQ(r["result"]["cwd"], moved.string()) << r.dump();
  EXPECT_EQ(stored_cwd(sid), moved.string());

  // So is a move while this server runs a prompt of the session; after the run it goes.
  const std::string busy = NewSession();
  // Queues an answer that leaves the prompt running, so that the move can be tried in the middle
  // of the run.
  provider_.Enqueue(testsupport::Stall());
  // Sent without waiting, since the reply comes when the run is over. The id is JSON text, which
  // is why it carries its own quotes.
  Send("session/prompt", {{"sessionId", busy}, {"prompt", {{{"type", "text"}, {"text", "go"}}}}},
       "\"p\"");
  // The move has to meet a run that has started; sent earlier, it might go through.
  Until([](const ordered_json& m) { return RunStatus(m, "running"); });
  ordered_json during =
      Call("quarn/session/setWorkDir", {{"sessionId", busy}, {"cwd", moved.string()}});
  EXPECT_EQ(during["error"]["message"],
            "cannot change the work directory while the session is running")
      << during.dump();
  EXPECT_EQ(stored_cwd(busy), cwd);
  EXPECT_TRUE(Call("session/cancel", {{"sessionId", busy}}).contains("result"));
  ordered_json prompt;
  // The prompt's reply can arrive while the cancel call is still waiting for its own, and then it
  // is already in notes_. A message with this id and no method is that reply. Waiting for it again
  // would wait for something already read.
  for (const auto& n : notes_) {
    if (n.contains("id") && n["id"] == "p" && !n.contains("method")) prompt = n;
  }
  if (prompt.is_null()) prompt = Await("\"p\"");
  EXPECT_EQ(prompt["result"]["stopReason"], "cancelled") << prompt.dump();
  // The run's end is stored and its lease given back a moment after its answer.
  ordered_json after;
  // Tries up to 200 times with 100 milliseconds between them, about 20 seconds, and stops at the
  // first reply without an error.
  for (int i = 0; i < 200; ++i) {
    after = Call("quarn/session/setWorkDir", {{"sessionId", busy}, {"cwd", moved.string()}});
    if (!after.contains("error")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(after["result"]["cwd"], moved.string()) << after.dump();
  EXPECT_EQ(stored_cwd(busy), moved.string());
}

TEST_F(SessionListingTest, WakeUpsDuringAnExternalRunReportGiveOneMoreReport) {
  const std::string sid = StoredSession();
  // A minute in the past, so that the second run can start ten seconds later and still lie before
  // now.
  const Time start = Time::Now() - std::chrono::seconds(60);
  StoreRun(sid, "run_1", "completed", start);

  // The server's coalescer as it is wired at start-up; the first report is held open while
  // the other process's next run ends and its lease notices arrive one after another.
  std::promise<void> burst;
  std::shared_future<void> burst_sent = burst.get_future().share();
  std::atomic<int> reports{0};
  quarn::session::lease::SessionWakeCoalescer coalescer([&](const std::string& id) {
    s_->notifyExternalRunStatus(id);
    // Holds the first report until the burst is sent. The callback must run on another thread than
    // Wake: if it ran inside the call, set_value would never be reached and the test would hang.
    if (++reports == 1) burst_sent.wait();
  });
  coalescer.Wake(sid);
  // Waits until the first report has gone out. Storing run_2 earlier could make that report name
  // run_2 instead of run_1.
  ordered_json first = Until([](const ordered_json& m) { return RunStatus(m, "completed"); });
  EXPECT_EQ(first["params"]["runId"], "run_1") << first.dump();
  StoreRun(sid, "run_2", "failed", start + std::chrono::seconds(10));
  // Twenty-five wake-ups arrive while one report is under way. They have to merge into a single
  // further report, which gives two in total and not twenty-six.
  for (int i = 0; i < 25; ++i) coalescer.Wake(sid);
  burst.set_value();
  // Follows set_value, because the held report cannot end before it. The count is read once the
  // coalescer has finished its work.
  coalescer.Drain();
  EXPECT_EQ(reports, 2);

  // Everything the reports wrote is in the pipe before this answer.
  notes_.clear();
  ASSERT_TRUE(Call("quarn/projects/list", ordered_json::object()).contains("result"));
  std::vector<ordered_json> status;
  for (const auto& n : notes_) {
    // Keeps the run status events and passes over whatever else came in before the reply.
    if (n.value("method", "") == "_quarn/session_event" &&
        n["params"].value("event", "") == "run_status") {
      status.push_back(n["params"]);
    }
  }
  // The report on run_1 was taken out of the pipe before notes_ was cleared, so the one left must
  // be about run_2, the later start.
  ASSERT_EQ(status.size(), 1u) << WriteJSON(notes_);
  EXPECT_EQ(status[0]["sessionId"], sid);
  EXPECT_EQ(status[0]["runId"], "run_2");
  EXPECT_EQ(status[0]["status"], "failed");
}

}  // namespace
}  // namespace quarn::acp::server
