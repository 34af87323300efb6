/*
 * Runs the session listings against real databases in temporary directories and checks which
 * sessions come back, in what order and with which details. Most sessions are written through
 * Manager, then SQL helpers rewrite entry times or add rows the manager would refuse, so that the
 * order never depends on the clock during the run. The IDs overloads reduce a listing to its
 * session ids, which makes order and filtering one comparison. Further tests cover the absent
 * database, sessions without entries, the cutting of previews, and timestamps written with
 * different UTC offsets.
 */
#include "internal/session/listings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/dao/sessions_db.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/test_helpers.hpp"
#include "internal/util/id.hpp"

namespace quarn::session {
namespace {

using testenv::SessionDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets the time of every entry of a session (and so its last activity).
void SetEntryTimes(const std::string& dir, const std::string& id, const std::string& timestamp) {
  auto db = dao::OpenRootDB(dir);
  // The text is stored exactly as given, offset included; the ordering tests depend on that, since
  // they compare instants whose texts sort the other way.
  ASSERT_TRUE(db->Exec("UPDATE entries SET timestamp = ? WHERE session_id = ?", {timestamp, id}));
}

// A row written past the manager, for records its appends refuse (an empty title).
void AddRawEntry(const std::string& dir, const std::string& session_id, const Entry& entry) {
  const EntryBase& base = BaseOf(entry);
  auto db = dao::OpenRootDB(dir);
  // No seq is given and the parent is NULL; the row counts as a later entry only because it is
  // inserted after the others, so call this after the manager's appends.
  ASSERT_TRUE(db->Exec(
      "INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) VALUES (?, ?, ?, "
      "NULL, ?, ?)",
      {session_id, base.ID, base.Type, FormatRFC3339Nano(base.Timestamp),
       *marshalSessionEntry(entry)}));
}

// A plain listing carries no id field, so the id is recovered from the handle path; a path that
// did not lead back to its session would fail these comparisons too.
std::vector<std::string> IDs(const std::vector<SessionInfo>& list) {
  std::vector<std::string> out;
  for (const SessionInfo& s : list) out.push_back(sessionFileID(s.Path));
  return out;
}

// A separate overload is needed because a vector of SessionDetail does not convert to a vector of
// SessionInfo, although the element types are related.
std::vector<std::string> IDs(const std::vector<SessionDetail>& list) {
  std::vector<std::string> out;
  for (const SessionDetail& s : list) out.push_back(s.ID);
  return out;
}

TEST(SessionListings, NoDatabaseListsNothingAndCreatesNothing) {
  testsupport::TempDir dir;
  // The path is a child of the temporary directory that does not exist yet, so the last check can
  // tell whether a reader created even the folder.
  const std::string path = (dir.path() / "sessions").string();
  EXPECT_THAT(*ListForDir("", path), IsEmpty());
  EXPECT_THAT(*ListAll(path, {WithSearch("x")}), IsEmpty());
  EXPECT_THAT(*ListForDirDetailed("/w", path), IsEmpty());
  EXPECT_THAT(*ListAllDetailed(path), IsEmpty());
  EXPECT_EQ(*CountWithMessages(path), 0);
  EXPECT_EQ(*CountAll(path), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Three sessions, oldest activity first: a (messages, /w), b (a model change only, /w) and
// c (a message, /other).
struct Catalogue {
  // EXPECT is used here because the ASSERT macros return from the function, which a constructor
  // does not allow. A failed setup therefore goes on and shows up again in the test's own checks.
  Catalogue() {
    auto ma = Manager::New("/w", dir.path());
    EXPECT_TRUE(ma->AppendMessage(User("alpha")));
    a = ma->GetHeader()->ID;
    auto mb = Manager::New("/w", dir.path());
    // With no message in it, b separates the listings that take every session from those that ask
    // for messages.
    EXPECT_TRUE(mb->AppendModelChange("vendor-zeta", "m1"));
    b = mb->GetHeader()->ID;
    auto mc = Manager::New("/other", dir.path());
    // The quotes are stored escaped inside the entry's JSON, which the two quote cases of the
    // search table rely on.
    EXPECT_TRUE(mc->AppendMessage(User("say \"hi\"")));
    c = mc->GetHeader()->ID;
    // Times an hour apart replace the real ones, which could lie too close together to order;
    // newest first is then c, b, a.
    SetEntryTimes(dir.path(), a, "2025-01-01T01:00:00Z");
    SetEntryTimes(dir.path(), b, "2025-01-01T02:00:00Z");
    SetEntryTimes(dir.path(), c, "2025-01-01T03:00:00Z");
  }
  SessionDir dir;
  std::string a, b, c;
};

TEST(SessionListings, ListingsFilterSearchAndPage) {
  Catalogue cat;
  const std::string dir = cat.dir.path();
  // The bindings refer to the strings inside cat, so cat has to outlive them; the case table below
  // copies them.
  const auto& [a, b, c] = std::tie(cat.a, cat.b, cat.c);
  EXPECT_THAT(IDs(*ListForDir("", dir)), ElementsAre(c, b, a));
  EXPECT_THAT(IDs(*ListForDir("/w", dir)), ElementsAre(b, a));
  EXPECT_THAT(IDs(*ListForDir("/w/", dir)), IsEmpty()) << "the work directory matches exactly";

  struct Case {
    const char* name;
    std::vector<ListOption> options;
    std::vector<std::string> want;
  };
  // Each row gives the ids in order, so a filter that keeps the right sessions but disturbs the
  // order fails as well. Paging works on the sorted rows: limit 1 with offset 1 skips c and yields
  // b. In "a_pha" the underscore stands for the "l" of alpha. The search sees stored text, so say
  // "hi" is found only when the pattern has the backslashes too.
  const Case cases[] = {
      {"no options", {}, {c, b, a}},
      {"search", {WithSearch("alpha")}, {a}},
      {"search ignores ASCII case", {WithSearch(" ALPHA ")}, {a}},
      {"blank search is none", {WithSearch("  ")}, {c, b, a}},
      {"percent matches everything", {WithSearch("%")}, {c, b, a}},
      {"underscore matches one character", {WithSearch("a_pha")}, {a}},
      {"search reads every entry type", {WithSearch("vendor-zeta")}, {b}},
      {"search matches the work directory", {WithSearch("/oth")}, {c}},
      {"quotes match only escaped", {WithSearch("say \"hi\"")}, {}},
      {"escaped quotes match", {WithSearch("say \\\"hi\\\"")}, {c}},
      {"messages only", {WithMessagesOnly()}, {c, a}},
      {"limit", {WithLimit(2)}, {c, b}},
      {"limit 0 is none", {WithLimit(0)}, {c, b, a}},
      {"negative limit is none", {WithLimit(-3)}, {c, b, a}},
      {"the later option wins", {WithLimit(1), WithLimit(0)}, {c, b, a}},
      {"limit and offset", {WithLimit(1), WithOffset(1)}, {b}},
      {"offset alone", {WithOffset(1)}, {b, a}},
      {"offset past the end", {WithLimit(5), WithOffset(7)}, {}},
  };
  for (const Case& tc : cases) {
    auto listed = ListAll(dir, tc.options);
    ASSERT_TRUE(listed) << tc.name << ": " << listed.error().message();
    EXPECT_EQ(IDs(*listed), tc.want) << tc.name;
  }

  EXPECT_EQ(*CountAll(dir), 3);
  EXPECT_EQ(*CountWithMessages(dir), 2);
  // Were paging applied, limit 1 and offset 1 over the two matching sessions c and a would leave
  // 1.
  EXPECT_EQ(*CountWithMessages(dir, {WithLimit(1), WithOffset(1)}), 2) << "paging is ignored";
  EXPECT_EQ(*CountWithMessages(dir, {WithSearch("alpha")}), 1);
  // Both conditions must hold for one session: the text occurs only in b, which has no message, so
  // the count is 0 although ListAll finds b.
  EXPECT_EQ(*CountWithMessages(dir, {WithSearch("vendor-zeta")}), 0);

  // The list is kept in a variable because `first` refers into it.
  const std::vector<SessionInfo> all = *ListForDir("", dir);
  const SessionInfo& first = all.front();
  EXPECT_EQ(first.Cwd, "/other");
  EXPECT_EQ(first.ChannelType, "local");
  EXPECT_EQ(first.ModTime, parseSessionTimestamp("2025-01-01T03:00:00Z"));
  EXPECT_FALSE(first.CreatedAt.IsZero());
  EXPECT_EQ(first.Path, virtualSessionFile(dir, c, first.CreatedAt));
  EXPECT_EQ(first.Name, "") << "plain listings carry no title";
}

TEST(SessionListings, SessionWithoutEntriesIsActiveSinceItsStart) {
  SessionDir dir;
  auto db = dao::OpenRootDB(dir.path());
  // The rows are inserted directly so that s2 can have a start time that does not parse; neither
  // session has entries, so activity can only come from the start. The zero time of s2 puts it
  // behind s1.
  ASSERT_TRUE(db->Exec(
      "INSERT INTO sessions (id, cwd, timestamp, version, channel_type) VALUES ('s1', '/w', "
      "'2025-03-14T09:30:05Z', 3, 'local'), ('s2', '/w', 'not a time', 3, 'local')"));
  const auto listed = *ListForDirDetailed("/w", dir.path());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID, "s1");
  EXPECT_EQ(listed[0].ModTime, listed[0].CreatedAt);
  EXPECT_EQ(listed[0].MessageCount, 0);
  EXPECT_EQ(listed[0].Preview, "");
  // An unreadable start time is the zero time, and the handle falls back to the bare id.
  EXPECT_TRUE(listed[1].CreatedAt.IsZero());
  EXPECT_EQ(listed[1].ID, "s2");
}

TEST(SessionListings, PreviewsAreCutOnCharacterBoundaries) {
  // Twenty-five of these make 75 bytes, and byte 60 is exactly the end of the twentieth, so that
  // case loses whole characters only. With 59 letters in front, the character covers bytes 59 to
  // 61 and is dropped entirely; with 57 it ends at byte 60 and is kept.
  const std::string han = "\xe4\xb8\xad";  // one 3-byte character
  std::string twenty_five_han;
  for (int i = 0; i < 25; ++i) twenty_five_han += han;
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"short", "short"},
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), std::string(60, 'a') + "..."},
      {twenty_five_han, twenty_five_han.substr(0, 60) + "..."},
      // Byte 60 falls inside the character that starts at byte 59; one ending at byte 60 stays.
      {std::string(59, 'a') + han + "b", std::string(59, 'a') + "..."},
      {std::string(57, 'a') + han + "b", std::string(57, 'a') + han + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(previewText(c.text), c.want) << c.text;
}

TEST(SessionListings, DetailsCountPreviewAndTitle) {
  SessionDir dir;
  const std::string path = dir.path();

  auto user_first = Manager::New("/w", path);
  // At 61 bytes the first text is one over the limit, the shortest that gets cut.
  ASSERT_TRUE(user_first->AppendMessages({User(std::string(61, 'q')), User("second")}));
  ASSERT_TRUE(user_first->AppendSessionTitle("First title", "auto"));
  // Two things are checked with this title: the later one wins, and its surrounding spaces are
  // gone from the listing.
  ASSERT_TRUE(user_first->AppendSessionTitle("  Second title ", "manual"));
  const std::string u = user_first->GetHeader()->ID;

  // The first message is the assistant's: no preview, though a user message follows.
  auto assistant_first = Manager::New("/w", path);
  ASSERT_TRUE(assistant_first->AppendMessage(
      provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = "hello"}})));
  ASSERT_TRUE(assistant_first->AppendMessage(User("later")));
  ASSERT_TRUE(assistant_first->AppendSessionTitle("Kept", "manual"));
  const std::string a = assistant_first->GetHeader()->ID;
  // A later title with an empty name clears the title.
  SessionInfoEntry cleared;
  // The type is set by hand because AddRawEntry copies it into the row's type column; the name is
  // left empty, which is what clears the title.
  cleared.Type = "session_info";
  cleared.ID = GenerateID();
  cleared.Timestamp = Time::Now();
  cleared.Source = "manual";
  AddRawEntry(path, a, cleared);

  // The text of a message without plain content comes from its first non-empty text block.
  auto blocks = Manager::New("/w", path);
  // The plain text is empty, so the preview has to pass over the image and the empty text block to
  // reach the third block.
  provider::Message from_blocks = User("");
  from_blocks.Contents = {provider::ContentBlock{.Type = "image"},
                          provider::ContentBlock{.Type = "text", .Text = ""},
                          provider::ContentBlock{.Type = "text", .Text = "from a block"}};
  ASSERT_TRUE(blocks->AppendMessage(from_blocks));
  const std::string k = blocks->GetHeader()->ID;

  // Last activity in different offsets: 10:00+08:00 is 02:00Z, older than 05:00Z, though its
  // text sorts higher. Plain and detailed listings alike follow the time.
  SetEntryTimes(path, u, "2025-01-01T10:00:00+08:00");
  SetEntryTimes(path, a, "2025-01-01T05:00:00Z");
  SetEntryTimes(path, k, "2025-01-01T01:00:00Z");
  EXPECT_THAT(IDs(*ListForDir("/w", path)), ElementsAre(a, u, k));
  const auto details = *ListForDirDetailed("/w", path);
  ASSERT_THAT(IDs(details), ElementsAre(a, u, k));
  // The limit applies after sorting: a, with the latest activity, is the one row left.
  EXPECT_THAT(IDs(*ListAllDetailed(path, {WithLimit(1)})), ElementsAre(a));

  EXPECT_EQ(details[1].MessageCount, 2);
  EXPECT_EQ(details[1].Preview, std::string(60, 'q') + "...");
  EXPECT_EQ(details[1].Name, "Second title");
  // The assistant's and the user's message count; the two title entries do not.
  EXPECT_EQ(details[0].MessageCount, 2);
  EXPECT_EQ(details[0].Preview, "");
  EXPECT_EQ(details[0].Name, "");
  EXPECT_EQ(details[2].Preview, "from a block");
  EXPECT_EQ(details[2].MessageCount, 1);
}

