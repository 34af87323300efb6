/*
 * Exercises the server's session list, title, metadata, delete and capability operations over a
 * real sessions directory. The fixture writes stored sessions straight through the session
 * manager, and getOrCreateSession later makes some of them live, so one id's row can be compared
 * in both states. Results are checked through the returned rows, through the JSON made from them,
 * and by reading the sessions directory directly where a row alone would not prove the effect.
 */
#include <gtest/gtest.h>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/serve/openaiapi/session_test_env.hpp"
#include "internal/session/fork.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/projects.hpp"

namespace quarn::serve::openaiapi {
namespace {

using testing::ServeSessionTest;

// Adds helpers that bypass the server: what Stored writes exists only in the sessions directory
// until a test asks the server for that id.
class ActiveSessionsTest : public ServeSessionTest {
 protected:
  // A stored session of `cwd` with one completed turn (or none when `messages` is false).
  std::string Stored(const std::string& cwd, bool messages = true, std::string channel = "",
                     std::string channel_id = "") {
    // The manager is local and ends with this call, so the tests keep nothing but the id and must
    // go through the directory or the server to reach the session.
    auto m = quarn::session::Manager::New(cwd, dir());
    if (channel.empty()) {
      EXPECT_TRUE(m->Init());
    } else {
      // The channel id counts only together with a channel; given with an empty channel it is
      // ignored.
      EXPECT_TRUE(m->InitWithBinding(channel, channel_id));
    }
    const std::string id = m->GetHeader()->ID;
    if (messages) {
      // Turn, intent and run ids are derived from the session id, so sessions stored side by side
      // do not share them. For id "abc" the turn is "abc-t", and EndConversationTurn below has to
      // name that same turn.
      EXPECT_TRUE(m->StartConversationTurn(id + "-t", "intent-" + id, "run-" + id));
      // The id in the text makes each preview distinct, which lets a test tell whose first message
      // a row shows.
      EXPECT_TRUE(m->AppendMessage(provider::NewUserMessage("hello from " + id)));
      EXPECT_TRUE(m->AppendMessage(
          provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = "hi"}})));
      EXPECT_TRUE(m->EndConversationTurn(id + "-t", "completed", "stop"));
    }
    return id;
  }

  // Returns a pointer into `rows`, or nullptr when the id is absent. It dangles once that vector
  // is reassigned or destroyed, so the tests look rows up again after each new listing and check
  // for null before reading.
  static const ActiveSessionInfo* Row(const std::vector<ActiveSessionInfo>& rows,
                                      const std::string& id) {
    for (const auto& r : rows) {
      if (r.ID == id) return &r;
    }
    return nullptr;
  }
};

