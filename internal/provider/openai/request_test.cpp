/*
 * Checks how a chat history, a tool list and call options become the JSON body of a chat request.
 * Small builders make messages, models and adapters that carry just the fields a case needs. Body
 * runs buildRequest, encodeRequest and a JSON parse in one go, so a test can look at single keys,
 * while the helpers behind that path, such as result sequencing, the image cap and the media
 * conversions, are also called directly. Adapters are built locally in the tests that use them, so
 * the tests share no state and may run in any order.
 */
#include "internal/provider/openai/request.hpp"

#include <gtest/gtest.h>

#include "internal/provider/message_ops.hpp"

namespace quarn::provider::openai {
namespace {

ContentBlock Text(std::string t) {
  ContentBlock b;
  b.Type = "text";
  b.Text = std::move(t);
  return b;
}
// The data is stored as given, with no encoding step, so a short marker such as "I3" can be found
// again at the end of the data URL.
ContentBlock Image(std::string data, std::string detail = "") {
  ContentBlock b;
  b.Type = "image";
  b.Image =
      ImageContent{.Data = std::move(data), .MimeType = "image/png", .Detail = std::move(detail)};
  return b;
}
ContentBlock Call(std::string id, std::string name, std::string args = "{}") {
  ContentBlock b;
  b.Type = "toolCall";
  b.ToolCall =
      ToolCallBlock{.ID = std::move(id), .Name = std::move(name), .Arguments = std::move(args)};
  return b;
}
Message Assistant(std::vector<ContentBlock> blocks) {
  return NewAssistantMessage(std::move(blocks));
}
// The fixed name "tool" is what ContentShapes later expects under the name key of the tool
// message.
Message ToolResult(std::string id, std::string content, std::vector<ContentBlock> blocks = {}) {
  return NewToolResultMessageWithContents(std::move(id), "tool", std::move(content),
                                          std::move(blocks), false);
}

// Leaving compat out keeps the optional empty, which is not the same as a record with default
// values: the sampling test depends on that difference.
ModelPtr MakeModel(std::string id, bool reasoning,
                   std::optional<ModelCompat> compat = std::nullopt) {
  auto m = std::make_shared<Model>();
  m->ID = std::move(id);
  m->Reasoning = reasoning;
  m->Compat = std::move(compat);
  return m;
}

// The default host gets no special treatment in these tests, so a case that needs host rules has
// to pass its own base.
Adapter MakeAdapter(std::string base = "https://llm.example.com/v1") {
  Adapter a;
  a.apiKey = "k";
  a.baseURL = std::move(base);
  return a;
}

// The body as JSON, for the tests that look at a few keys.
ordered_json Body(const Adapter& a, const ChatParams& p, const std::string& model_id) {
  // The shared pointer stays in a local so that the raw pointer from m.get() remains valid until
  // the request has been built and encoded.
  ModelPtr m = a.FindModel(model_id);
  return *ParseJSON(encodeRequest(buildRequest(a, p, model_id, m.get())));
}

// Gives a compact form of a sequence to compare, such as "assistant" or "toolResult:A"; the id is
// added only where one is set.
std::vector<std::string> Roles(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs)
    out.push_back(m.Role + (m.ToolCallID.empty() ? "" : ":" + m.ToolCallID));
  return out;
}

TEST(NormalizeToolResultSequence, EveryCallGetsOneResultInCallOrder) {
  using V = std::vector<std::string>;
  // Results out of order are put in call order.
  auto reordered = normalizeToolResultSequence({Assistant({Call("A", "read"), Call("B", "ls")}),
                                                ToolResult("B", "b"), ToolResult("A", "a")});
  EXPECT_EQ(Roles(reordered), (V{"assistant", "toolResult:A", "toolResult:B"}));

  // A missing result is generated as an interrupted error.
  auto missing = normalizeToolResultSequence(
      {Assistant({Call("A", "read"), Call("B", "ls")}), ToolResult("B", "b")});
  ASSERT_EQ(Roles(missing), (V{"assistant", "toolResult:A", "toolResult:B"}));
  EXPECT_TRUE(missing[1].IsError);
  // The generated result takes its name from the call, since no result for A was there to supply
  // one.
  EXPECT_EQ(missing[1].ToolName, "read");
  EXPECT_EQ(missing[1].Content,
            "[tool result unavailable: the previous tool execution was interrupted]");

  // A result separated from its call by a user message is dropped; a repeat keeps the first.
  auto separated = normalizeToolResultSequence(
      {Assistant({Call("A", "read")}), NewUserMessage("wait"), ToolResult("A", "late")});
  EXPECT_EQ(Roles(separated), (V{"assistant", "toolResult:A", "user"}));
  // The error flag shows that the result before the user message is a generated one and not "late"
  // moved forward.
  EXPECT_TRUE(separated[1].IsError);
  auto repeated = normalizeToolResultSequence(
      {Assistant({Call("A", "read")}), ToolResult("A", "1"), ToolResult("A", "2")});
  // Two entries are left: the assistant message and the first result. The second result for A is
  // gone although its id matches.
  ASSERT_EQ(repeated.size(), 2u);
  EXPECT_EQ(repeated[1].Content, "1");

  // Without any counted call every result stays.
  auto plain = normalizeToolResultSequence(
      {NewUserMessage("x"), ToolResult("Z", "z"), Assistant({Call("", "noid")})});
  // A call with an empty id does not count as a call, so the result for Z is kept even though
  // nothing asked for it.
  EXPECT_EQ(Roles(plain), (V{"user", "toolResult:Z", "assistant"}));
  EXPECT_TRUE(normalizeToolResultSequence({}).empty());
}

// Seven images against a cap of 5 leave 7 - 5 = 2 to replace, so entries 0 and 1 become text and
// entry 2 is the oldest image that survives.
TEST(LimitImageHistory, OldestImagesGiveWayToTheCap) {
  std::vector<Message> history;
  for (int i = 0; i < 7; ++i) {
    Message m = NewUserMessage("");
    m.Contents = {Image(std::to_string(i))};
    history.push_back(m);
  }
  auto limited = limitImageHistory(history, 5);
  EXPECT_EQ(limited[0].Contents[0].Text, "[image omitted: provider image limit]");
  EXPECT_EQ(limited[1].Contents[0].Type, "text");
  EXPECT_EQ(limited[2].Contents[0].Image->Data, "2");
  EXPECT_EQ(history[0].Contents[0].Type, "image");  // the caller's copy is untouched

  Adapter korbe = MakeAdapter("https://api.korbe.invalid/v1");
  // This host has a cap of 5 without any setting on the adapter.
  EXPECT_EQ(maxImagesPerRequestForRequest(korbe, {}), 5);
  // A value set on the adapter wins over the host's cap and comes back unchanged, even when
  // negative.
  korbe.maxImagesPerRequest = -1;
  EXPECT_EQ(maxImagesPerRequestForRequest(korbe, {}), -1);
  ChatParams p;
  p.Messages = history;
  auto body = Body(korbe, p, "m");
  EXPECT_EQ(body["messages"][0]["content"][0]["type"], "image_url");  // no cap: nothing replaced
  EXPECT_EQ(maxImagesPerRequestForRequest(MakeAdapter(), {}), 0);
}

// The system prompt takes index 0 of the output, so each message of the history is found one place
// later than in p.Messages.
TEST(ConvertMessages, ContentShapes) {
  Adapter a = MakeAdapter();
  ChatParams p;
  p.SystemPrompt = "be brief";
  Message one_text = NewUserMessage("");
  one_text.Contents = {Text("hello")};
  Message text_image = NewUserMessage("");
  text_image.Contents = {Text("look"), Image("AAA")};
  p.Messages = {one_text, text_image, Assistant({Call("c1", "read", R"({"p":1})")}),
                ToolResult("c1", "done")};
  auto body = Body(a, p, "m");
  const auto& msgs = body["messages"];
  EXPECT_EQ(msgs[0], (ordered_json{{"role", "system"}, {"content", "be brief"}}));
  // A single text block collapses to a plain string, while text plus an image stays an array of
  // parts.
  EXPECT_EQ(msgs[1]["content"], "hello");
  EXPECT_EQ(msgs[2]["content"].size(), 2u);
  EXPECT_EQ(msgs[2]["content"][1]["image_url"]["url"], "data:image/png;base64,AAA");
  // An assistant turn that holds nothing but tool calls has null as its content.
  EXPECT_TRUE(msgs[3]["content"].is_null());
  // The arguments stay JSON text inside a string; they are not unpacked into a nested object.
  EXPECT_EQ(msgs[3]["tool_calls"][0],
            (ordered_json{{"id", "c1"},
                          {"index", 0},
                          {"type", "function"},
                          {"function", {{"name", "read"}, {"arguments", R"({"p":1})"}}}}));
  EXPECT_EQ(msgs[4],
            (ordered_json{
                {"role", "tool"}, {"content", "done"}, {"tool_call_id", "c1"}, {"name", "tool"}}));
}

// Images cannot stay in the tool messages, so they are collected over the whole run of results and
// follow in one user message. That keeps the three results directly behind their calls.
TEST(ConvertMessages, ToolResultImagesFollowAsOneUserMessage) {
  Adapter a = MakeAdapter();
  ChatParams p;
  p.Messages = {Assistant({Call("1", "shot"), Call("2", "shot"), Call("3", "shot")}),
                ToolResult("1", "", {Text("first"), Image("I1")}),
                ToolResult("2", "", {Image("I2")}), ToolResult("3", "three", {Image("I3")}),
                NewUserMessage("next")};
  auto msgs = Body(a, p, "m")["messages"];
  // One assistant message, three tool results, one collected image message and "next" make six.
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[1]["content"], "first");
  // A result with only an image still gets its tool message, with empty text, so that call 2 is
  // answered.
  EXPECT_EQ(msgs[2]["content"], "");
  EXPECT_EQ(msgs[3]["content"], "three");
  EXPECT_EQ(msgs[4]["role"], "user");
  // The parts keep the order of the results: I1, I2, I3.
  ASSERT_EQ(msgs[4]["content"].size(), 3u);
  EXPECT_EQ(msgs[4]["content"][2]["image_url"]["url"], "data:image/png;base64,I3");
  EXPECT_EQ(msgs[5]["content"], "next");
}

