/*
 * Checks the token estimates: images per model family, messages made of blocks, the guard floor
 * for tool results, usage derived from a conversation, and long texts counted repeatedly. Small
 * helpers build models and image messages, which the cases feed to the estimators or to
 * ContextUsageFromMessages. Many expected values are literals, so a changed formula or vocabulary
 * shows up as a wrong number. The last test compares with deepSeekTokenCount instead.
 */
#include "internal/context/tokenizer.hpp"

#include <gtest/gtest.h>

#include "internal/context/context.hpp"
#include "internal/context/deepseek_tokenizer.hpp"

namespace quarn::context {
namespace {

using provider::ContentBlock;
using provider::ImageContent;
using provider::Message;

provider::ModelPtr ModelOf(std::string provider_id, std::string id) {
  auto m = std::make_shared<provider::Model>();
  m->Provider = std::move(provider_id);
  m->ID = std::move(id);
  return m;
}

// With no image the block still has type "image", which is how the flat 1200 for an image without
// content is reached.
Message ImageMessage(std::optional<ImageContent> image, std::string role = "user") {
  Message m;
  m.Role = std::move(role);
  ContentBlock b;
  b.Type = "image";
  b.Image = std::move(image);
  m.Contents.push_back(std::move(b));
  return m;
}

ImageContent Sized(int64_t w, int64_t h, std::string detail = "") {
  ImageContent img;
  img.Width = w;
  img.Height = h;
  img.Detail = std::move(detail);
  return img;
}

TEST(TokenEstimator, ImageRulesPerFamily) {
  struct Case {
    const char* name;
    provider::ModelPtr model;  // null: generic estimator
    std::optional<ImageContent> image;
    int64_t tokens;
  };
  ImageContent big_unsized;
  big_unsized.Data = std::string(100000, 'A');
  ImageContent small_unsized;
  small_unsized.Data = std::string(2000, 'A');
  // 1024 by 1024 covers 2 by 2 tiles of 512 pixels: 4 * 800 = 3200 generically, 4 * 170 + 85 = 765
  // by the OpenAI rule. The detail " Low " shows that case and surrounding spaces do not matter.
  // Unsized data of 100000 bytes gives 100000 / 4 = 25000, while 2000 bytes stay under the 4800
  // limit and get 1200.
  const std::vector<Case> cases = {
      {"no content, generic", nullptr, std::nullopt, 1200},
      {"no content, model", ModelOf("openai", "gpt-4o"), std::nullopt, 1200},
      {"1024 generic", nullptr, Sized(1024, 1024), 3200},
      {"1024 openai", ModelOf("openai", "gpt-4o"), Sized(1024, 1024), 765},
      {"1024 openai low", ModelOf("openai", "gpt-4o"), Sized(1024, 1024, " Low "), 85},
      {"1024 grok", ModelOf("xai", "grok-4"), Sized(1024, 1024), 765},
      {"1024 gemini", ModelOf("google", "gemini-2.5-pro"), Sized(1024, 1024), 1032},
      {"300 gemini", ModelOf("google", "gemini-2.5-pro"), Sized(300, 300), 258},
      {"1024 qwen", ModelOf("alibaba", "qwen-vl-max"), Sized(1024, 1024), 1369},
      {"1024 anthropic", ModelOf("anthropic", "claude-sonnet-4"), Sized(1024, 1024), 1369},
      {"no family rule", ModelOf("acme", "mystery-model"), Sized(1024, 1024), 3200},
      {"unsized large, generic", nullptr, big_unsized, 25000},
      {"unsized large, model", ModelOf("openai", "gpt-4o"), big_unsized, 25000},
      {"unsized small", nullptr, small_unsized, 1200},
  };
  for (const Case& c : cases) {
    auto est = ResolveTokenEstimator(c.model);
    EXPECT_EQ(est->EstimateTokens(ImageMessage(c.image)), c.tokens) << c.name;
  }
}

TEST(TokenEstimator, CountsBlocksOnlyWhenAMessageHasThem) {
  GenericTokenEstimator est;
  Message plain;
  plain.Content = "Hello, world!";
  EXPECT_EQ(est.EstimateTokens(plain), 4);

  Message mixed = plain;
  mixed.Content = "this text is ignored because the message has blocks";
  mixed.Contents.push_back({.Type = "text", .Text = "Hello, world!"});
  mixed.Contents.push_back({.Type = "thinking", .Thinking = "12345"});
  // Audio, video and file blocks add nothing to the expected sum below.
  mixed.Contents.push_back({.Type = "audio"});
  mixed.Contents.push_back({.Type = "video"});
  mixed.Contents.push_back({.Type = "file"});
  ContentBlock call{.Type = "toolCall"};
  call.ToolCall = provider::ToolCallBlock{.ID = "c1", .Name = "read", .Arguments = "{}"};
  mixed.Contents.push_back(call);
  // 4 for the text, 2 for the thinking, the tool name and its arguments.
  EXPECT_EQ(est.EstimateTokens(mixed),
            4 + 2 + EstimateTextTokens("read") + EstimateTextTokens("{}"));
  EXPECT_EQ(est.EstimateMessagesTokens({plain, mixed}),
            est.EstimateTokens(plain) + est.EstimateTokens(mixed));
}

// 10000 bytes set a floor of 10000 / 4 = 2500. The same content under the role "user" gets the
// plain estimate, and a null estimator stands for the generic one.
TEST(EstimateGuardTokens, ToolResultsWeighAtLeastAQuarterOfTheirBytes) {
  Message result;
  result.Role = "toolResult";
  result.Content = std::string(10000, '\x01');  // the tokenizer drops nothing here: one piece
  Message user = result;
  user.Role = "user";
  GenericTokenEstimator est;
  EXPECT_GE(EstimateGuardTokens(&est, result), 2500);
  EXPECT_EQ(EstimateGuardTokens(nullptr, user), est.EstimateTokens(user));

  Message image_result = ImageMessage(Sized(1024, 1024), "toolResult");
  EXPECT_GE(EstimateGuardTokens(nullptr, image_result), 3200);
  // A tool result of short text keeps its token count.
  Message short_result;
  short_result.Role = "toolResult";
  short_result.Content = "Hello, world!";
  // The 13 bytes give a floor of about 3, below the 4 tokens, so the larger value stays.
  EXPECT_EQ(EstimateGuardTokens(nullptr, short_result), 4);
}

TEST(ContextUsageFromMessages, StartsFromTheLastReportedUsage) {
  Message user;
  user.Role = "user";
  user.Content = "Hello, world!";  // 4 tokens
  Message answer;
  answer.Role = "assistant";
  answer.Content = "ignored: covered by its usage";
  answer.Usage = provider::Usage{.Output = 200, .CacheRead = 100, .TotalTokens = 1000};
  Message after = ImageMessage(std::nullopt);  // 1200 tokens

  // The reported total less its output is the prompt: 1000 - 200 = 800. Adding the 1200 of the
  // message that follows gives 2000, and taking off the 100 cached tokens leaves 1900 as input.
  // The 4 tokens of the first message are already inside the reported usage and are not added
  // again.
  ContextUsage usage = ContextUsageFromMessages({user, answer, after}, nullptr);
  EXPECT_EQ(usage.Tokens, 2000);
  EXPECT_EQ(usage.TotalTokens, 2000);
  EXPECT_EQ(usage.Input, 1900);
  EXPECT_EQ(usage.CacheRead, 100);
  EXPECT_EQ(usage.CacheWrite, 0);
  EXPECT_EQ(usage.ContextWindow, 0);
  EXPECT_FALSE(usage.Percent.has_value());

  // Without usage, every message is estimated; an assistant usage without prompt tokens is
  // passed over.
  Message empty_usage = answer;
  empty_usage.Usage = provider::Usage{};
  usage = ContextUsageFromMessages({user, empty_usage}, nullptr);
  EXPECT_EQ(usage.Tokens, 4 + GenericTokenEstimator().EstimateTokens(empty_usage));
  EXPECT_EQ(usage.Input, usage.Tokens);

  // Input falls back to the usage's own input when the cache exceeds the prompt.
  answer.Usage = provider::Usage{.Input = 30, .CacheRead = 500, .TotalTokens = 0};
  // With a total of 0 the prompt is built from its parts, 30 + 500 = 530.
  usage = ContextUsageFromMessages({answer}, nullptr);
  EXPECT_EQ(usage.Tokens, 530);
  EXPECT_EQ(usage.Input, 30);
}

TEST(ContextUsage, JSONLeavesOutAnAbsentPercent) {
  ContextUsage usage{.Tokens = 5, .TotalTokens = 5, .Input = 4, .CacheRead = 1};
  // ordered_json keeps keys in insertion order, which lets the test compare the whole string.
  ordered_json j = usage;
  EXPECT_EQ(WriteJSON(j),
            R"({"tokens":5,"total_tokens":5,"input":4,"cache_read":1,"cache_write":0,)"
            R"("context_window":0})");
  usage.ContextWindow = 10;
  usage.Percent = 50;
  j = usage;
  EXPECT_EQ(j["percent"], 50.0);
}

}  // namespace

// A long text counted before answers from memory; texts of the same length but other content,
// or the same text again after others, keep their own counts.
TEST(EstimateTextTokens, RemembersLongTextsByContent) {
  const std::string base(600, 'a');
  std::string other = base;
  // One changed byte in the middle keeps the length at 600, so a memory keyed by length or by the
  // ends of the text would return the wrong count.
  other[300] = ' ';
  const std::string words = "the quick brown fox jumps over the lazy dog " + std::string(300, 'x');
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {{"repeated letters", base}, {"one space among them", other},
                        {"words", words},           {"again", base},
                        {"short", "short text"},    {"again after others", other}};
  // The order of the cases matters: base and other come back after different texts were counted in
  // between.
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateTextTokens(c.text), deepSeekTokenCount(c.text)) << c.name;
  }
  // Without this difference the loop could not tell a mixed-up entry from a right one.
  EXPECT_NE(EstimateTextTokens(base), EstimateTextTokens(other));
}

}  // namespace quarn::context
