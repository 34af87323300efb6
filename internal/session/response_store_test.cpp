/*
 * Exercises the response store against the database of the StoreTest fixture. Saves and reads go
 * through the public functions, while raw SQL looks at columns those functions hide, plants text
 * they would refuse and fills tables in bulk. Each test saves under session "s1", and the two
 * builders supply the required fields so that a test sets just what it is about.
 */
#include "internal/session/response_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/session/lease/errors.hpp"
#include "internal/session/store_fixture.hpp"

namespace quarn::session {
namespace {

using ::testing::ElementsAre;
using testing::StoreTest;

// Fills exactly the seven required fields; CreatedAt stays zero, so a save stamps the current time
// unless the test sets one.
ResponseTurn Turn(std::string local_turn, std::string status = "completed") {
  ResponseTurn t;
  t.SessionID = "s1";
  t.LocalTurnID = std::move(local_turn);
  t.Provider = "openai";
  t.API = "responses";
  t.Model = "m";
  t.StateMode = "replay";
  t.Status = std::move(status);
  return t;
}

// Leaves ItemKey empty, so each save derives its key from the item id and index given here.
ResponseItemArchive Item(std::string local_turn, std::int64_t index, std::string json,
                         std::string type = "message", std::string item_id = "") {
  ResponseItemArchive item;
  item.SessionID = "s1";
  item.LocalTurnID = std::move(local_turn);
  item.OutputIndex = index;
  item.ItemType = std::move(type);
  item.ItemID = std::move(item_id);
  item.SanitizedJSON = std::move(json);
  return item;
}

using ResponseStoreTest = StoreTest;

TEST_F(ResponseStoreTest, TurnSaveReplacesAllButIdentityAndCreation) {
  ResponseTurn first = Turn("t1");
  first.ResponseID = "resp-1";
  first.RequestID = "   ";
  first.PreviousResponseID = " prev ";
  first.RequestSummary = R"({"api_key":"k","n":1.50})";
  first.CreatedAt = Time::FromUnix(1'700'000'000);
  ASSERT_TRUE(SaveResponseTurn(Dir(), first));
  // COALESCE makes NULL visible, which GetResponseTurn could not show because it reads NULL and ""
  // alike. The result also shows that " prev " is not trimmed and that 1.50 is not rewritten as
  // 1.5.
  EXPECT_EQ(Text("SELECT COALESCE(request_id, '<null>') || '|' || previous_response_id || '|' "
                 "|| request_summary_json FROM response_turns"),
            R"(<null>| prev |{"api_key":"[REDACTED]","n":1.50})");

  ResponseTurn second = Turn("t1", "incomplete");
  second.IncompleteReason = "max_output_tokens";
  // A different creation time, so the check below would notice if the second save replaced the
  // first one's.
  second.CreatedAt = Time::FromUnix(1'800'000'000);
  ASSERT_TRUE(SaveResponseTurn(Dir(), second));
  Result<std::optional<ResponseTurn>> got = GetResponseTurn(Dir(), "s1", "t1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ID, 1);
  EXPECT_EQ((*got)->CreatedAt, first.CreatedAt);
  EXPECT_EQ((*got)->Status, "incomplete");
  EXPECT_EQ((*got)->IncompleteReason, "max_output_tokens");
  EXPECT_EQ((*got)->ResponseID, "");  // an empty value clears the column
  EXPECT_EQ((*got)->RequestSummary, "");
  EXPECT_FALSE((*got)->CompletedAt);

  Result<std::optional<ResponseTurn>> none = GetResponseTurn(Dir(), "s1", "t9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(ResponseStoreTest, TurnAndItemRefusals) {
  ResponseTurn blank = Turn("t1");
  // Clears two required fields to pin the order of the checks: the state mode comes before the
  // status and is the one reported.
  blank.StateMode.clear();
  blank.Status.clear();
  EXPECT_EQ(SaveResponseTurn(Dir(), blank).error().message(),
            "response turn state mode is required");
  ResponseTurn big = Turn("t1");
  // 131071 letters and two quotes make 131073 bytes, one more than the limit.
  big.RequestSummary = "\"" + std::string(131071, 'x') + "\"";
  EXPECT_EQ(SaveResponseTurn(Dir(), big).error().message(),
            "request summary: JSON exceeds 131072 bytes");
  EXPECT_EQ(SaveResponseItem(Dir(), Item("t1", 0, "")).error().message(),
            "sanitized item is required");
  // The first 28 characters are the wrapper and "invalid JSON"; whatever detail follows is not
  // compared.
  EXPECT_EQ(SaveResponseItem(Dir(), Item("t1", 0, "{")).error().message().substr(0, 28),
            "sanitized item: invalid JSON");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM response_turns"), 0);

  // From here another holder has the lease of "s1", so the saves below fail although their input
  // is valid.
  AddForeignLease("s1");
  Status fenced = SaveResponseTurn(Dir(), Turn("t1"));
  ASSERT_FALSE(fenced);
  EXPECT_TRUE(IsError(fenced.error(), lease::ErrRuntimeLeaseLost)) << fenced.error().message();
  EXPECT_FALSE(SaveResponseItem(Dir(), Item("t1", 0, "{}")));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM response_items"), 0);
}

// Four saves leave three rows: the last one derives "output:3" again and replaces the first item,
// which keeps its place at the front.
TEST_F(ResponseStoreTest, ItemKeysAndUpsertKeepPlace) {
  ASSERT_TRUE(SaveResponseItem(Dir(), Item("t1", 3, R"({"type":"message","v":1})")));
  // Same index as the item before but with an item id, so the key is "it_1:3" and the two do not
  // collide. It also shows that a JSON null is accepted as an item.
  ASSERT_TRUE(SaveResponseItem(Dir(), Item("t1", 3, "null", "message", "it_1")));
  ASSERT_TRUE(SaveResponseItem(Dir(), Item("t1", 4, R"({"type":"message","v":2})")));
  ASSERT_TRUE(SaveResponseItem(Dir(), Item("t1", 3, R"({"type":"message","v":3})")));
  Result<std::vector<ResponseItemArchive>> items = ListResponseItems(Dir(), "s1", "t1");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3U);
  EXPECT_EQ((*items)[0].ItemKey, "output:3");
  EXPECT_EQ((*items)[0].SanitizedJSON, R"({"type":"message","v":3})");
  EXPECT_EQ((*items)[1].ItemKey, "it_1:3");
  EXPECT_EQ((*items)[1].SanitizedJSON, "null");
  EXPECT_EQ((*items)[2].ItemKey, "output:4");
}

TEST_F(ResponseStoreTest, ReplayTakesFinishedTurnsOnceEachCall) {
  // Creation times order the turns; t0 failed and t3 has no items.
  const std::pair<const char*, const char*> turns[] = {
      {"t0", "failed"}, {"t1", "completed"}, {"t2", "incomplete"}, {"t3", "completed"}};
  // The turns are one second apart, so their creation order is t0, t1, t2, t3 without ties.
  std::int64_t second = 1'700'000'000;
  for (const auto& [id, status] : turns) {
    ResponseTurn t = Turn(id, status);
    t.CreatedAt = Time::FromUnix(second++);
    ASSERT_TRUE(SaveResponseTurn(Dir(), t));
  }
  // Stored items are canonical: keys sorted.
  const std::string call = R"({"call_id":"c1","id":"fc_1","type":"function_call"})";
  // Has no call_id, so repeats are recognised by the id "ct_1".
  const std::string call_by_id = R"({"id":"ct_1","type":"custom_tool_call"})";
  // Would come first in the replay if failed turns were let through.
  ASSERT_TRUE(SaveResponseItem(Dir(), Item("t0", 0, R"({"type":"message","n":0})")));
  // The items of t1 are saved as 2, 1, 0, 3 on purpose. Replay must follow the output index,
  // giving message, call, call, message, from which the second call is dropped; in save order the
  // call would come first.
  ASSERT_TRUE(SaveResponseItem(Dir(), Item("t1", 2, call, "function_call")));
  ASSERT_TRUE(SaveResponseItem(Dir(), Item("t1", 1, call, "function_call")));
  ASSERT_TRUE(SaveResponseItem(Dir(), Item("t1", 0, R"({"type":"message"})")));
  ASSERT_TRUE(SaveResponseItem(Dir(), Item("t1", 3, R"({"type":"message"})")));
  // The same call as in t1, expected to survive because repeats are matched within one turn.
  ASSERT_TRUE(SaveResponseItem(Dir(), Item("t2", 0, call, "function_call")));
  ASSERT_TRUE(SaveResponseItem(Dir(), Item("t2", 1, call_by_id, "custom_tool_call")));
  ASSERT_TRUE(SaveResponseItem(Dir(), Item("t2", 2, call_by_id, "custom_tool_call")));

  // Limit 0 stands for the default. Two turns remain: t0 failed, and t3 has no items to replay.
  Result<std::vector<ResponseReplayTurn>> replay = ListResponseReplayTurns(Dir(), "s1", 0);
  ASSERT_TRUE(replay) << replay.error().message();
  ASSERT_EQ(replay->size(), 2U);
  EXPECT_EQ((*replay)[0].LocalTurnID, "t1");
  // The two messages are equal and both stay, since a message has no call identity.
  EXPECT_THAT((*replay)[0].Items,
              ElementsAre(R"({"type":"message"})", call, R"({"type":"message"})"));
  EXPECT_EQ((*replay)[1].LocalTurnID, "t2");
  EXPECT_THAT((*replay)[1].Items, ElementsAre(call, call_by_id));

  Result<std::vector<ResponseReplayTurn>> one = ListResponseReplayTurns(Dir(), "s1", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1U);
  EXPECT_EQ((*one)[0].LocalTurnID, "t1");

  // Written with SQL because SaveResponseItem refuses invalid JSON. The items of t1 are still
  // valid, yet the whole call must fail.
  Exec("UPDATE response_items SET sanitized_json = 'nope' WHERE local_turn_id = 't2'");
  Result<std::vector<ResponseReplayTurn>> broken = ListResponseReplayTurns(Dir(), "s1", 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "stored response replay item is invalid JSON");
}

TEST_F(ResponseStoreTest, ReplayTurnLimitDefaults) {
  // Counts i from 0 to 1000, which is 1001 turns, one more than the highest limit, so a result of
  // 1000 proves the cut. The names run from t10000 to t11000 and have equal length, so they sort
  // alike as text and as numbers.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO response_turns (session_id, local_turn_id, provider, api, model, "
      "state_mode, status, created_at) SELECT 's1', 't' || (10000 + i), 'p', 'a', 'm', "
      "'replay', 'completed', '2025-01-01T00:00:00Z' FROM n");
  // Each turn gets one item, because a turn without items does not show up in a replay.
  Exec(
      "INSERT INTO response_items (session_id, local_turn_id, output_index, item_type, "
      "item_key, sanitized_json, created_at) SELECT session_id, local_turn_id, 0, 'message', "
      "'k', '{}', 'x' FROM response_turns");
  // Zero, negative and too large limits all give 500; the upper bound itself is honoured.
  for (const auto& [limit, want] : {std::pair{0, 500}, {-3, 500}, {5000, 500}, {1000, 1000}}) {
    Result<std::vector<ResponseReplayTurn>> replay = ListResponseReplayTurns(Dir(), "s1", limit);
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->size(), static_cast<std::size_t>(want)) << limit;
  }
}

}  // namespace
}  // namespace quarn::session
