/*
 * Tests the project and session-metadata functions against database files in folders that each
 * test makes for itself. The tests act through the public functions and use the Exec helper for
 * states those cannot produce, such as fixed update times, bare session rows and damaged entry
 * data. The last two tests need no database: they check the JSON forms and the parsing of stored
 * times.
 */
#include "internal/session/projects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/dao/sessions_db.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/test_helpers.hpp"
#include "internal/session/worktree_records.hpp"

namespace quarn::session {
namespace {

using testenv::SessionDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A failed ASSERT leaves only this helper, not the calling test, which runs on with the failure
// recorded. ASSERT macros also require the void return type.
void Exec(const std::string& dir, std::string_view sql, std::initializer_list<db::Value> params) {
  auto db = dao::OpenRootDB(dir);
  ASSERT_TRUE(db) << db.error().message();
  auto done = db->Exec(sql, params);
  ASSERT_TRUE(done) << sql << ": " << done.error().message();
}

// Adds just the row that the upsert's EXISTS check looks for, with no entries and no Manager.
void AddSession(const std::string& dir, const std::string& id) {
  Exec(dir, "INSERT INTO sessions (id, cwd, timestamp, version) VALUES (?, '/w', ?, 3)",
       {id, "2025-01-01T00:00:00Z"});
}

template <class R>
std::string ErrText(const R& result) {
  // Success gives an empty string, so a call that wrongly succeeds shows up as a mismatch with the
  // expected message. Being a template, it takes both Result and Status.
  return result ? std::string() : result.error().message();
}

// Keeps the order of the list, which the ElementsAre checks depend on.
std::vector<std::string> Names(const std::vector<Project>& projects) {
  std::vector<std::string> out;
  for (const Project& p : projects) out.push_back(p.Name);
  return out;
}

TEST(Projects, CreateTrimsAndRenameMovesToTheTop) {
  SessionDir dir;
  auto first = CreateProject(dir.path(), "  Work \t");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Name, "Work");
  // Holds exactly because CreateProject reads the clock once for both.
  EXPECT_EQ(first->CreatedAt, first->UpdatedAt);
  EXPECT_EQ(first->ID.size(), 16u);
  auto second = CreateProject(dir.path(), "Work");  // names need not be unique
  ASSERT_TRUE(second);
  EXPECT_NE(first->ID, second->ID);
  // Make the first one older so that the order is not left to the clock.
  Exec(dir.path(), "UPDATE projects SET updated_at = '2020-01-01T00:00:00Z' WHERE id = ?",
       {first->ID});

  // The rename replaces the 2020 stamp with the current time, which lifts this project above the
  // second one. The blanks around the ID show that it is trimmed before the lookup.
  auto renamed = RenameProject(dir.path(), " " + first->ID + " ", " Home ");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->ID, first->ID);
  EXPECT_EQ(renamed->Name, "Home");
  EXPECT_TRUE(renamed->CreatedAt.IsZero());
  EXPECT_FALSE(renamed->UpdatedAt.IsZero());

