#include "internal/session/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "internal/util/log.hpp"

namespace quarn::session {
namespace {

using ::testing::HasSubstr;

// 2025-03-14T09:30:05.1234Z shown at +08:00.
const Time kAt = Time::FromUnix(1741944605, 123400000).In(8 * 3600);
constexpr const char* kAtText = "2025-03-14T17:30:05.1234+08:00";

EntryBase Base(std::string_view type, std::optional<std::string> parent = "p1") {
  return EntryBase{std::string(type), "e1", std::move(parent), kAt};
}

template <class T>
T With(std::string_view type, std::optional<std::string> parent = "p1") {
  T entry;
  static_cast<EntryBase&>(entry) = Base(type, std::move(parent));
  return entry;
}

std::string Envelope(std::string_view type, std::string_view parent = "\"p1\"") {
  return std::string(R"({"type":")") + std::string(type) + R"(","id":"e1","parentId":)" +
         std::string(parent) + R"(,"timestamp":")" + kAtText + "\"";
}

TEST(Records, EveryRecordHasItsExactJSON) {
  provider::Message user;
  user.Role = "user";
  user.Content = "hi <b>";
  user.Timestamp = kAt;

  struct Case {
    const char* name;
    Entry entry;
    std::string json;
  };
  std::vector<Case> cases;
  {
    MessageEntry e = With<MessageEntry>(kEntryMessage, std::nullopt);
    e.Message = user;
    cases.push_back({"message without parent", e,
                     Envelope("message", "null") +
                         R"(,"message":{"role":"user","content":"hi \u003cb\u003e","timestamp":")" +
                         kAtText + "\"}}"});
  }
  {
    ModelChangeEntry e = With<ModelChangeEntry>(kEntryModelChange);
    e.Provider = "openai";
    e.ModelID = "gpt";
    cases.push_back(
        {"model change", e, Envelope("model_change") + R"(,"provider":"openai","modelId":"gpt"})"});
  }
  {
    ModeChangeEntry e = With<ModeChangeEntry>(kEntryModeChange);
    e.Mode = "plan";
    cases.push_back({"mode change", e, Envelope("mode_change") + R"(,"mode":"plan"})"});
  }
  {
    ThinkingLevelChangeEntry e = With<ThinkingLevelChangeEntry>(kEntryThinkingLevelChange);
    e.ThinkingLevel = "high";
    cases.push_back(
        {"thinking level", e, Envelope("thinking_level_change") + R"(,"thinkingLevel":"high"})"});
  }
  {
    AdditionalDirectoriesEntry e = With<AdditionalDirectoriesEntry>(kEntryAdditionalDirectories);
    cases.push_back(
        {"no directories", e, Envelope("additional_directories") + R"(,"directories":null})"});
    e.Directories = std::vector<std::string>{"/a", "/b"};
    cases.push_back(
        {"directories", e, Envelope("additional_directories") + R"(,"directories":["/a","/b"]})"});
  }
  {
    CompactionEntry e = With<CompactionEntry>(kEntryCompaction);
    e.Summary = "sum";
    e.TokensBefore = 1200;
    cases.push_back({"first compaction", e,
                     Envelope("compaction") +
                         R"(,"summary":"sum","firstKeptEntryId":"","tokensBefore":1200})"});
    e.FirstKeptEntry = "m4";
    e.SummaryVersion = 2;
    e.PreviousCompactionID = "c1";
    e.LastSummarizedEntry = "m3";
    cases.push_back(
        {"later compaction", e,
         Envelope("compaction") +
             R"(,"summary":"sum","firstKeptEntryId":"m4","tokensBefore":1200,)"
             R"("summaryVersion":2,"previousCompactionId":"c1","lastSummarizedEntryId":"m3"})"});
  }
  {
    ContentOverrideEntry e = With<ContentOverrideEntry>(kEntryContentOverride);
    e.TargetEntryID = "m1";
    e.Message = user;
    e.Reason = "redact";
    cases.push_back(
        {"content override", e,
         Envelope("content_override") +
             R"(,"targetEntryId":"m1","message":{"role":"user","content":"hi \u003cb\u003e","timestamp":")" +
             kAtText + R"("},"reason":"redact"})"});
  }
  {
    SessionInfoEntry e = With<SessionInfoEntry>(kEntrySessionInfo);
    e.Name = "Title";
    cases.push_back({"title without source", e, Envelope("session_info") + R"(,"name":"Title"})"});
    e.Source = "auto";
    cases.push_back({"title", e, Envelope("session_info") + R"(,"name":"Title","source":"auto"})"});
  }
  {
    TurnStartEntry e = With<TurnStartEntry>(kEntryTurnStart);
    e.TurnID = "t1";
    cases.push_back({"bare turn start", e, Envelope("turn_start") + R"(,"turnId":"t1"})"});
    e.IntentID = "i1";
    e.RunID = "r1";
    e.Attempt = 2;
    cases.push_back(
        {"turn start", e,
         Envelope("turn_start") + R"(,"turnId":"t1","intentId":"i1","runId":"r1","attempt":2})"});
  }
  {
    TurnEndEntry e = With<TurnEndEntry>(kEntryTurnEnd);
    e.TurnID = "t1";
    e.Status = "completed";
    cases.push_back(
        {"turn end", e, Envelope("turn_end") + R"(,"turnId":"t1","status":"completed"})"});
    e.RunID = "r1";
    e.StopReason = "stop";
    cases.push_back(
        {"turn end with run", e,
         Envelope("turn_end") +
             R"(,"turnId":"t1","runId":"r1","status":"completed","stopReason":"stop"})"});
  }
  {
    LabelEntry e = With<LabelEntry>(kEntryLabel);
    e.TargetID = "m1";
    cases.push_back({"label without text", e, Envelope("label") + R"(,"targetId":"m1"})"});
    e.Label = "";
    cases.push_back({"empty label", e, Envelope("label") + R"(,"targetId":"m1","label":""})"});
  }
  {
    BranchSummaryEntry e = With<BranchSummaryEntry>(kEntryBranchSummary);
    e.Summary = "s";
    e.FromID = "m2";
    cases.push_back(
        {"branch summary", e, Envelope("branch_summary") + R"(,"summary":"s","fromId":"m2"})"});
  }

  for (const Case& c : cases) {
    Result<std::string> json = marshalSessionEntry(c.entry);
    ASSERT_TRUE(json) << c.name;
    EXPECT_EQ(*json, c.json) << c.name;
    Result<Entry> back = decodeSessionEntry(BaseOf(c.entry).Type, *json);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*marshalSessionEntry(*back), c.json) << c.name << " reads back the same";
  }
}

