/*
 * Checks the title code without a model: a scripted provider replays fixed stream events and
 * records the request it was given. The helpers build events, messages and a generator around that
 * provider, so each test states only the script, the conversation and the expected outcome.
 * Normalize and Fallback are tested directly first, since Generate's results rest on both.
 */
#include "internal/ai/title/title.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quarn::title {
namespace {

using provider::StreamEvent;
using provider::StreamEventType;

// Answers every chat with the scripted events and keeps the last request.
class ScriptProvider final : public provider::Provider {
 public:
  explicit ScriptProvider(std::vector<StreamEvent> events) : events_(std::move(events)) {}
  std::string API() const override { return "openai-chat"; }
  // Queues the whole script and closes the channel before returning, so no second thread is
  // needed. The close is what ends Generate's read loop.
  provider::StreamChannel Chat(const Context&, const provider::ChatParams& params) override {
    last = params;
    auto ch = std::make_shared<Channel<StreamEvent>>(provider::kStreamChannelCapacity);
    for (const auto& ev : events_) ch->Send(ev);
    ch->Close();
    return ch;
  }
  provider::ModelPtr GetModel(std::string_view) const override { return nullptr; }
  std::vector<provider::ModelPtr> Models() const override { return {}; }
  std::string Name() const override { return "script"; }
  provider::ChatParams last;

 private:
  std::vector<StreamEvent> events_;
};

StreamEvent text(std::string t) {
  StreamEvent ev{.Type = StreamEventType::kTextDelta};
  ev.TextDelta = std::move(t);
  return ev;
}
// Without an error inside, the event makes Generate report ErrProviderFailed instead.
StreamEvent failure(std::optional<Error> err) {
  StreamEvent ev{.Type = StreamEventType::kError};
  ev.Error = std::move(err);
  return ev;
}
provider::Message user(std::string content) {
  return provider::Message{.Role = "user", .Content = std::move(content)};
}

Generator generatorOf(std::shared_ptr<ScriptProvider> p) {
  auto m = std::make_shared<provider::Model>();
  m->ID = "m1";
  return Generator{p, m};
}

TEST(TitleTest, NormalizeCases) {
  struct Case {
    std::string in, want;
  };
  const std::string sixty(60, 'x');
  std::string cyrillic;
  for (int i = 0; i < 60; ++i) cyrillic += "\xd0\xb6";  // "ж", two bytes each
  std::string cyrillic50;
  for (int i = 0; i < 50; ++i) cyrillic50 += "\xd0\xb6";
  // In the first case the marks at both ends go while the inner quotes and "#1" stay. The Cyrillic
  // case has 60 letters in 120 bytes and keeps 50 letters, or 100 bytes, which shows that the
  // limit counts code points.
  const Case cases[] = {
      {"## \"Fix the #1 \"bug\" now\"  ", "Fix the #1 \"bug\" now"},
      {"first line\nsecond\r\nthird", "first line second  third"},
      {"`'\"#  \t", ""},
      {sixty, std::string(50, 'x')},
      {cyrillic, cyrillic50},
      {"  " + std::string(49, 'a') + " bc", std::string(49, 'a') + " "},  // cut, not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;
}

TEST(TitleTest, FallbackTakesTheFirstUsableUserMessage) {
  provider::Message blocks{.Role = "user"};
  // Content is empty, so the blocks are used; the blank middle one is skipped and adds no extra
  // space.
  blocks.Contents = {{.Type = "text", .Text = "Hello"},
                     {.Type = "text", .Text = "  "},
                     {.Type = "text", .Text = "world"}};
  EXPECT_EQ(Fallback({blocks}), "Hello world");
  provider::Message assistant{.Role = "assistant", .Content = "not me"};
  // The first user message holds only blanks and quotes, cleans to nothing and is passed over for
  // the next.
  EXPECT_EQ(Fallback({assistant, user("  \"\" "), user("# Second one")}), "Second one");
  EXPECT_EQ(Fallback({assistant}), "");
}

TEST(TitleTest, GenerateAsksOnceAndCleansTheAnswer) {
  // The deltas join to `# "Deploy plan"` and a line break before cleaning, so marks opened in one
  // delta and closed in another are still stripped. The empty third event adds nothing.
  auto p = std::make_shared<ScriptProvider>(
      std::vector<StreamEvent>{text("# \"Deploy"), text(" plan\"\n"), {}});
  auto got = generatorOf(p).Generate(Context::Background(), {user("how do I deploy")});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "Deploy plan");
  // The caller's one message plus the title request appended after it.
  ASSERT_EQ(p->last.Messages.size(), 2u);
  EXPECT_EQ(p->last.Messages[1].Role, "user");
  EXPECT_EQ(p->last.Messages[1].Content, kRequestText);
  EXPECT_EQ(p->last.SystemPrompt, kSystemPrompt);
  EXPECT_EQ(p->last.MaxTokens, 32);
  EXPECT_EQ(p->last.ModelID, "m1");
  EXPECT_TRUE(p->last.Tools.empty());
  EXPECT_FALSE(p->last.Temperature.has_value());
}

TEST(TitleTest, GenerateFallsBackOrFails) {
  auto run = [](std::vector<StreamEvent> events, std::vector<provider::Message> messages) {
    auto p = std::make_shared<ScriptProvider>(std::move(events));
    return generatorOf(p).Generate(Context::Background(), messages);
  };
  // Gives no fallback, so the runs that use it show the error itself.
  provider::Message empty_user = user("");
  // An error event: the fallback when there is one, else the event's error or our own.
  auto a = run({text("ignored"), failure(Error("API error 500"))}, {user("my question")});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "my question");
  auto b = run({failure(Error("API error 500"))}, {empty_user});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "API error 500");
  auto c = run({failure(std::nullopt)}, {empty_user});
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsError(c.error(), ErrProviderFailed));
  // Only blanks and quotes came back.
  auto d = run({text("  \"\" ")}, {user("fallback text")});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "fallback text");
  auto e = run({text(" '' ")}, {empty_user});
  ASSERT_FALSE(e);
  EXPECT_TRUE(IsError(e.error(), ErrEmptyTitle));
  // The script has a usable answer, but an empty conversation is refused before the provider is
  // asked.
  auto f = run({text("x")}, {});
  ASSERT_FALSE(f);
  EXPECT_TRUE(IsError(f.error(), ErrEmptyTitle));

  // Both members are null here; the provider is checked first, so its error wins.
  EXPECT_TRUE(
      IsError(Generator{}.Generate(Context::Background(), {user("x")}).error(), ErrNilProvider));
  Generator no_model{std::make_shared<ScriptProvider>(std::vector<StreamEvent>{}), nullptr};
  EXPECT_TRUE(IsError(no_model.Generate(Context::Background(), {user("x")}).error(), ErrNilModel));
}

}  // namespace
}  // namespace quarn::title
