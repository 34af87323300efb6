/*
 * Pins down how session entries are written to JSON by marshalSessionEntry and read back by
 * decodeSessionEntry. Base, With and Envelope build a record and its expected text from the same
 * id, parent and time, so a test spells out only the fields that belong to the record itself.
 * Exact-text tests come first, then tool argument repair and the inputs that must fail. The last
 * part feeds many well-formed and damaged texts through ExpectAsDocument, which holds the session
 * decoder to the result of provider::DecodeJSON, errors included.
 */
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
// Must stay in step with kAt, because Envelope pastes it into text that is compared exactly. The
// 123400000 nanoseconds appear as .1234, with the trailing zeros dropped, and the eight hours move
// 09:30 to 17:30.
constexpr const char* kAtText = "2025-03-14T17:30:05.1234+08:00";

// The id is fixed at "e1" and the default parent is "p1", matching what Envelope writes by
// default. A test that passes another parent here has to pass the matching JSON to Envelope.
EntryBase Base(std::string_view type, std::optional<std::string> parent = "p1") {
  return EntryBase{std::string(type), "e1", std::move(parent), kAt};
}

// T has to derive from EntryBase and be default constructible. Fields of T itself keep their
// defaults, which lets a case show what an unset field looks like in the stored text.
template <class T>
T With(std::string_view type, std::optional<std::string> parent = "p1") {
  T entry;
  // Assigning through the base reference replaces only the shared envelope part of the record.
  static_cast<EntryBase&>(entry) = Base(type, std::move(parent));
  return entry;
}

// Returns an object that is still open: the caller appends its fields, starting with a comma, and
// the closing brace. `parent` is raw JSON, so a string needs its own quotes and a missing parent
// is passed as null without quotes.
std::string Envelope(std::string_view type, std::string_view parent = "\"p1\"") {
  return std::string(R"({"type":")") + std::string(type) + R"(","id":"e1","parentId":)" +
         std::string(parent) + R"(,"timestamp":")" + kAtText + "\"";
}

// Key order, omitted keys and escaping all count, since whole strings are compared.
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
  // Each case holds its own copy of the entry, so the blocks below can go on changing `e` after
  // pushing it. A later case in a block therefore carries the fields set for the earlier one.
  std::vector<Case> cases;
  {
    // An entry without a parent still has the parentId key, with null as its value.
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
    // Directories has not been set yet: the key is stored as null, not left out.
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
    // An empty first kept entry is written out, whereas the version, previous compaction and last
    // summarized entry are omitted while unset. Replay gives the empty id a meaning: the summary
    // then replaces all messages before the compaction.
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
    // An unset source leaves no key behind.
    cases.push_back({"title without source", e, Envelope("session_info") + R"(,"name":"Title"})"});
    e.Source = "auto";
    cases.push_back({"title", e, Envelope("session_info") + R"(,"name":"Title","source":"auto"})"});
  }
  {
    TurnStartEntry e = With<TurnStartEntry>(kEntryTurnStart);
    e.TurnID = "t1";
    // With only the turn id set, the intent, run and attempt keys are all absent.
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
    // The run id is set after the status but stored before it: key order belongs to the record,
    // not to the order of assignment.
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
    // An empty label differs from an unset one: the first is stored as "", the second has no key.
    // The read-back below checks that decoding keeps them apart.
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
    // The ASSERT lines end the whole test at the first failed result, which keeps the dereferences
    // after them from touching a missing value.
    Result<std::string> json = marshalSessionEntry(c.entry);
    ASSERT_TRUE(json) << c.name;
    EXPECT_EQ(*json, c.json) << c.name;
    // The decoder is told the type by its caller, so it is taken from the entry that was written.
    Result<Entry> back = decodeSessionEntry(BaseOf(c.entry).Type, *json);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    // Writing the decoded entry again exposes any field that reading dropped or altered, without
    // comparing the records member by member.
    EXPECT_EQ(*marshalSessionEntry(*back), c.json) << c.name << " reads back the same";
  }
}

TEST(Records, HeaderLeavesEmptyFieldsOut) {
  Header h;
  h.Version = 3;
  h.ID = "0123456789abcdef";
  // A whole second in UTC is stored without a fraction and with Z in place of an offset.
  h.Timestamp = Time::FromUnix(1741944605).UTC();
  h.Cwd = "/home/u";
  // The type key reads "session" although the test sets no type on the header.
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
  // The parent session "p" set above is not an entry parent, so the metadata must report none.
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
  // This text cannot be embedded as a JSON value. The stored form has to carry an empty object as
  // the arguments and keep the raw text as a string under invalidArguments.
  call.ToolCall = provider::ToolCallBlock{.ID = "c1", .Name = "read", .Arguments = "{not json"};
  e.Message.Contents.push_back(call);
  // A const copy goes in, so the later check on its arguments shows that the repair worked on
  // something other than the caller's record.
  const Entry entry = e;

  // Must exist before marshalling, or the warning would be missed.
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

// JSON has no way to write NaN. Unlike broken tool arguments, which are repaired, this must come
// back as an error to the caller.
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
  // Three different faults: text that ends too early, a string where the message object belongs,
  // and an array at the top level.
  for (const char* data : {"{", R"({"type":"message","message":"text"})", "[]"}) {
    EXPECT_FALSE(decodeSessionEntry("message", data)) << data;
  }
  EXPECT_FALSE(decodeSessionEntry("custom", "{}")) << "no record for this type";
}