TEST(ConvertMessages, ReasoningContentRules) {
  ChatParams p;
  Message thought = Assistant({});
  ContentBlock t;
  t.Type = "thinking";
  t.Thinking = "hmm";
  thought.Contents = {t, Text("answer")};
  p.Messages = {Assistant({Text("no thinking")}), thought};
  auto deepseek = Body(MakeAdapter("https://api.deepseek.com"), p, "m")["messages"];
  // This host gets the key on every assistant message here, as an empty string where the turn has
  // no thinking block.
  EXPECT_EQ(deepseek[0]["reasoning_content"], "");
  EXPECT_EQ(deepseek[1]["reasoning_content"], "hmm");
  auto plain = Body(MakeAdapter(), p, "m")["messages"];
  // On an ordinary host the key appears only where there is thinking to send.
  EXPECT_FALSE(plain[0].contains("reasoning_content"));
  EXPECT_EQ(plain[1]["reasoning_content"], "hmm");
  Adapter off = MakeAdapter("https://api.moonshot.ai/v1");
  off.disableReasoning = true;
  auto disabled = Body(off, p, "m")["messages"];
  EXPECT_EQ(disabled[1]["reasoning_content"], "");  // required by the host, but no thinking sent
}

// Covers which key carries the limit: the model name decides it, a vendor prefix before the slash
// does not hide the name, and a limit of 0 writes neither key.
TEST(BuildRequest, TokenLimitField) {
  struct Case {
    std::string model;
    int64_t max_tokens;
    std::string field;  // empty: neither key
  };
  const Case cases[] = {{"o3-mini", 1000, "max_completion_tokens"},
                        {"gpt-4o", 1000, "max_tokens"},
                        {"vendor/o1-preview", 1000, "max_completion_tokens"},
                        {"gpt-5.5", 10, "max_completion_tokens"},
                        {"gpt-4o", 0, ""},
                        {"not-listed", 5, "max_tokens"}};
  Adapter a = MakeAdapter();
  for (auto id : {"o3-mini", "gpt-4o", "vendor/o1-preview", "gpt-5.5"})
    a.models.push_back(MakeModel(id, false));
  for (const auto& c : cases) {
    ChatParams p;
    p.MaxTokens = c.max_tokens;
    auto body = Body(a, p, c.model);
    EXPECT_EQ(body.contains("max_tokens"), c.field == "max_tokens") << c.model;
    EXPECT_EQ(body.contains("max_completion_tokens"), c.field == "max_completion_tokens")
        << c.model;
    // The case with an empty field name expects no key at all, so there is no value to compare.
    if (!c.field.empty()) {
      EXPECT_EQ(body[c.field], c.max_tokens);
    }
  }
  ModelCompat compat;
  // A field name given in the compat record is taken literally and wins over the rule based on the
  // model name.
  compat.MaxTokensField = "max_output";
  EXPECT_EQ(maxTokensField(MakeModel("o3", false, compat).get()), "max_output");
  EXPECT_TRUE(isMaxTokensUnsupportedResponse(
      R"({"error":"Unsupported parameter: 'max_tokens'. Use 'max_completion_tokens'"})"));
  // Matching ignores case but needs wording that says the parameter is unsupported; the next check
  // shows that naming it in another complaint is not enough.
  EXPECT_TRUE(isMaxTokensUnsupportedResponse("MAX_TOKENS is not supported"));
  EXPECT_FALSE(isMaxTokensUnsupportedResponse("max_tokens too large"));
}