TEST(Records, HeaderLeavesEmptyFieldsOut) {
  Header h;
  h.Version = 3;
  h.ID = "0123456789abcdef";
  h.Timestamp = Time::FromUnix(1741944605).UTC();
  h.Cwd = "/home/u";
  EXPECT_EQ(*marshalSessionEntry(h), R"({"type":"session","version":3,"id":"0123456789abcdef",)"
                                     R"("timestamp":"2025-03-14T09:30:05Z","cwd":"/home/u"})");
  h.ParentSession = "p";
  h.ChannelType = "wechat";
  h.ChannelID = "c";
  h.ForkBoundarySeq = 7;
  h.SeedLength = 3;
  h.ForkKind = "turn";
  h.ExpertID = "x";
  EXPECT_EQ(*marshalSessionEntry(h),
            R"({"type":"session","version":3,"id":"0123456789abcdef",)"
            R"("timestamp":"2025-03-14T09:30:05Z","cwd":"/home/u","parentSession":"p",)"
            R"("channelType":"wechat","channelId":"c","forkBoundarySeq":7,"seedLength":3,)"
            R"("forkKind":"turn","expertId":"x"})");
  const EntryMetadata meta = getEntryMetadata(h);
  EXPECT_EQ(meta.Type, "session");
  EXPECT_FALSE(meta.ParentID);
}

TEST(Records, InvalidToolArgumentsAreRepairedOnceAndLogged) {
  MessageEntry e = With<MessageEntry>(kEntryMessage);
  e.Message.Role = "assistant";
  e.Message.Timestamp = kAt;
  provider::ContentBlock call;
  call.Type = "toolCall";
  call.ToolCall = provider::ToolCallBlock{.ID = "c1", .Name = "read", .Arguments = "{not json"};
  e.Message.Contents.push_back(call);
  const Entry entry = e;

  log::CaptureForTest capture;
  Result<std::string> json = marshalSessionEntry(entry);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_THAT(*json, HasSubstr(R"("arguments":{},"invalidArguments":"{not json")"));
  EXPECT_THAT(capture.Text(),
              HasSubstr("[session] repaired an invalid message payload after marshal failure: "));
  EXPECT_EQ(std::get<MessageEntry>(entry).Message.Contents[0].ToolCall->Arguments, "{not json")
      << "the given record is unchanged";

  // Valid arguments are embedded as JSON, compactly.
  std::get<MessageEntry>(const_cast<Entry&>(entry)).Message.Contents[0].ToolCall->Arguments =
      R"({ "path" : "a.txt" })";
  EXPECT_THAT(*marshalSessionEntry(entry), HasSubstr(R"("arguments":{"path":"a.txt"})"));
}

TEST(Records, NumberThatIsNotFiniteCannotBeStored) {
  MessageEntry e = With<MessageEntry>(kEntryMessage);
  e.Message.Role = "assistant";
  e.Message.Usage = provider::Usage{};
  e.Message.Usage->Cost.Total = std::nan("");
  Result<std::string> json = marshalSessionEntry(Entry(e));
  ASSERT_FALSE(json);
  EXPECT_THAT(json.error().message(), ::testing::StartsWith("marshal entry: "));
}

TEST(Records, CorruptDataDoesNotDecode) {
  for (const char* data : {"{", R"({"type":"message","message":"text"})", "[]"}) {
    EXPECT_FALSE(decodeSessionEntry("message", data)) << data;
  }
  EXPECT_FALSE(decodeSessionEntry("custom", "{}")) << "no record for this type";
}

}  // namespace
}  // namespace quarn::session