TEST(SessionListings, LastActivityIsTheLatestInstantWhateverItsOffset) {
  SessionDir dir;
  const std::string path = dir.path();
  // Each call makes a session with two entries, so that one of them can later be given a different
  // time from the other.
  auto session = [&] {
    auto m = Manager::New("/w", path);
    EXPECT_TRUE(m->AppendMessages({User("one"), User("two")}));
    return m->GetHeader()->ID;
  };
  // The sessions are created in the order the listing should show them, newest activity first;
  // sorting by creation time would give the reverse and fail.
  const std::string dst = session(), utc = session(), east = session();

  // Across a fall-back hour: 01:30-04:00 (05:30Z) is written first, 01:10-05:00 (06:10Z)
  // last. As text the earlier one is the greater.
  SetEntryTimes(path, dst, "2025-11-02T01:30:00-04:00");
  {
    // Only the row with the highest seq is changed; the first keeps 01:30-04:00.
    auto db = dao::OpenRootDB(path);
    ASSERT_TRUE(db->Exec(
        "UPDATE entries SET timestamp = ? WHERE seq = (SELECT MAX(seq) FROM entries WHERE "
        "session_id = ?)",
        {std::string("2025-11-02T01:10:00-05:00"), dst}));
  }
  // This lies between the two instants of dst, 05:30Z and 06:10Z. Choosing dst's newest entry by
  // text would give 05:30Z and wrongly place dst behind utc.
  SetEntryTimes(path, utc, "2025-11-02T06:00:00Z");
  // Another process's zone: 13:00+08:00 is 05:00Z, the oldest, though its text sorts first.
  SetEntryTimes(path, east, "2025-11-02T13:00:00+08:00");

  const auto plain = *ListForDir("/w", path);
  EXPECT_THAT(IDs(plain), ElementsAre(dst, utc, east));
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].ModTime, parseSessionTimestamp("2025-11-02T06:10:00Z"));
  // Limit and offset split the same order, so the first two and the remaining one must fit
  // together without overlap.
  EXPECT_THAT(IDs(*ListAll(path, {WithLimit(2)})), ElementsAre(dst, utc));
  EXPECT_THAT(IDs(*ListAll(path, {WithOffset(2)})), ElementsAre(east));
  EXPECT_THAT(IDs(*ListAllDetailed(path)), ElementsAre(dst, utc, east));
}

}  // namespace
}  // namespace quarn::session
