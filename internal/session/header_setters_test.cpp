/*
 * Drives the session header setters against a real database in a temporary directory. Each test
 * creates a manager, calls Init so that a header and its row exist, changes one header field, and
 * then compares up to three views of it: the manager's getters, the header in memory, and the
 * stored row or a reopened manager. The work directory and the expert binding must agree in all of
 * them, while the channel binding must show in memory alone. The refusal tests check that a failed
 * call leaves the earlier values in place.
 */
#include <gtest/gtest.h>

#include "internal/dao/sessions_db.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/test_helpers.hpp"

namespace quarn::session {
namespace {

using testenv::SessionDir;

// Only the id is bound as a parameter. Table and column names can't be bound in SQL, so they are
// joined into the text and must be literals from the tests. "<no row>" keeps a missing row apart
// from a row whose column is empty.
std::string Column(const SessionDir& dir, const std::string& table, const std::string& column,
                   const std::string& id) {
  auto text = DB(dir).QueryText("SELECT " + column + " FROM " + table + " WHERE id = ?", {id});
  return text ? *text : "<no row>";
}

TEST(HeaderSetters, WorkDirIsTrimmedCleanedAndStored) {
  SessionDir dir;
  auto m = Manager::New("/old", dir.path());
  ASSERT_TRUE(m->Init());
  const std::string id = m->GetHeader()->ID;

  // The text is trimmed first, then the path is cleaned: the double slash collapses, "." goes,
  // "tmp/.." cancels out and the trailing slash is dropped, leaving /srv/app/src.
  ASSERT_TRUE(m->SetWorkDir("  /srv//app/./tmp/../src/ \n"));
  EXPECT_EQ(m->GetCwd(), "/srv/app/src");
  EXPECT_EQ(m->GetHeader()->Cwd, "/srv/app/src");
  EXPECT_EQ(Column(dir, "sessions", "cwd", id), "/srv/app/src");

  // The header's own directory writes nothing, but still sets the manager's.
  ASSERT_TRUE(DB(dir).Exec("UPDATE sessions SET cwd = '/changed/elsewhere' WHERE id = ?", {id}));
  ASSERT_TRUE(m->SetWorkDir("/srv/app/src"));
  // The row was altered behind the manager's back, so its surviving value proves that no UPDATE
  // ran.
  EXPECT_EQ(Column(dir, "sessions", "cwd", id), "/changed/elsewhere");
  EXPECT_EQ(m->GetCwd(), "/srv/app/src");

  // Empty and blank input get the same message as relative paths, because neither is an absolute
  // path after trimming.
  for (std::string bad : {"", "   ", "relative/dir", "./x"}) {
    Status set = m->SetWorkDir(bad);
    ASSERT_FALSE(set) << bad;
    EXPECT_EQ(set.error().message(), "session work directory must be an absolute path");
  }
  EXPECT_EQ(m->GetCwd(), "/srv/app/src");
}

TEST(HeaderSetters, ExpertBindingIsStoredAsGivenAndEmptyClearsIt) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->Init());
  const std::string id = m->GetHeader()->ID;
  // The surrounding spaces matter here: unlike the work directory, this value must come back
  // untrimmed.
  ASSERT_TRUE(m->SetExpertBinding(" team/reviewer "));
  EXPECT_EQ(m->GetExpertID(), " team/reviewer ");
  EXPECT_EQ(Column(dir, "sessions", "expert_id", id), " team/reviewer ");
  auto reopened = Open(m->GetFile());
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->GetExpertID(), " team/reviewer ");

  ASSERT_TRUE(m->SetExpertBinding(""));
  EXPECT_EQ(m->GetExpertID(), "");
  EXPECT_EQ(Column(dir, "sessions", "expert_id", id), "");
}

TEST(HeaderSetters, ASubAgentsLogWritesItsOwnTable) {
  SessionDir dir;
  auto m = Manager::NewSubAgent("/w", dir.path());
  ASSERT_TRUE(m->Init());
  const std::string id = m->GetHeader()->ID;
  ASSERT_TRUE(m->SetExpertBinding("helper"));
  ASSERT_TRUE(m->SetWorkDir("/sub/dir"));
  EXPECT_EQ(Column(dir, "sub_session", "expert_id", id), "helper");
  EXPECT_EQ(Column(dir, "sub_session", "cwd", id), "/sub/dir");
  // The id exists in sub_session only, so a setter that wrote to the wrong table could not go
  // unnoticed.
  EXPECT_EQ(Column(dir, "sessions", "cwd", id), "<no row>");
}

TEST(HeaderSetters, AFailedWriteChangesNothingInMemory) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->Init());
  ASSERT_TRUE(m->SetExpertBinding("before"));
  // The trigger has to come after Init and the first binding, since it makes each later UPDATE of
  // sessions abort.
  ASSERT_TRUE(DB(dir).ExecScript(
      "CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END;"));
  Status expert = m->SetExpertBinding("after");
  ASSERT_FALSE(expert);
  EXPECT_NE(expert.error().message().find("refused"), std::string::npos)
      << expert.error().message();
  EXPECT_EQ(m->GetExpertID(), "before");
  Status cwd = m->SetWorkDir("/new");
  ASSERT_FALSE(cwd);
  EXPECT_EQ(m->GetCwd(), "/w");
  EXPECT_EQ(m->GetHeader()->Cwd, "/w");
}

TEST(HeaderSetters, ChannelBindingChangesOnlyTheHeaderInMemory) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->Init());
  ASSERT_TRUE(m->SetSessionBinding("wechat", "room-1"));
  EXPECT_EQ(m->GetHeader()->ChannelType, "wechat");
  EXPECT_EQ(m->GetHeader()->ChannelID, "room-1");
  auto reopened = Open(m->GetFile());
  ASSERT_TRUE(reopened);
  // Reopening reads the stored row, which still has the default channel, so the binding never
  // reached the database.
  EXPECT_EQ((*reopened)->GetHeader()->ChannelType, "local");
  EXPECT_EQ((*reopened)->GetHeader()->ChannelID, "");

  struct Case {
    std::string type, id, want;
  };
  // An empty type is refused with the same message as "local", so both count as local sessions.
  const Case cases[] = {
      {"local", "x", "local session cannot have channel ID"},
      {"", "x", "local session cannot have channel ID"},
      {"slack", "x", "unsupported channel type \"slack\""},
      {"feishu", "", "channel ID is required for feishu session"},
  };
  for (const Case& c : cases) {
    Status set = m->SetSessionBinding(c.type, c.id);
    ASSERT_FALSE(set) << c.type;
    EXPECT_EQ(set.error().message(), c.want);
  }
  EXPECT_EQ(m->GetHeader()->ChannelID, "room-1");
}

TEST(HeaderSetters, WithoutAHeaderEverySetterFails) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  // The braced list runs all three setters before the loop body checks the first status.
  for (Status set :
       {m->SetExpertBinding("x"), m->SetWorkDir("/x"), m->SetSessionBinding("local", "")}) {
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "session is not initialized");
  }
  EXPECT_EQ(m->GetExpertID(), "");
  EXPECT_EQ(m->GetCwd(), "/w");
}

}  // namespace
}  // namespace quarn::session