// Entries are read straight from their text where they can be; whatever that gives must be
// what reading the parsed document gives, value and stored text alike, and so must every
// failure.
template <class T>
void ExpectAsDocument(std::string_view type, const std::string& data) {
  // `got` comes from the session decoder under test and `want` from the general document decoder,
  // which serves as the reference.
  Result<Entry> got = decodeSessionEntry(type, data);
  Result<T> want = provider::DecodeJSON<T>(data);
  // A failed ASSERT leaves only this helper, so a calling loop still goes on to its next input.
  ASSERT_EQ(got.has_value(), want.has_value()) << "data: " << data;
  if (!want) {
    EXPECT_EQ(got.error().message(), want.error().message()) << "data: " << data;
    return;
  }
  // Checked first because std::get throws when the entry holds another record type.
  ASSERT_TRUE(std::holds_alternative<T>(*got)) << "data: " << data;
  EXPECT_TRUE(std::get<T>(*got) == *want) << "data: " << data;
  auto got_text = marshalSessionEntry(*got);
  auto want_text = marshalSessionEntry(Entry(*want));
  // Marshalling may itself fail for a decoded value; then both sides have to fail.
  ASSERT_EQ(got_text.has_value(), want_text.has_value()) << "data: " << data;
  if (got_text) {
    EXPECT_EQ(*got_text, *want_text) << "data: " << data;
  }
}

// `message` is pasted in as raw JSON and may be of the wrong type, as with "text" or [] in the
// list below.
std::string MessageDoc(std::string_view message) {
  return Envelope("message") + R"(,"message":)" + std::string(message) + "}";
}

