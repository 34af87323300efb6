/*
 * Pins the JSON text of the provider records and what comes back when that text is read. Most
 * checks compare whole strings, so key order, omitted keys and escaping are covered as well as the
 * values. A recurring theme is the difference between absent and zero: an optional that holds
 * false or 0 is written, an absent one leaves no key. The last two tests leave JSON and cover
 * model lookup by id and the state shared by abort signals.
 */
#include "internal/provider/message.hpp"

#include <gtest/gtest.h>

#include "internal/provider/chat.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/tool_definition.hpp"

namespace quarn::provider {
namespace {

template <class T>
std::string Encode(const T& v) {
  return EncodeJSON(v);
}

// These strings are the smallest form of each record. A field added without an omit rule would
// show up here as an extra key.
TEST(MessageJSON, EmptyRecordsWriteOnlyTheirAlwaysKeys) {
  EXPECT_EQ(Encode(Message{}), R"({"role":"","timestamp":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(Encode(ContentBlock{.Type = "text"}), R"({"type":"text"})");
  EXPECT_EQ(Encode(ToolCallBlock{}), R"({"id":"","name":"","arguments":null})");
  EXPECT_EQ(Encode(Usage{}),
            R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"totalTokens":0,)"
            R"("cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0}})");
  EXPECT_EQ(Encode(Usage{.Reasoning = 3}).find(R"("reasoning":3)") != std::string::npos, true);
  EXPECT_EQ(Encode(Attachment{}), R"({"kind":""})");
  EXPECT_EQ(Encode(ImageContent{}), R"({"data":"","mimeType":""})");
  EXPECT_EQ(Encode(FileContent{}), R"({})");
  // Size can tell zero from absent: an explicit 0 is written, while the empty record above it
  // gives no key.
  EXPECT_EQ(Encode(FileContent{.Size = 0}), R"({"size":0})");
  EXPECT_EQ(Encode(ToolDefinition{}), R"({"name":"","description":"","parameters":null})");
}

TEST(MessageJSON, FullMessageRoundTripsWithKeysInFieldOrder) {
  Message m;
  m.Role = "assistant";
  m.Content = "hi <b>";
  ContentBlock thinking{.Type = "thinking", .Thinking = "hm", .Signature = "sig"};
  ContentBlock image{.Type = "image"};
  image.Image = ImageContent{.Data = "AAAA",
                             .MimeType = "image/png",
                             .Width = 10,
                             .Height = 5,
                             .Scale = 0.5,
                             .Cropped = true,
                             .CropX = 1};
  image.CacheControl = CacheControl{"ephemeral"};
  ContentBlock call{.Type = "toolCall"};
  call.ToolCall = ToolCallBlock{.ID = "c1", .Name = "read", .Arguments = R"({"path":"a"})"};
  m.Contents = {thinking, image, call};
  // The metadata is given with "z" first but expected with "containerId" first, so its keys are
  // written in sorted order, unlike the record's own keys.
  m.Attachments = {Attachment{.Kind = "artifact", .Metadata = {{"z", 1}, {"containerId", "c"}}}};
  m.IsError = true;
  // Both the half second and the +08:00 offset must survive; a time converted to UTC would change
  // the text.
  m.Timestamp = *ParseRFC3339("2024-05-06T07:08:09.5+08:00");
  m.Usage = Usage{.Input = 10, .Output = 2, .TotalTokens = 12};
  m.SystemInjected = true;

  std::string text = Encode(m);
  EXPECT_EQ(
      text,
      R"({"role":"assistant","content":"hi \u003cb\u003e","contents":[)"
      R"({"type":"thinking","thinking":"hm","signature":"sig"},)"
      R"({"type":"image","image":{"data":"AAAA","mimeType":"image/png","width":10,"height":5,)"
      R"("scale":0.5,"cropped":true,"cropX":1},"cache_control":{"type":"ephemeral"}},)"
      R"({"type":"toolCall","toolCall":{"id":"c1","name":"read","arguments":{"path":"a"}}}],)"
      R"("attachments":[{"kind":"artifact","metadata":{"containerId":"c","z":1}}],)"
      R"("isError":true,"timestamp":"2024-05-06T07:08:09.5+08:00",)"
      R"("usage":{"input":10,"output":2,"cacheRead":0,"cacheWrite":0,"totalTokens":12,)"
      R"("cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0}},)"
      R"("systemInjected":true})");
  // Reading back is checked on the same text, so a field that is written but never read would make
  // the final comparison fail.
  auto back = DecodeJSON<Message>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