// Takes one set of sessions through three listings: all stored, some live, and live with equal
// times. Each listing is compared with what the previous state allowed.
TEST_F(ActiveSessionsTest, TheListMergesLiveAndStoredSessions) {
  Server& srv = server();
  const std::string plain = Stored(project);
  const std::string wechat = Stored(project, true, "wechat", "wx-room");
  // Two message-less sessions are stored, but only empty_live is opened later. The pair shows that
  // being live is what brings such a session into the list, since the other stays absent
  // throughout.
  const std::string empty = Stored(project, false);
  const std::string empty_live = Stored(project, false);
  auto forked = quarn::session::ForkSession(Context::Background(), dir(),
                                            {.SourceSessionID = plain, .RequestID = "fork-1"});
  ASSERT_TRUE(forked) << forked.error().message();
  auto project_rec = quarn::session::CreateProject(dir(), "Alpha");
  ASSERT_TRUE(project_rec);
  // The project and pin are set while the session is only stored, so finding the pin on the live
  // row later proves that it was merged in from the stored facts.
  ASSERT_TRUE(quarn::session::SetSessionMetadata(dir(), wechat,
                                                 {.ProjectID = project_rec->ID, .Pinned = true}));

  // Before anything is live: the stored rows only, the message-less one absent.
  auto rows = srv.ListActiveSessions();
  ASSERT_NE(Row(rows, forked->SessionID), nullptr);
  EXPECT_EQ(Row(rows, forked->SessionID)->ParentSessionID, plain);
  EXPECT_EQ(Row(rows, forked->SessionID)->ForkKind, "session");
  EXPECT_EQ(Row(rows, empty), nullptr);
  EXPECT_EQ(Row(rows, empty_live), nullptr);
  const ActiveSessionInfo* w = Row(rows, wechat);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->ChannelType, "wechat");
  EXPECT_EQ(w->ChannelLabel, "WeChat");
  EXPECT_EQ(w->ChannelID, "wx-room");
  EXPECT_TRUE(w->Bound);
  EXPECT_EQ(w->ProjectID, project_rec->ID);
  EXPECT_TRUE(w->Pinned);
  EXPECT_FALSE(w->Active);
  const ActiveSessionInfo* p = Row(rows, plain);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ChannelType, "local");
  EXPECT_EQ(p->ChannelLabel, "Local");
  EXPECT_FALSE(p->Bound);
  // Two is the user message plus the assistant message that Stored appends; the turn's start and
  // end do not count.
  EXPECT_EQ(p->MessageCount, 2);
  EXPECT_EQ(p->Preview, "hello from " + plain);
  EXPECT_EQ(p->WorkDir, project);
  // A row that was never live still carries an execution snapshot with its session id.
  EXPECT_EQ(p->Execution.SessionID, plain);

  // Live: the fork loses its lineage, the message-less one appears, stored facts stay.
  auto live_fork = srv.getOrCreateSession(forked->SessionID, project);
  ASSERT_TRUE(live_fork) << live_fork.error().message();
  auto live_empty = srv.getOrCreateSession(empty_live, project);
  ASSERT_TRUE(live_empty) << live_empty.error().message();
  auto live_wechat = srv.getOrCreateSession(wechat, project);
  ASSERT_TRUE(live_wechat) << live_wechat.error().message();
  rows = srv.ListActiveSessions();
  const ActiveSessionInfo* f = Row(rows, forked->SessionID);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->Active);
  EXPECT_TRUE(f->ParentSessionID.empty());
  // Zero is the field's default, so the live row carries no fork boundary.
  EXPECT_EQ(f->ForkBoundarySeq, 0);
  EXPECT_FALSE(f->Title.empty()) << "the fork's title comes from its stored row";
  ASSERT_NE(Row(rows, empty_live), nullptr);
  EXPECT_TRUE(Row(rows, empty_live)->Active);
  EXPECT_EQ(Row(rows, empty_live)->MessageCount, 0);
  EXPECT_EQ(Row(rows, empty), nullptr);
  // The earlier pointer referred to the replaced list, hence the new lookup.
  w = Row(rows, wechat);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->Active);
  EXPECT_EQ(w->ChannelLabel, "WeChat");
  EXPECT_TRUE(w->Bound);
  EXPECT_TRUE(w->Pinned);
  // Opening the session neither loses nor double counts messages: the merged row still reports 2.
  EXPECT_EQ(w->MessageCount, 2);

  // Newest first; equal times by id.
  const Time t = Time::Now();
  (*live_fork)->TouchAt(t);
  (*live_empty)->TouchAt(t);
  (*live_wechat)->TouchAt(t);
  rows = srv.ListActiveSessions();
  // Only live rows are collected, because only they were given the time t; the stored rows keep
  // their own times and would disturb the comparison.
  std::vector<std::string> live_order;
  for (const auto& r : rows) {
    if (r.Active) live_order.push_back(r.ID);
  }
  // The ids are generated, so their order is not known in advance. Sorting them gives the expected
  // order, as the shared time leaves the id as the only thing to sort by.
  std::vector<std::string> want = {forked->SessionID, empty_live, wechat};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(live_order, want);
  EXPECT_EQ(rows.front().LastUsed, t);
  // The check is "not older than the next" instead of "newer", because the three live rows share
  // one time. Starting at 1 keeps i - 1 in range.
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_FALSE(rows[i - 1].LastUsed < rows[i].LastUsed) << "row " << i;
  }

  // The JSON row leaves out what is empty.
  ordered_json j = *Row(rows, empty_live);
  EXPECT_FALSE(j.contains("parentSessionId"));
  EXPECT_FALSE(j.contains("preview"));
  EXPECT_FALSE(j.contains("pinned"));
  EXPECT_EQ(j["active"], true);
  EXPECT_FALSE(j.contains("channelType")) << "a live session without a stored row has no channel";
  EXPECT_TRUE(j["execution"].is_object());
}