TEST(Records, DirectReadingAgreesWithTheDocument) {
  // No expected outcome is listed, since the reference decoder decides whether a text is accepted.
  // Pairs such as 2.0 and 2.5 for a token count probe both sides of a rule.
  const std::vector<std::string> messages = {
      R"({"role":"user","content":"hi <b> \u00e9 \ud83d\ude00 \n\t\"","timestamp":"2025-03-14T17:30:05.1234+08:00"})",
      R"({"role":"assistant","contents":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t","signature":"s"}],"timestamp":"2025-03-14T09:30:05Z","usage":{"input":2.0,"output":3,"reasoning":1,"cacheRead":0,"cacheWrite":0,"totalTokens":5,"cost":{"input":0.1,"output":1e-7,"cacheRead":0,"cacheWrite":0,"total":0.30000000000000004}}})",
      R"({"role":"assistant","contents":[{"type":"toolCall","toolCall":{"id":"c1","name":"bash","arguments":{"command":"ls","n":1.50}}},{"type":"image","image":{"data":"AA==","mimeType":"image/png","width":2,"scale":0.5}},{"type":"text","text":"x","cache_control":{"type":"ephemeral"}}],"timestamp":"2025-03-14T09:30:05Z"})",
      R"({"role":"toolResult","content":"out","toolCallId":"c1","toolName":"bash","toolKind":"custom","isError":true,"systemInjected":true,"attachments":[{"kind":"artifact","name":"n","metadata":{"b":1,"a":[true]}}],"timestamp":"2025-03-14T09:30:05Z"})",
      // Keys in other letter cases, repeated keys, unknown keys.
      R"({"ROLE":"user","Content":"x","TimeStamp":"2025-03-14T09:30:05Z"})",
      R"({"role":"user","role":"assistant"})",
      R"({"role":"user","Role":"assistant","content":"x"})",
      R"({"usage":{"input":1},"Usage":{"input":2},"usage":{"output":3}})",
      R"({"contents":[{"type":"text","Type":"thinking","text":"x"}]})",
      R"({"contents":[{"image":{"width":1},"Image":{"width":2}}]})",
      R"({"extra":[1,{"y":null}],"role":"user","extra":2,"other":"\ud800"})",
      // Nulls stand for "as it was".
      "null",
      R"({"role":null,"content":null,"contents":null,"isError":null,"timestamp":null,"usage":null})",
      R"({"contents":[null,{"type":null,"text":"x"}]})",
      R"({"contents":[]})",
      R"({})",
      // Wrong types and bad values.
      R"({"role":1})",
      R"({"contents":{}})",
      R"({"contents":["x"]})",
      R"({"contents":[{"text":5}]})",
      R"({"isError":"yes"})",
      R"({"timestamp":"yesterday"})",
      R"({"timestamp":5})",
      R"({"usage":"x"})",
      R"({"usage":{"input":2.5}})",
      R"({"contents":[{"toolCall":{"arguments":"not json"}}]})",
      R"({"contents":[{"toolCall":{"arguments":null}}]})",
      R"("text")",
      R"([])",
  };
  for (const std::string& message : messages)
    ExpectAsDocument<MessageEntry>("message", MessageDoc(message));

  // These vary the outer object: key case, wrong id types, trailing text, a trailing comma, a byte
  // order mark, bytes that are not UTF-8, extra whitespace and empty input.
  const std::vector<std::string> envelopes = {
      Envelope("message", "null") + "}",
      R"({"type":"message","id":"e1","timestamp":"2025-03-14T09:30:05Z"})",
      R"({"Type":"message","ID":"e1","PARENTID":"p","parentid":"q"})",
      R"({"type":"message","id":7})",
      R"({"type":"message","parentId":7})",
      R"({"type":"message","message":{"role":"user"}} x)",
      R"({"type":"message","message":{"role":"user"},})",
      "\xEF\xBB\xBF"
      R"({"type":"message"})",
      "{\"type\":\"mes\xFFsage\",\"id\":\"bad \xC3 byte\"}",
      "  {\n\t\"type\" : \"message\" ,\r\n \"id\" : \"e1\" }  ",
      "{",
      "",
  };
  for (const std::string& doc : envelopes) ExpectAsDocument<MessageEntry>("message", doc);

  // Every cut and every single-byte change of a stored message.
  const std::string seed = MessageDoc(
      R"({"role":"assistant","contents":[{"type":"text","text":"a\u00e9\n"},{"type":"toolCall","toolCall":{"id":"c","arguments":{"x":[1,2.0]}}}],"isError":false,"timestamp":"2025-03-14T09:30:05Z","usage":{"input":1,"cost":{"total":0.5}}})");
  // The bound is inclusive, so the cuts run from the empty string up to the whole, undamaged seed.
  for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
    ExpectAsDocument<MessageEntry>("message", seed.substr(0, cut));
  }
  for (std::size_t at = 0; at < seed.size(); ++at) {
    // Fifteen replacements are tried at each position: JSON punctuation, characters that can alter
    // a number or literal, a space, and two bytes that are not valid UTF-8 on their own.
    for (char c : std::string_view("\"\\{}[],:0-.n \x80\xFF")) {
      // Starts from a fresh copy each time, so at most one byte differs from the seed.
      std::string changed = seed;
      changed[at] = c;
      ExpectAsDocument<MessageEntry>("message", changed);
    }
  }

  // The other entries share the envelope and read the rest through their own reader.
  ExpectAsDocument<TurnStartEntry>(
      "turn_start", Envelope("turn_start") + R"(,"turnId":"t","runId":"r","attempt":2.0})");
  // A fractional attempt, next to the 2.0 above, checks that both decoders treat integers written
  // as decimals alike.
  ExpectAsDocument<TurnStartEntry>("turn_start", Envelope("turn_start") + R"(,"attempt":2.5})");
  ExpectAsDocument<TurnEndEntry>(
      "turn_end", Envelope("turn_end") + R"(,"turnId":"t","status":"incomplete","Status":"x"})");
  // The token count is beyond the 32-bit range, so a reader that narrowed it would give a
  // different value.
  ExpectAsDocument<CompactionEntry>(
      "compaction", Envelope("compaction") +
                        R"(,"summary":"s","firstKeptEntryId":"","tokensBefore":12345678901234})");
  ExpectAsDocument<LabelEntry>("label", Envelope("label") + R"(,"targetId":"x","label":null})");
  ExpectAsDocument<AdditionalDirectoriesEntry>(
      "additional_directories", Envelope("additional_directories") + R"(,"directories":["/a"]})");
  // The "message" key belongs to other records; here it must be treated as the document decoder
  // treats it, even with a number as its value.
  ExpectAsDocument<ModelChangeEntry>(
      "model_change", Envelope("model_change") + R"(,"provider":"p","modelId":"m","message":1})");
  ExpectAsDocument<ContentOverrideEntry>(
      "content_override",
      Envelope("content_override") +
          R"(,"targetEntryId":"t","message":{"role":"user","content":"c"},"reason":"r"})");
  // The wrong type sits inside the nested message, so an error raised there must also carry the
  // same text from both decoders.
  ExpectAsDocument<ContentOverrideEntry>(
      "content_override", Envelope("content_override") + R"(,"message":{"role":["x"]}})");
}

}  // namespace
}  // namespace quarn::session
