/*
 * Runs the binding and channel tool functions against a real store holding three local sessions.
 * Each test first brings the store into a known state, then tries refused calls and compares their
 * exact messages, and finally checks what the rows hold. Several checks read the tables with plain
 * SQL, so they don't rely on the functions under test.
 */
#include "internal/session/bindings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/session/store_fixture.hpp"

namespace quarn::session {
namespace {

using testing::StoreTest;

// Every test starts with the sessions "s1", "s2" and "s3", all unbound.
class BindingsTest : public StoreTest {
 protected:
  void SetUp() override {
    for (const char* id : {"s1", "s2", "s3"}) AddSession(id);
  }
  // Joins type and id with a slash: a bound session reads "wechat/u1", and a local one reads
  // "local/" because its channel id is empty.
  std::string BindingOf(std::string_view id) const {
    return Text("SELECT channel_type || '/' || channel_id FROM sessions WHERE id = ?", {id});
  }
};

TEST_F(BindingsTest, BindFindUnbind) {
  ASSERT_TRUE(BindSession(Dir(), "s1", "wechat", "u1"));
  ASSERT_TRUE(BindSession(Dir(), "s2", "feishu", "u9"));
  Result<std::optional<Binding>> found = FindBinding(Dir(), "wechat", "u1");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, (Binding{"s1", "wechat", "u1"}));
  Result<std::vector<Binding>> all = ListBindings(Dir());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2U);
  // "feishu" sorts before "wechat", so the binding made second is listed first.
  EXPECT_EQ((*all)[0].ChannelType, "feishu");

  struct Refusal {
    std::string session, type, id, error;
  };
  // The rows rely on "s1" holding wechat/u1 from above. The first shows that binding a session
  // again to its own identity is refused too, not treated as a no-op.
  const Refusal refusals[] = {
      {"s1", "wechat", "u1", "session \"s1\" is already bound to wechat/u1"},
      {"s3", "wechat", "u1", "identity is already bound to session \"s1\""},
      {"s3", "local", "", "use UnbindSession to make a session local"},
      {"s3", "local", "x", "local session cannot have channel ID"},
      {"s3", "slack", "x", "unsupported channel type \"slack\""},
      {"s3", "feishu", "", "channel ID is required for feishu session"},
      {"zz", "wechat", "u5", "session \"zz\" not found"},
      {"", "wechat", "u5", "session ID is required"},
  };
  for (const Refusal& r : refusals) {
    Status st = BindSession(Dir(), r.session, r.type, r.id);
    ASSERT_FALSE(st) << r.error;
    EXPECT_EQ(st.error().message(), r.error);
  }
  // None of the refused calls on "s3" left anything behind.
  EXPECT_EQ(BindingOf("s3"), "local/");

  ASSERT_TRUE(UnbindSession(Dir(), "s1"));
  // The second call finds the session already local and still succeeds.
  ASSERT_TRUE(UnbindSession(Dir(), "s1"));
  EXPECT_EQ(UnbindSession(Dir(), "zz").error().message(), "session \"zz\" not found");
  Result<std::optional<Binding>> gone = FindBindingBySessionID(Dir(), "s1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // The local identity is valid input that never has a session, so the result is a success with an
  // empty optional.
  Result<std::optional<Binding>> local = FindBinding(Dir(), "local", "");
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->has_value());
}

TEST_F(BindingsTest, TransferMovesTheIdentity) {
  ASSERT_TRUE(BindSession(Dir(), "s1", "wechat", "u1"));
  ASSERT_TRUE(BindSession(Dir(), "s3", "feishu", "f1"));
  struct Refusal {
    std::string type, source, target, error;
  };
  // Each row breaks one condition. "s3" is bound to a feishu identity, which shows that a binding
  // of another type also blocks a target, and "zz" shows that a missing source is reported as a
  // read error.
  const Refusal refusals[] = {
      {"local", "s1", "s2", "unsupported channel type \"local\""},
      {"wechat", "s1", "s1", "source and target sessions must differ"},
      {"wechat", "s2", "s1", "source session is not bound to wechat/u1"},
      {"wechat", "s1", "s3", "target session is already bound"},
      {"wechat", "zz", "s2", "read source binding: no rows in result set"},
  };
  for (const Refusal& r : refusals) {
    Status st = TransferBinding(Dir(), r.type, "u1", r.source, r.target);
    ASSERT_FALSE(st) << r.error;
    EXPECT_EQ(st.error().message(), r.error);
  }
  ASSERT_TRUE(TransferBinding(Dir(), "wechat", "u1", "s1", "s2"));
  // Both ends are checked, since a transfer that only bound the target would leave the identity on
  // two sessions.
  EXPECT_EQ(BindingOf("s1"), "local/");
  EXPECT_EQ(BindingOf("s2"), "wechat/u1");
}