// "ROLE", "Content" and "toolCallID" differ in case from the written keys yet must fill their
// fields, while "extra" is skipped without an error.
TEST(MessageJSON, ReadingMatchesKeysWithoutCaseAndIgnoresUnknownKeys) {
  auto m = DecodeJSON<Message>(R"({"ROLE":"user","Content":"x","toolCallID":"t","extra":{"a":1},)"
                               R"("contents":[{"type":"file","file":{"id":"f","size":0}}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Role, "user");
  EXPECT_EQ(m->Content, "x");
  EXPECT_EQ(m->ToolCallID, "t");
  // The size is asserted before the first block is indexed, because an empty vector has no element
  // 0.
  ASSERT_EQ(m->Contents.size(), 1u);
  ASSERT_TRUE(m->Contents[0].File);
  EXPECT_EQ(m->Contents[0].File->Size, std::optional<int64_t>(0));

  // A value of the wrong type must fail the read, and the message must name the key at fault.
  auto bad = DecodeJSON<Message>(R"({"role":5})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("role"), std::string::npos);
}

TEST(MessageJSON, RawArgumentsKeepTheirJSON) {
  struct Case {
    std::optional<std::string> args;
    std::string written;  // the "arguments" member as written
    std::optional<std::string> read_back;
  };
  const Case cases[] = {
      // Pretty text is compacted (line-based formats carry messages); number text stays.
      {"{\n  \"a\": 1.50,\n  \"b\": [1, 2]\n}", R"({"a":1.50,"b":[1,2]})",
       R"({"a":1.50,"b":[1,2]})"},
      {std::nullopt, "null", "null"},
      {"", "null", "null"},
      {"null", "null", "null"},
      // Not JSON: kept as a string rather than breaking the document.
      {"{bad", R"("{bad")", R"("{bad")"},
  };
  // Reading back need not return the starting value. Absent and empty arguments are written as
  // null and return as the text "null", and "{bad" returns as a quoted JSON string.
  for (const auto& c : cases) {
    ToolCallBlock call{.ID = "1", .Name = "n", .Arguments = c.args};
    std::string text = Encode(call);
    EXPECT_EQ(text, R"({"id":"1","name":"n","arguments":)" + c.written + "}")
        << c.args.value_or("<absent>");
    auto back = DecodeJSON<ToolCallBlock>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Arguments, c.read_back);
  }
  // Only a missing key leaves the arguments absent; a null that is present gives the text "null",
  // as the table shows.
  auto missing = DecodeJSON<ToolCallBlock>(R"({"id":"1"})");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Arguments.has_value());
}

TEST(ModelJSON, OptionalSwitchesAreWrittenOnlyWhenPresent) {
  // MaxTokensSet is true here but has no key in the expected text, and the absent temperature,
  // topP and compat leave none either.
  Model m{.ID = "m",
          .Name = "M",
          .Provider = "p",
          .Input = {"text"},
          .ContextWindow = 100,
          .MaxTokens = 10,
          .MaxTokensSet = true};
  EXPECT_EQ(Encode(m), R"({"id":"m","name":"M","provider":"p","reasoning":false,"input":["text"],)"
                       R"("cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0},)"
                       R"("contextWindow":100,"maxTokens":10})");
  ModelCompat compat;
  // An explicit false must be written, since it says something different from a switch that was
  // never set.
  compat.DisableSamplingParams = false;
  compat.SupportsStore = true;
  // A list that is present but empty gives no key, in contrast to the explicit false above.
  compat.SupportedInclude = std::vector<std::string>{};
  compat.SupportsHostedTools = {{"web_search", false}};
  compat.MaxTokensField = "max_completion_tokens";
  EXPECT_EQ(Encode(compat),
            R"({"supportsStore":true,"supportsHostedTools":{"web_search":false},)"
            R"("maxTokensField":"max_completion_tokens","disableSamplingParams":false})");
  m.Compat = compat;
  // A temperature of 0 has to survive the round trip; a test on its value instead of its presence
  // would lose it.
  m.Temperature = 0.0;
  auto back = DecodeJSON<Model>(Encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Temperature, std::optional<double>(0.0));
  ASSERT_TRUE(back->Compat);
  EXPECT_EQ(back->Compat->DisableSamplingParams, std::optional<bool>(false));
  EXPECT_FALSE(back->Compat->SupportsResponses.has_value());
}

