/*
 * Holds the wire form of a request to exact text. Small builders make the messages, blocks and
 * model records; a test puts them into an Adapter and ChatParams, runs buildRequest and compares
 * either the encoded body or single members of its JSON. The last two tests call convertMessages
 * and convertTools directly, as these take no adapter. Comparing whole strings pins the key order,
 * the omitted keys and the grouping of messages too, so a change to one of those shows up here.
 * Table cases carry a name that is printed on failure.
 */
#include "internal/provider/anthropic/request.hpp"

#include <gtest/gtest.h>

#include "internal/util/log.hpp"

namespace quarn::provider::anthropic {
namespace {

// A max_tokens of 0 stands for a model with no stated maximum: in the budget table such a model
// lets max_tokens grow to 49152, while a record with 16384 holds it there.
ModelPtr Reasoner(std::string id, int64_t max_tokens = 0) {
  auto m = std::make_shared<Model>();
  m->ID = std::move(id);
  m->Reasoning = true;
  m->MaxTokens = max_tokens;
  return m;
}

Message User(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

// The text of a result can sit in the blocks or in the plain content. With no blocks, as for
// "boom" below, the content is what reaches the wire.
Message ToolResult(std::string id, std::vector<ContentBlock> blocks, std::string content = "") {
  Message m;
  m.Role = "toolResult";
  m.ToolCallID = std::move(id);
  m.Content = std::move(content);
  m.Contents = std::move(blocks);
  return m;
}

ContentBlock TextBlock(std::string text, bool marked = false) {
  ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  // An unmarked block leaves the optional empty, which is different from a marker with an empty
  // type.
  if (marked) b.CacheControl = CacheControl{"ephemeral"};
  return b;
}

ContentBlock Image(std::string data) {
  ContentBlock b;
  b.Type = "image";
  b.Image = ImageContent{};
  b.Image->Data = std::move(data);
  b.Image->MimeType = "image/png";
  return b;
}

std::string Encode(const Adapter& a, const ChatParams& p) {
  return encodeRequest(buildRequest(a, p));
}

TEST(AnthropicRequest, ConversationWithToolsBecomesOneBody) {
  Adapter a;
  // The params name no model, so the id comes from this first record. The record also has to be a
  // reasoning one for the "low" level to produce a thinking member.
  a.models = {Reasoner("claude-sonnet-4-20250514")};

  Message assistant;
  assistant.Role = "assistant";
  ContentBlock thinking;
  thinking.Type = "thinking";
  thinking.Thinking = "look first";
  thinking.Signature = "sig-1";
  ContentBlock call;
  call.Type = "toolCall";
  call.ToolCall = ToolCallBlock{};
  call.ToolCall->ID = "toolu_1";
  call.ToolCall->Name = "read";
  // The number is above the int64 maximum of 9223372036854775807 and a double would round it, so
  // finding the same digits in the expected body shows that arguments keep their number text.
  call.ToolCall->Arguments = R"({"path":"a.txt","n":12345678901234567890})";
  assistant.Contents = {thinking, call};

  Message error_result = ToolResult("toolu_3", {}, "boom");
  error_result.IsError = true;

  ChatParams p;
  p.SystemPrompt = "Be brief.";
  p.ThinkingLevel = "low";
  // Three tool results in a row become one user message. The empty block of the first adds no
  // blank line, the blank text of the second gives way to a fixed sentence, and its image moves
  // behind all three "tool_result" blocks. The user message after the run stays separate.
  p.Messages = {User("hi"),
                assistant,
                ToolResult("toolu_1", {TextBlock("line 1"), TextBlock(""), TextBlock("line 2")}),
                ToolResult("toolu_2", {TextBlock("   "), Image("iVBOR")}),
                error_result,
                User("thanks")};
  ToolDefinition read{
      .Name = "read", .Description = "Read a file", .Parameters = R"({"type":"object"})"};
  ToolDefinition search{
      .Name = "web_search", .Kind = "hosted", .ProviderType = "anthropic-messages"};
  // With no provider type this hosted tool is left out, so the expected body has a single web
  // search entry, the one from `search`.
  ToolDefinition foreign{.Name = "web_search", .Kind = "hosted"};
  p.Tools = {read, search, foreign};

  // The "low" budget of 4096 is below the default of 16384, so max_tokens stays as it is. The
  // error flag is written for the third result alone; false is expressed by leaving the key out.
  EXPECT_EQ(
      Encode(a, p),
      R"({"model":"claude-sonnet-4-20250514","messages":[)"
      R"({"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"look first","signature":"sig-1"},)"
      R"({"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a.txt","n":12345678901234567890}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"line 1\nline 2"},)"
      R"({"type":"tool_result","tool_use_id":"toolu_2","content":"Tool completed with no output."},)"
      R"({"type":"tool_result","tool_use_id":"toolu_3","content":"boom","is_error":true},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}}]},)"
      R"({"role":"user","content":"thanks"}],)"
      R"("system":"Be brief.",)"
      R"("tools":[{"name":"read","description":"Read a file","input_schema":{"type":"object"}},)"
      R"({"type":"web_search_20250305"}],)"
      R"("tool_choice":{"type":"auto","disable_parallel_tool_use":false},)"
      R"("max_tokens":16384,"stream":true,"thinking":{"type":"enabled","budget_tokens":4096}})");
}

TEST(AnthropicRequest, ThinkingDialectsBudgetsAndLimits) {
  struct Case {
    std::string name;
    std::string level;
    ModelPtr model;
    std::string base_url;
    std::string adapter_format;
    // Zero means that the caller gives no limit, which makes the default of 16384 the starting
    // point.
    int64_t max_tokens;
    std::string thinking;  // "" for none
    std::string effort;    // "" for none
    int64_t want_max_tokens;
  };
  auto plain = Reasoner("claude-sonnet-4-20250514");
  auto capped = Reasoner("claude-sonnet-4-20250514", 16384);
  auto roomy = Reasoner("claude-sonnet-4-20250514", 64000);
  // A copy is needed here: clearing the flag through the shared pointer would change `plain` for
  // the other cases too.
  auto not_reasoning = std::make_shared<Model>(*plain);
  not_reasoning->Reasoning = false;
  // The id says nothing about the dialect, so only the compat flag can make this model adaptive.
  auto forced = Reasoner("my-model");
  forced->Compat = ModelCompat{};
  forced->Compat->ForceAdaptiveThinking = true;
  const std::string vendor = "https://api.anthropic.com";
  const std::string deepseek = "https://api.deepseek.com/anthropic";
  const std::string enabled = R"({"type":"enabled"})";
  const std::string adaptive = R"({"type":"adaptive","display":"summarized"})";
  auto budget = [](int n) {
    return R"({"type":"enabled","budget_tokens":)" + std::to_string(n) + "}";
  };
  // For "high" the budget is 32768. Without a cap max_tokens becomes 32768 + 16384 = 49152. When
  // the model's maximum stops that, the budget ends 1024 below it: 64000 - 1024 = 62976 and 16384
  // - 1024 = 15360. A caller's 8000 is smaller than the medium budget, giving 10240 + 8000 =
  // 18240, while 30000 already exceeds the low budget of 4096 and is not raised.
  const Case cases[] = {
      {"off sends nothing", "off", plain, vendor, "", 0, "", "", 16384},
      {"empty level is on", "", plain, vendor, "", 0, budget(10240), "", 16384},
      {"not a reasoning model", "high", not_reasoning, vendor, "", 0, "", "", 16384},
      {"unknown model id", "high", nullptr, vendor, "", 0, "", "", 16384},
      {"minimal", "minimal", plain, vendor, "", 0, budget(1024), "", 16384},
      // A budget at or above max_tokens is refused by the service: the answer keeps its room
      // within the model's maximum, or the budget shrinks to fit under it.
      {"high raises max_tokens", "high", plain, vendor, "", 0, budget(32768), "", 49152},
      {"high within the model's maximum", "high", roomy, vendor, "", 0, budget(32768), "", 49152},
      {"max clamped under the model's maximum", "max", roomy, vendor, "", 0, budget(62976), "",
       64000},
      {"budget clamped under a small maximum", "high", capped, vendor, "", 0, budget(15360), "",
       16384},
      {"caller's limit kept as answer room", "medium", roomy, vendor, "", 8000, budget(10240), "",
       18240},
      {"caller's roomy limit untouched", "low", roomy, vendor, "", 30000, budget(4096), "", 30000},
      {"opus 4.6 is adaptive", "xhigh", Reasoner("claude-opus-4-6-20260101"), vendor, "", 0,
       adaptive, "xhigh", 16384},
      {"forced adaptive", "", forced, vendor, "", 0, adaptive, "high", 16384},
      {"adaptive by adapter format", "minimal", plain, vendor, "adaptive", 0, adaptive, "low",
       16384},
      {"deepseek by host", "high", plain, deepseek, "", 0, enabled, "high", 16384},
      {"deepseek xhigh", "xhigh", plain, deepseek, "", 0, enabled, "max", 16384},
      {"xiaomi by host", "high", plain, "https://api.xiaomimimo.com/anthropic", "", 0, enabled, "",
       16384},
      {"adapter format wins over host", "high", plain, deepseek, "xiaomi", 0, enabled, "", 16384},
  };
  for (const auto& c : cases) {
    Adapter a;
    a.baseURL = c.base_url;
    a.thinkingFormat = c.adapter_format;
    // A null model leaves the adapter's list empty, so the id set below matches no record and no
    // thinking is sent, even at level "high".
    if (c.model) a.models = {c.model};
    ChatParams p;
    p.ModelID = c.model ? c.model->ID : "claude-unknown";
    p.ThinkingLevel = c.level;
    p.MaxTokens = c.max_tokens;
    p.Messages = {User("x")};
    anthropicRequest req = buildRequest(a, p);
    ordered_json j = req;
    // The check for the key has to come first: operator[] on a mutable JSON object would insert a
    // null member for a missing key.
    EXPECT_EQ(j.contains("thinking") ? WriteJSON(j["thinking"]) : "", c.thinking) << c.name;
    EXPECT_EQ(req.output_config ? req.output_config->effort : "", c.effort) << c.name;
    EXPECT_EQ(req.max_tokens, c.want_max_tokens) << c.name;
    // The adaptive form and the bare "enabled" form have no budget, so the limit is checked only
    // where one is present. It must be strictly below max_tokens.
    if (req.thinking && req.thinking->budget_tokens) {
      EXPECT_LT(*req.thinking->budget_tokens, req.max_tokens) << c.name;
    }
  }
}

TEST(AnthropicRequest, CacheMarkersFollowTheSwitch) {
  ChatParams p;
  p.SystemPrompt = "sys";
  Message marked = User("");
  // One marked text block stays a list when markers are on, because a plain string has no place
  // for the marker. The unmarked block in `single` collapses to a string in both runs.
  marked.Contents = {TextBlock("keep me", true)};
  Message single = User("");
  single.Contents = {TextBlock("plain")};
  // The marker sits on an empty block that adds nothing to the text. It still counts: with the
  // switch on, it ends up on the "tool_result" block itself.
  p.Messages = {marked, single, ToolResult("t1", {TextBlock("", true), TextBlock("out")})};

  Adapter on;
  on.cacheControlEnabled = true;
  EXPECT_EQ(
      Encode(on, p),
      R"({"model":"claude-sonnet-4-20250514","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"keep me","cache_control":{"type":"ephemeral"}}]},)"
      R"({"role":"user","content":"plain"},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"out",)"
      R"("cache_control":{"type":"ephemeral"}}]}],)"
      R"("system":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}],)"
      R"("max_tokens":16384,"stream":true})");

  // The same params with a default adapter lose all markers, and the system prompt goes back from
  // a block list to a plain string. Neither run names a model, so the built-in id is used.
  Adapter off;
  EXPECT_EQ(
      Encode(off, p),
      R"({"model":"claude-sonnet-4-20250514","messages":[)"
      R"({"role":"user","content":"keep me"},{"role":"user","content":"plain"},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"out"}]}],)"
      R"("system":"sys","max_tokens":16384,"stream":true})");
}