  auto listed = ListProjects(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_THAT(Names(*listed), ElementsAre("Home", "Work"));
  // RenameProject returns a zero creation time, so the stored one is checked through the list.
  // Equality also shows that the time survives being written as text and parsed again.
  EXPECT_EQ(listed->front().CreatedAt, first->CreatedAt);

  // The same update time: by name without regard to case.
  Exec(dir.path(), "UPDATE projects SET updated_at = '2030-01-01T00:00:00Z'", {});
  // A plain byte comparison would put "Beta" first, since 'B' is 66 and 'a' is 97. Only the
  // case-blind order gives "alpha", "Beta".
  Exec(dir.path(), "UPDATE projects SET name = 'alpha' WHERE id = ?", {second->ID});
  Exec(dir.path(), "UPDATE projects SET name = 'Beta' WHERE id = ?", {first->ID});
  listed = ListProjects(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_THAT(Names(*listed), ElementsAre("alpha", "Beta"));
}

TEST(Projects, InputErrors) {
  SessionDir dir;
  struct Case {
    std::string name;
    std::string got;  // the error text, empty on success
    std::string want;
  };
  // The calls run while the array is being built; the loop below only compares texts. Of these
  // cases only "unknown project" gets as far as a database lookup, the others being refused on
  // their input.
  const Case cases[] = {
      {"blank name", ErrText(CreateProject(dir.path(), "  ")), "project name is required"},
      {"blank id", ErrText(RenameProject(dir.path(), " ", "x")),
       "project ID and name are required"},
      {"blank new name", ErrText(RenameProject(dir.path(), "p", "")),
       "project ID and name are required"},
      {"unknown project", ErrText(RenameProject(dir.path(), "nope", "x")), "project not found"},
      {"blank delete", ErrText(DeleteProject(dir.path(), " \n")), "project ID is required"},
      {"blank session", ErrText(SetSessionMetadata(dir.path(), "  ", {})),
       "session ID is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Projects, ReadersOfAMissingDatabaseCreateNothingWhileWritersDo) {
  testsupport::TempDir root;
  // The subfolder is never created here, so the readers meet a missing folder as well as a missing
  // database.
  const std::string dir = (root.path() / "sessions").string();
  auto projects = ListProjects(dir);
  ASSERT_TRUE(projects);
  EXPECT_THAT(*projects, IsEmpty());
  auto meta = GetSessionMetadata(dir, "s1");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->ProjectID.empty());
  EXPECT_TRUE(meta->UpdatedAt.IsZero());
  auto many = ListSessionMetadata(dir, {"s1"});
  ASSERT_TRUE(many);
  EXPECT_THAT(*many, IsEmpty());
  auto counts = ProjectSessionCounts(dir);
  ASSERT_TRUE(counts);
  EXPECT_THAT(*counts, IsEmpty());
  auto title = LatestSessionTitle(dir, "s1");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->Title, "");
  // Checked after all five readers, so a file created by any one of them would be caught.
  EXPECT_FALSE(std::filesystem::exists(dao::rootDBPath(dir)));

  // RenameProject opens the database before it can learn that the project is unknown, so a rename
  // that fails still creates the file.
  auto renamed = RenameProject(dir, "p", "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "project not found");
  EXPECT_TRUE(std::filesystem::exists(dao::rootDBPath(dir)));
  (void)db::Close(dao::rootDBPath(dir));
}

TEST(Projects, MetadataIsWrittenOnlyForExistingReferences) {
  SessionDir dir;
  AddSession(dir.path(), "s1");
  auto project = CreateProject(dir.path(), "P");
  ASSERT_TRUE(project);
  struct Case {
    std::string session;
    std::string project;
    std::string want;  // empty: success
  };
  // The order matters: the refused cases come first and must write nothing, and the final one
  // stores the row that the checks after the loop read. With "ghost" and "missing" both references
  // are absent, which settles which error wins.
  const Case cases[] = {
      {"ghost", "missing", "project not found"},  // the project is checked first
      {"ghost", project->ID, "session not found"}, {"ghost", "", "session not found"},
      {"s1", "missing", "project not found"},      {"s1", project->ID, ""},
  };
  for (const Case& c : cases) {
    Status set =
        SetSessionMetadata(dir.path(), c.session, {.ProjectID = c.project, .Pinned = true});
    if (c.want.empty()) {
      EXPECT_TRUE(set) << c.session << "/" << c.project << ": " << set.error().message();
    } else {
      ASSERT_FALSE(set) << c.session << "/" << c.project;
      EXPECT_EQ(set.error().message(), c.want) << c.session << "/" << c.project;
    }
  }
  auto meta = GetSessionMetadata(dir.path(), "s1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ProjectID, project->ID);
  EXPECT_TRUE(meta->Pinned);
  EXPECT_FALSE(meta->UpdatedAt.IsZero());

  // A project id of blanks clears the project and stores the flag that was passed.
  ASSERT_TRUE(SetSessionMetadata(dir.path(), "s1", {.ProjectID = "   ", .Pinned = false}));
  meta = GetSessionMetadata(dir.path(), "s1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ProjectID, "");
  EXPECT_FALSE(meta->Pinned);
  auto db = dao::OpenRootDB(dir.path());
  // GetSessionMetadata shows NULL and an empty string alike, so the column is read directly and
  // COALESCE tells them apart. The query needs no WHERE because "s1" has the only metadata row.
  EXPECT_EQ(*db->QueryText("SELECT COALESCE(project_id, 'NULL') FROM session_metadata"), "NULL");
}

TEST(Projects, DeletingAProjectClearsItFromItsSessionsOnly) {
  SessionDir dir;
  for (const char* id : {"s1", "s2", "s3"}) AddSession(dir.path(), id);
  auto keep = CreateProject(dir.path(), "Keep");
  auto gone = CreateProject(dir.path(), "Gone");
  ASSERT_TRUE(keep && gone);
  // This one is pinned so that the checks after the deletion can show that the flag outlives the
  // project.
  ASSERT_TRUE(SetSessionMetadata(dir.path(), "s1", {.ProjectID = gone->ID, .Pinned = true}));
  ASSERT_TRUE(SetSessionMetadata(dir.path(), "s2", {.ProjectID = gone->ID}));
  ASSERT_TRUE(SetSessionMetadata(dir.path(), "s3", {.ProjectID = keep->ID}));
  auto counts = ProjectSessionCounts(dir.path());
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{gone->ID, 2}, {keep->ID, 1}}));
  // Taken before the deletion to prove later that clearing the project leaves the row's update
  // time alone.
  auto before = GetSessionMetadata(dir.path(), "s1");

  ASSERT_TRUE(DeleteProject(dir.path(), gone->ID));
  ASSERT_TRUE(DeleteProject(dir.path(), gone->ID));  // already gone: still fine

  // "unknown" has no metadata row, so three ids give two results.
  auto after = ListSessionMetadata(dir.path(), {"s1", "s3", "unknown"});
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ(after->at("s1").ProjectID, "");
  EXPECT_TRUE(after->at("s1").Pinned);
  EXPECT_EQ(after->at("s1").UpdatedAt, before->UpdatedAt);
  EXPECT_EQ(after->at("s3").ProjectID, keep->ID);
  counts = ProjectSessionCounts(dir.path());
  ASSERT_TRUE(counts);
  // The deleted project has no entry at all, not an entry with a count of zero.
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{keep->ID, 1}}));
  auto listed = ListProjects(dir.path());
  EXPECT_THAT(Names(*listed), ElementsAre("Keep"));
}