// Covers both writers of list facts, title and metadata, with a success and the distinct failures
// of each.
TEST_F(ActiveSessionsTest, TitlesAndMetadata) {
  Server& srv = server();
  const std::string silent = Stored(project, false);

  // Written, but a message-less session that is not live is not in the list.
  auto titled = srv.SetSessionTitle(silent, "  Quiet one ");
  // The error concerns the row to be returned and does not mean that nothing was saved, so the
  // title is read back from the directory below.
  ASSERT_FALSE(titled);
  EXPECT_EQ(titled.error().message(), "session not found");
  auto stored_title = quarn::session::LatestSessionTitle(dir(), silent);
  ASSERT_TRUE(stored_title);
  // Surrounding blanks are trimmed before storing: "  Quiet one " becomes "Quiet one".
  EXPECT_EQ(stored_title->Title, "Quiet one");
  EXPECT_EQ(stored_title->Source, "manual");

  struct Case {
    std::string name, id, title, want_error;
  };
  // This session has messages, so the blank title is the only reason its case can fail.
  const std::string talked = Stored(project);
  for (const Case& c : std::vector<Case>{
           {"blank title", talked, "   ", "session title is required"},
           {"unknown session", "nobody-here", "x", "\"nobody-here\" not registered"},
       }) {
    auto r = srv.SetSessionTitle(c.id, c.title);
    ASSERT_FALSE(r) << c.name;
    // Matches a part of the message, so text around the expected words does not break the case.
    EXPECT_NE(r.error().message().find(c.want_error), std::string::npos)
        << c.name << ": " << r.error().message();
  }

  // A live session keeps writing after its title changed.
  auto live = srv.getOrCreateSession(talked, project);
  ASSERT_TRUE(live) << live.error().message();
  auto row = srv.SetSessionTitle(talked, "Renamed");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Title, "Renamed");
  EXPECT_TRUE(row->Active);
  {
    // Its next write, under the lease a writer takes.
    auto lease =
        agentruntime::execution::AcquireSessionMutation(Context::Background(), dir(), talked);
    // The lease lasts only to the end of this block, so it is not held during the metadata calls
    // that follow.
    ASSERT_TRUE(lease) << lease.error().message();
    // The append goes through the manager that was opened before the rename, which must still be
    // able to write after the title was added to its session.
    EXPECT_TRUE((*live)->Manager->AppendMessage(provider::NewUserMessage("still here")));
  }

  auto proj = quarn::session::CreateProject(dir(), "Beta");
  ASSERT_TRUE(proj);
  // The project id is padded with blanks on purpose; the returned row must hold the trimmed id.
  auto meta = srv.SetSessionMetadata(talked, {.ProjectID = "  " + proj->ID + " ", .Pinned = true});
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->ProjectID, proj->ID);
  EXPECT_TRUE(meta->Pinned);
  auto missing = srv.SetSessionMetadata("nobody-here", {.Pinned = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found");
  // The session is known here, so the failure can only concern the project, whereas the case above
  // fails on the session.
  auto bad_project = srv.SetSessionMetadata(talked, {.ProjectID = "no-such-project"});
  ASSERT_FALSE(bad_project);
  EXPECT_EQ(bad_project.error().message(), "project not found");
}

// Checks the traces a live session leaves in turn: its runtime, its pool entry, its stored record
// and its list row.
TEST_F(ActiveSessionsTest, DeletingALiveSessionShutsItDownAndForgetsIt) {
  Server& srv = server();
  auto made = srv.getOrCreateSession("", project);
  ASSERT_TRUE(made) << made.error().message();
  // This reference keeps the session object alive after the pool drops it, so its runtime can
  // still be asked whether it was closed.
  APISessionPtr s = *made;
  // With a message the session would still be listed as a stored one if only its live half were
  // removed, so the missing row below covers both halves.
  ASSERT_TRUE(s->Manager->AppendMessage(provider::NewUserMessage("to be deleted")));
  ASSERT_NE(s->Runtime, nullptr);
  const std::string id = s->ID;

  auto deleted = srv.DeleteActiveSession(id);
  ASSERT_TRUE(deleted) << deleted.error().message();
  // The outer result tells whether the operation failed, the inner value whether there was
  // something to delete.
  EXPECT_TRUE(*deleted);
  EXPECT_TRUE(s->Runtime->IsClosed());
  EXPECT_EQ(srv.pool().Get(id), nullptr);
  EXPECT_FALSE(quarn::session::OpenByIDExact(dir(), id));
  EXPECT_EQ(Row(srv.ListActiveSessions(), id), nullptr);
  // The work directory's default session is a new one now.
  auto next = srv.getOrCreateSession("", project);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE((*next)->ID, id);

  // Stored only: deleted; unknown: not deleted, no error.
  const std::string stored = Stored(other);
  // Never opened, so this takes the path without a runtime to shut down.
  auto gone = srv.DeleteActiveSession(stored);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(quarn::session::OpenByIDExact(dir(), stored));
  auto unknown = srv.DeleteActiveSession("nobody-here");
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_FALSE(*unknown);
}

TEST_F(ActiveSessionsTest, TheOverviewOffersEveryFeatureAndFollowsTheConfigurationsDefaults) {
  // One default is switched off and two are switched on, so the checks below would notice a
  // feature that reports a fixed value.
  Server& srv = server([](config::Config& c) {
    c.enableWorkflows = false;
    c.enableBrowser = true;
    c.sandbox.enabled = true;
  });
  ordered_json o = srv.CapabilityOverview();
  EXPECT_EQ(o["modes"], ordered_json({"plan", "agent", "yolo", "os"}));
  // Asserted before the loop, which would pass without checking anything on an empty object.
  // Adding or removing a feature means changing this count.
  ASSERT_EQ(o["features"].size(), 7u);
  for (const auto& [name, f] : o["features"].items()) {
    EXPECT_EQ(f["available"], true) << name;
    EXPECT_FALSE(f.contains("locked")) << name;
    EXPECT_FALSE(f.contains("reason")) << name;
  }
  EXPECT_EQ(o["features"]["workflows"]["default"], false);
  EXPECT_EQ(o["features"]["browser"]["default"], true);
  EXPECT_EQ(o["features"]["sandbox"]["default"], true);
  const ordered_json& d = o["defaults"];
  // The defaults describe no particular session, so id and work directory are left out, while
  // displayMode is written even though it is empty.
  EXPECT_FALSE(d.contains("id"));
  EXPECT_FALSE(d.contains("workDir"));
  EXPECT_EQ(d["active"], false);
  EXPECT_EQ(d["persisted"], false);
  EXPECT_EQ(d["runtimeOnly"], true);
  EXPECT_EQ(d["displayMode"], "");
  EXPECT_EQ(d["persistenceNote"], std::string(kPersistenceNote));
  EXPECT_EQ(o["attachmentDownload"], true) << "the OpenAI-compatible adapter downloads files";
  EXPECT_FALSE(o.contains("responses")) << "chat completions offer no Responses report";

  // Switched to the Responses API: the report of the current model.
  auto settings = std::make_shared<quarn::config::Settings>(*srv.Settings());
  // The change is made on a copy and takes effect through ApplySettings; the settings object in
  // use is not edited.
  settings->providers["loop"].api = "openai-responses";
  ASSERT_TRUE(srv.ApplySettings(settings));
  // The same server is asked again, so the overview must follow the applied settings without a
  // restart.
  o = srv.CapabilityOverview();
  ASSERT_TRUE(o.contains("responses")) << o.dump();
  EXPECT_EQ(o["responses"]["modelId"], "m1");
  EXPECT_EQ(o["responses"]["supportsResponses"], true);
}

}  // namespace
}  // namespace quarn::serve::openaiapi