TEST(AnthropicRequest, SamplingAndToolChoiceFollowTheModelRecord) {
  ToolDefinition tool{.Name = "read", .Parameters = R"({"type":"object"})"};
  // Both flags are optional so that a case can tell "not stated" from an explicit false.
  auto with_compat = [](std::optional<bool> disable, std::optional<bool> tool_choice) {
    auto m = std::make_shared<Model>();
    m->ID = "m";
    m->Compat = ModelCompat{};
    m->Compat->DisableSamplingParams = disable;
    m->Compat->SupportsToolChoice = tool_choice;
    return m;
  };
  struct Case {
    std::string name;
    ModelPtr model;
    std::optional<bool> parallel;
    bool sampling;
    std::string choice;
  };
  auto no_compat = std::make_shared<Model>();
  no_compat->ID = "m";
  // Sampling values are sent only when the record explicitly says they are not disabled; a missing
  // record or an unset flag drops them. The parallel setting is inverted on the wire: false gives
  // "disable_parallel_tool_use":true, while true and unset both give false.
  const Case cases[] = {
      {"no compat record", no_compat, std::nullopt, false,
       R"({"type":"auto","disable_parallel_tool_use":false})"},
      {"sampling allowed explicitly", with_compat(false, std::nullopt), false, true,
       R"({"type":"auto","disable_parallel_tool_use":true})"},
      {"sampling disabled", with_compat(true, std::nullopt), true, false,
       R"({"type":"auto","disable_parallel_tool_use":false})"},
      {"tool choice unsupported", with_compat(std::nullopt, false), std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    Adapter a;
    a.models = {c.model};
    ChatParams p;
    p.ModelID = "m";
    p.Temperature = 0.3;
    p.TopP = 0.9;
    p.Tools = {tool};
    // Without a setting the whole options record stays absent, which covers the default path as
    // well.
    if (c.parallel) {
      p.ResponseOptions = ResponseOptions{};
      p.ResponseOptions->ParallelTools = c.parallel;
    }
    ordered_json j = buildRequest(a, p);
    EXPECT_EQ(j.contains("temperature") && j.contains("top_p"), c.sampling) << c.name;
    EXPECT_EQ(j.contains("tool_choice") ? WriteJSON(j["tool_choice"]) : "", c.choice) << c.name;
  }
}

TEST(AnthropicRequest, UnusableArgumentsAndUnsupportedMedia) {
  // Has to exist before the conversion runs, so that the warning is in its text when it is read at
  // the end.
  log::CaptureForTest capture;
  Message assistant;
  assistant.Role = "assistant";
  ContentBlock call;
  call.Type = "toolCall";
  // Arguments that do not parse are replaced by an empty object and reported by a warning that
  // names the tool. The call below, with no arguments, gets the same empty object.
  call.ToolCall = ToolCallBlock{.ID = "t", .Name = "bash", .Arguments = "{not json"};
  ContentBlock empty_call;
  empty_call.Type = "toolCall";
  empty_call.ToolCall = ToolCallBlock{.ID = "u", .Name = "ls"};
  assistant.Contents = {call, empty_call};
  // The audio block turns into a notice, and that text is used instead of the content "fallback".
  // The image block without data adds nothing.
  Message media = User("fallback");
  ContentBlock audio;
  audio.Type = "audio";
  ContentBlock no_image;
  no_image.Type = "image";
  media.Contents = {audio, no_image};
  // Its only block yields nothing, so here the message falls back to its plain content.
  Message nothing_usable = User("just text");
  nothing_usable.Contents = {no_image};

  auto messages = convertMessages({assistant, media, nothing_usable}, false);
  ordered_json j = messages;
  EXPECT_EQ(
      WriteJSON(j),
      R"([{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"bash","input":{}},)"
      R"({"type":"tool_use","id":"u","name":"ls","input":{}}]},)"
      R"({"role":"user","content":"[audio unavailable: this provider does not support audio )"
      R"(input; the original file remains available in the project workspace]"},)"
      R"({"role":"user","content":"just text"}])");
  // Only the start of the line is compared, because what follows the last colon is the detail of
  // the failure.
  EXPECT_NE(capture.Text().find("Warning: failed to unmarshal tool call arguments for bash: "),
            std::string::npos)
      << capture.Text();
}