TEST(BuildRequest, ThinkingDialects) {
  struct Case {
    std::string base;
    std::string model;
    std::string level;
    ordered_json want;  // the thinking keys of the body
  };
  const ordered_json none = ordered_json::object();
  // The host, or failing that the model name, picks the dialect, and each dialect maps the level
  // in its own way. On the first host "xhigh" becomes "max" and "low" is raised to "high"; for
  // qwen3.6-plus "minimal" becomes a budget of 500, and an empty level enables thinking without a
  // budget.
  const Case cases[] = {
      {"https://api.deepseek.com",
       "r",
       "xhigh",
       {{"reasoning_effort", "max"}, {"thinking", {{"type", "enabled"}}}}},
      {"https://api.deepseek.com",
       "r",
       "low",
       {{"reasoning_effort", "high"}, {"thinking", {{"type", "enabled"}}}}},
      {"https://llm.example.com", "r", "medium", {{"reasoning_effort", "medium"}}},
      {"https://llm.example.com", "r", "off", none},
      {"https://llm.example.com", "r", "", none},
      {"https://llm.example.com",
       "qwen3.6-plus",
       "minimal",
       {{"enable_thinking", true}, {"thinking_budget", 500}}},
      {"https://llm.example.com", "qwen3.6-plus", "", {{"enable_thinking", true}}},
      {"https://llm.example.com",
       "deepseek-v4.1-flash",
       "high",
       {{"thinking", {{"type", "enabled"}}}}},
      {"https://llm.example.com", "doubao-seed-2.1-pro", "xhigh", {{"reasoning_effort", "high"}}},
      {"https://api.xiaomimimo.com/v1", "r", "high", {{"thinking", {{"type", "enabled"}}}}},
      {"https://llm.example.com", "plain", "high", none},  // not a reasoning model
  };
  for (const auto& c : cases) {
    Adapter a = MakeAdapter(c.base);
    a.models = {MakeModel(c.model, c.model != "plain")};
    ChatParams p;
    p.ThinkingLevel = c.level;
    auto body = Body(a, p, c.model);
    // Only keys present in the body are copied, so a missing key and an unwanted extra key both
    // make the comparison fail.
    ordered_json got = ordered_json::object();
    for (auto key : {"reasoning_effort", "thinking", "enable_thinking", "thinking_budget"}) {
      if (body.contains(key)) got[key] = body[key];
    }
    EXPECT_EQ(got, c.want) << c.base << " " << c.model << " " << c.level;
  }
  Adapter kimi = MakeAdapter();
  // Setting the format on the adapter selects this dialect on a host that would otherwise use the
  // generic one; it raises "medium" to "high".
  kimi.thinkingFormat = "kimi";
  kimi.models = {MakeModel("r", true)};
  ChatParams p;
  p.ThinkingLevel = "medium";
  EXPECT_EQ(Body(kimi, p, "r")["reasoning_effort"], "high");
  ModelCompat no_effort;
  no_effort.SupportsReasoningEffort = false;
  kimi.models = {MakeModel("r", true, no_effort)};
  EXPECT_FALSE(Body(kimi, p, "r").contains("reasoning_effort"));
}