TEST(Projects, LatestTitleIsTheNewestSessionInfoEntry) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->Init());
  const std::string id = m->GetHeader()->ID;
  // The session exists but has no title entry yet, which must read as an empty title and not as an
  // error.
  auto none = LatestSessionTitle(dir.path(), id);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Title, "");
  EXPECT_EQ(none->Source, "");
  // Both entries stay stored; the second wins because it has the higher seq.
  ASSERT_TRUE(m->AppendSessionTitle("First", "auto"));
  ASSERT_TRUE(m->AppendSessionTitle("Second", "manual"));
  auto title = LatestSessionTitle(dir.path(), id);
  ASSERT_TRUE(title) << title.error().message();
  EXPECT_EQ(title->Title, "Second");
  EXPECT_EQ(title->Source, "manual");

  // The entries still exist but cannot be decoded, so the call must fail instead of falling back
  // to the empty title used when there is no entry.
  Exec(dir.path(), "UPDATE entries SET data = 'not json' WHERE type = 'session_info'", {});
  EXPECT_FALSE(LatestSessionTitle(dir.path(), id));
}

TEST(Projects, JSONForms) {
  const Time t = *ParseRFC3339("2025-03-01T10:00:00.5Z");
  EXPECT_EQ(
      WriteJSON(ordered_json(Project{.ID = "p", .Name = "N", .CreatedAt = t, .UpdatedAt = t})),
      R"({"id":"p","name":"N","createdAt":"2025-03-01T10:00:00.5Z","updatedAt":"2025-03-01T10:00:00.5Z"})");
  // An empty project drops its key, whereas a zero time is still written, as the first instant of
  // year 1.
  EXPECT_EQ(WriteJSON(ordered_json(SessionMetadata{})),
            R"({"pinned":false,"updatedAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(
      WriteJSON(ordered_json(SessionMetadata{.ProjectID = "p", .Pinned = true, .UpdatedAt = t})),
      R"({"projectId":"p","pinned":true,"updatedAt":"2025-03-01T10:00:00.5Z"})");
}

TEST(Projects, StoredTimesInEveryLayout) {
  struct Case {
    std::string text;
    std::string want;  // RFC 3339 in UTC; empty: the zero time
  };
  // The first case moves 10:00 at +02:00 to 08:00 UTC. The layout with a space carries no offset
  // and is read as UTC. Unreadable and empty texts give the zero time.
  const Case cases[] = {
      {"2025-03-01T10:00:00.123+02:00", "2025-03-01T08:00:00.123Z"},
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z"},
      {"2025-03-01 10:00:00", "2025-03-01T10:00:00Z"},
      {"yesterday", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const Time t = parseProjectTime(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(t.IsZero()) << c.text;
    } else {
      // Converted to UTC first, so the comparison does not depend on the offset the parsed time
      // may carry.
      EXPECT_EQ(FormatRFC3339Nano(t.UTC()), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace quarn::session