TEST(AnthropicRequest, HostedToolsByName) {
  struct Case {
    std::string name, provider_type, want;
  };
  // The provider type decides how a name is written: "web_search" gets the dated type for the two
  // messages spellings and the plain one for "responses". An empty want means that the tool is
  // dropped, as for image generation under "messages".
  const Case cases[] = {
      {"web_search", "messages", "web_search_20250305"},
      {"web_search", "anthropic-messages", "web_search_20250305"},
      {"web_search", "responses", "web_search"},
      {"openai_responses_web_search", "openai-responses", "web_search"},
      {"image_generation", "responses", "image_generation"},
      {"image_generation", "messages", ""},
      {"web_search", "", ""},
  };
  for (const auto& c : cases) {
    auto tools = convertTools(
        {ToolDefinition{.Name = c.name, .Kind = "hosted", .ProviderType = c.provider_type}});
    EXPECT_EQ(tools.empty() ? "" : tools[0].type, c.want) << c.name << "/" << c.provider_type;
    if (!tools.empty()) {
      // A hosted tool is written with its type alone: no name, description or schema key.
      EXPECT_EQ(WriteJSON(ordered_json(tools[0])), R"({"type":")" + c.want + R"("})");
    }
  }
}

}  // namespace
}  // namespace quarn::provider::anthropic