TEST(BuildRequest, SamplingOnlyWhenTheModelAllowsIt) {
  ChatParams p;
  p.Temperature = 0.3;
  p.TopP = 0.9;
  // Thinking is switched off first because an active level would remove the sampling values and
  // hide the effect of the compat flag.
  p.ThinkingLevel = "off";
  Adapter a = MakeAdapter();
  ModelCompat allow;
  // Sampling needs an explicit false here. A model without a compat record and a model that is not
  // listed both lose the values.
  allow.DisableSamplingParams = false;
  a.models = {MakeModel("allowed", true, allow), MakeModel("nocompat", false)};
  auto allowed = Body(a, p, "allowed");
  EXPECT_EQ(allowed["temperature"], 0.3);
  EXPECT_EQ(allowed["top_p"], 0.9);
  EXPECT_FALSE(Body(a, p, "nocompat").contains("temperature"));
  EXPECT_FALSE(Body(a, p, "unknown").contains("top_p"));
  p.ThinkingLevel = "high";  // the generic dialect drops sampling
  EXPECT_FALSE(Body(a, p, "allowed").contains("temperature"));
}

TEST(BuildRequest, ToolsAndTheWholeBodyInKeyOrder) {
  Adapter a = MakeAdapter();
  ChatParams p;
  p.Messages = {NewUserMessage("hi")};
  p.Messages[0].Timestamp = Time();
  // A hosted tool has no entry in this body. When it is the only tool the list would be empty, so
  // the tools key and the parallel flag are both left out.
  ToolDefinition hosted{.Name = "web", .Kind = "hosted"};
  p.Tools = {hosted};
  auto only_hosted = Body(a, p, "m");
  EXPECT_FALSE(only_hosted.contains("tools"));
  EXPECT_FALSE(only_hosted.contains("parallel_tool_calls"));

  p.Tools.push_back(ToolDefinition{
      .Name = "read", .Description = "Read a file", .Parameters = R"({"type":"object"})"});
  p.ResponseOptions = ResponseOptions{};
  p.ResponseOptions->ParallelTools = false;
  p.MaxTokens = 100;
  // The whole text is compared, which pins the key order as well as the values. The hosted tool is
  // still in p.Tools and still absent from the output.
  EXPECT_EQ(encodeRequest(buildRequest(a, p, "m", nullptr)),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],)"
            R"("tools":[{"type":"function","function":{"name":"read","description":"Read a file",)"
            R"("parameters":{"type":"object"}}}],"parallel_tool_calls":false,"max_tokens":100,)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
  // The model's compat flag beats the call option: ParallelTools is still set, yet the key
  // disappears.
  ModelCompat no_parallel;
  no_parallel.SupportsParallelToolCalls = false;
  a.models = {MakeModel("m", false, no_parallel)};
  EXPECT_FALSE(Body(a, p, "m").contains("parallel_tool_calls"));
}