TEST_F(BindingsTest, RotateBindsAFreshSessionOnce) {
  ASSERT_TRUE(BindSession(Dir(), "s1", "wechat", "u1"));
  // An entry in the old session, used below to show that rotation detaches the session without
  // deleting its content.
  Exec(
      "INSERT INTO entries (session_id, id, type, timestamp, data) VALUES "
      "('s1', 'e-keep', 'message', 'x', '{}')");
  Result<std::unique_ptr<Manager>> rotated =
      RotateBoundSession("/work/p", Dir(), "wechat", "u1", "s1");
  ASSERT_TRUE(rotated) << rotated.error().message();
  Result<std::optional<Binding>> now = FindBinding(Dir(), "wechat", "u1");
  ASSERT_TRUE(now);
  ASSERT_TRUE(now->has_value());
  const std::string fresh = (*now)->SessionID;
  EXPECT_NE(fresh, "s1");
  EXPECT_EQ(BindingOf("s1"), "local/");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM entries WHERE id = 'e-keep'"), 1);
  // The expected text reads as version 3, an empty parent session, the work folder passed in, and
  // a timestamp whose last character is "Z", meaning UTC.
  EXPECT_EQ(Text("SELECT version || '|' || parent_session || '|' || cwd || '|' || "
                 "substr(timestamp, -1) FROM sessions WHERE id = ?",
                 {fresh}),
            "3||/work/p|Z");

  // "s1" lost the identity in the first rotation, so the same call is now out of date.
  Result<std::unique_ptr<Manager>> stale = RotateBoundSession("/w", Dir(), "wechat", "u1", "s1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "session is no longer bound to wechat/u1");
  // Three sessions from SetUp plus one from the first rotation; the refused one added no row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 4);
}

TEST_F(BindingsTest, ChannelToolsReplaceListAndCountGenerations) {
  Result<std::int64_t> generation = GetChannelToolGeneration(Dir(), "s1");
  ASSERT_TRUE(generation);
  EXPECT_EQ(*generation, 0);
  // Covers trimming, dropping of a blank name and order in one call: "web" is stored without its
  // spaces, and "bash" is listed before it.
  ASSERT_TRUE(SetChannelTools(Dir(), "s1", {{" web ", true}, {"  ", true}, {"bash", false}}));
  Result<std::vector<ChannelToolConfig>> tools = ListChannelTools(Dir(), "s1");
  ASSERT_TRUE(tools);
  EXPECT_THAT(*tools, ::testing::ElementsAre(ChannelToolConfig{"bash", false},
                                             ChannelToolConfig{"web", true}));
  EXPECT_EQ(*GetChannelToolGeneration(Dir(), "s1"), 1);

  // The repeated name fails the write. The two earlier tools and generation 1 must survive, which
  // shows that the deletion, the inserts and the counter stand or fall together.
  Status twice = SetChannelTools(Dir(), "s1", {{"a", true}, {"a", false}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(ListChannelTools(Dir(), "s1")->size(), 2U);
  EXPECT_EQ(*GetChannelToolGeneration(Dir(), "s1"), 1);

  // An empty list is a valid replacement: it clears the tools and counts as generation 2.
  ASSERT_TRUE(SetChannelTools(Dir(), "s1", {}));
  EXPECT_TRUE(ListChannelTools(Dir(), "s1")->empty());
  EXPECT_EQ(*GetChannelToolGeneration(Dir(), "s1"), 2);
  EXPECT_EQ(SetChannelTools(Dir(), "zz", {}).error().message(), "session \"zz\" not found");
}

}  // namespace
}  // namespace quarn::session