TEST(ToolDefinitionJSON, RoundTripsRawSchemaAndFormat) {
  // Parameters and Format hold JSON as text, but are written as nested objects and not as quoted
  // strings. The texts are already compact, so the record read back equals the original.
  ToolDefinition t{.Name = "grep",
                   .Description = "d",
                   .Parameters = R"({"type":"object","properties":{}})",
                   .Kind = "custom",
                   .Format = R"({"type":"grammar","syntax":"lark","definition":"x"})"};
  std::string text = Encode(t);
  EXPECT_EQ(text,
            R"({"name":"grep","description":"d","parameters":{"type":"object","properties":{}},)"
            R"("kind":"custom","format":{"type":"grammar","syntax":"lark","definition":"x"}})");
  auto back = DecodeJSON<ToolDefinition>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST(ResponseOptionsJSON, WritesOnlyItsSerialisedFields) {
  // ReplayItems and SuppressConversation are filled so that their absence from the expected text
  // means something, while false and 0 must still appear.
  ResponseOptions o;
  o.ParallelTools = false;
  o.MaxToolCalls = 0;
  o.ReplayItems = {"{}"};
  o.SuppressConversation = true;
  o.ToolChoice = ToolChoice{.Type = "function", .Name = "read"};
  EXPECT_EQ(
      Encode(o),
      R"({"toolChoice":{"type":"function","name":"read"},"parallelTools":false,"maxToolCalls":0})");
}

TEST(BaseProvider, GetModelMatchesTheIdExactly) {
  // Two separate models share one id. The lookup is compared by pointer, so the first in the list
  // must be returned, not merely an equal one.
  auto a = std::make_shared<Model>(Model{.ID = "gpt-4o"});
  auto b = std::make_shared<Model>(Model{.ID = "gpt-4o"});
  BaseProvider base("openai", {a, b});
  EXPECT_EQ(base.GetModel("gpt-4o"), a);
  EXPECT_EQ(base.GetModel("GPT-4o"), nullptr);
  EXPECT_EQ(base.GetModel(" gpt-4o"), nullptr);
  // An empty id in a provider without models gives null rather than a match.
  EXPECT_EQ(BaseProvider().GetModel(""), nullptr);
}

TEST(AbortSignal, CopiesShareOneState) {
  // A default signal has no state to close, so Close does nothing and the signal stays open.
  AbortSignal none;
  none.Close();
  EXPECT_FALSE(none.IsClosed());
  AbortSignal a = AbortSignal::Make();
  // The copy is made before the close, so b can see it only by sharing state with a. Done must
  // report the same state as IsClosed.
  AbortSignal b = a;
  EXPECT_FALSE(b.IsClosed());
  a.Close();
  EXPECT_TRUE(b.IsClosed());
  EXPECT_TRUE(b.Done().IsDone());
}

}  // namespace
}  // namespace quarn::provider