TEST(MediaParts, DetailAndAudioFormats) {
  // The decision rests on the host alone, ignoring case and port; the same name inside a path does
  // not count.
  EXPECT_TRUE(supportsImageDetail(MakeAdapter("https://api.openai.com/v1")));
  EXPECT_TRUE(supportsImageDetail(MakeAdapter("https://API.X.AI:443")));
  EXPECT_FALSE(supportsImageDetail(MakeAdapter("https://proxy.example/api.openai.com")));
  // " RAW " is trimmed and lowercased, then mapped to "high". On a host without detail support the
  // part is still built, with the detail left empty.
  ImageContent img{.Data = "D", .MimeType = "image/jpeg", .Detail = " RAW "};
  EXPECT_EQ(openAIImagePart(MakeAdapter("https://api.openai.com/v1"), &img)->detail, "high");
  EXPECT_EQ(openAIImagePart(MakeAdapter(), &img)->detail, "");
  EXPECT_FALSE(openAIImagePart(MakeAdapter(), nullptr));
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"low", "low"}, {"fast", "low"}, {"Auto", "auto"}, {"original", "high"}, {"x", ""}}) {
    EXPECT_EQ(normalizeImageDetail(in), out) << in;
  }
  struct Case {
    std::string format, mime, want;
  };
  // An explicit format wins over the MIME type, so " flac " beats audio/mpeg. Otherwise the MIME
  // type decides, with its parameters and an "x-" prefix ignored.
  const Case cases[] = {{" flac ", "audio/mpeg", "flac"}, {"", "audio/mpeg; rate=44100", "mp3"},
                        {"", "audio/x-wav", "wav"},       {"", "audio/x-aiff", "aiff"},
                        {"", "audio/ogg", "ogg"},         {"", "", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(audioInputFormat(AudioContent{.MimeType = c.mime, .Format = c.format}), c.want)
        << c.mime;
  }
  AudioContent by_url{.MimeType = "audio/wav", .URL = "https://x/a.wav"};
  // A URL goes into the data field unchanged, whereas inline data is wrapped as a data URL with
  // its MIME type.
  EXPECT_EQ(openAIInputAudioPart(&by_url)->data, "https://x/a.wav");
  AudioContent inline_audio{.MimeType = "audio/wav", .Data = "QQ"};
  EXPECT_EQ(openAIInputAudioPart(&inline_audio)->data, "data:audio/wav;base64,QQ");
}

// Arguments may arrive as null, as a string that already holds JSON, or as an object. The string
// must come back without a second layer of quotes, and the object is written without escaping the
// angle brackets.
TEST(ToolArguments, ThreeWireForms) {
  EXPECT_EQ(readToolArguments(nullptr), "");
  EXPECT_EQ(readToolArguments("{\"a\":1}"), "{\"a\":1}");
  EXPECT_EQ(readToolArguments(*ParseJSON(R"({"a":"<b>"})")), R"({"a":"<b>"})");
}

}  // namespace
}  // namespace quarn::provider::openai
