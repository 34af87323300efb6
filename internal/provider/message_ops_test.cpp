/*
 * Checks the message operations together with the usage, image-mapping and model-input helpers
 * that work beside them. Argument repair is covered first on a single call through a table, then
 * on a whole message, where the source must stay unchanged and a second pass must find nothing to
 * do. The later tests pin limits and arithmetic with small numbers that can be worked out by hand.
 * The fallback-id counter is shared by the whole process, so its test depends on uniqueness and
 * not on exact numbers.
 */
#include "internal/provider/message_ops.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/provider/model.hpp"

namespace quarn::provider {
namespace {

TEST(NormalizeToolCallArguments, RepairsWhatCannotReachAProvider) {
  struct Case {
    std::optional<std::string> args;
    std::string invalid_before;
    std::optional<std::string> args_after;
    std::string invalid_after;
    bool changed;
    bool error;
    bool object;
  };
  // The rows separate four outcomes: absent or null arguments pass unchanged without an object,
  // empty text is repaired without an error, a valid object passes with its parsed form, and
  // anything else is replaced with an error.
  const Case cases[] = {
      {std::nullopt, "", std::nullopt, "", false, false, false},
      {"", "", "{}", "", true, false, true},
      {"null", "", "null", "", false, false, false},
      {R"({"a":1})", "", R"({"a":1})", "", false, false, true},
      {"{bad", "", "{}", "{bad", true, true, false},
      {"[1,2]", "", "{}", "[1,2]", true, true, false},
      // An earlier original text is kept.
      {"{worse", "{bad", "{}", "{bad", true, true, false},
  };
  for (const auto& c : cases) {
    ToolCallBlock call;
    call.Name = "read";
    call.Arguments = c.args;
    call.InvalidArguments = c.invalid_before;
    NormalizedArguments r = NormalizeToolCallArguments(&call);
    // The trace names the input in a failure message; "<absent>" keeps a missing value apart from
    // an empty string.
    SCOPED_TRACE(c.args.value_or("<absent>"));
    EXPECT_EQ(call.Arguments, c.args_after);
    EXPECT_EQ(call.InvalidArguments, c.invalid_after);
    EXPECT_EQ(r.Changed, c.changed);
    EXPECT_EQ(r.Err.has_value(), c.error);
    EXPECT_EQ(r.Object.has_value(), c.object);
    if (r.Err) {
      // The kind must stay recognisable through the wrapping, so callers can test for it without
      // comparing text.
      EXPECT_TRUE(IsError(*r.Err, ErrInvalidToolCallArguments));
      EXPECT_TRUE(r.Err->message().starts_with("invalid tool-call JSON arguments: "))
          << r.Err->message();
    }
  }
  EXPECT_FALSE(NormalizeToolCallArguments(nullptr).Changed);
}

// Three calls give two warnings, in block order; the "ls" call already holds a valid object and
// stays silent.
TEST(NormalizeMessage, RepairsACopyAndWarnsPerCall) {
  Message m = NewAssistantMessage({});
  auto add_call = [&](std::string name, std::string args) {
    ContentBlock b;
    b.Type = "toolCall";
    b.ToolCall = ToolCallBlock{.ID = "id", .Name = std::move(name), .Arguments = std::move(args)};
    m.Contents.push_back(std::move(b));
  };
  add_call("read", "");
  add_call("bash", "{bad");
  add_call("ls", "{}");
  // Passing the named message selects the copying overload. With std::move the later checks on m
  // would no longer show that the source is preserved.
  NormalizedMessage n = NormalizeMessage(m);
  EXPECT_EQ(n.Warnings, (std::vector<std::string>{R"(tool "read": empty arguments)",
                                                  R"(tool "bash": invalid JSON arguments)"}));
  EXPECT_EQ(n.Message.Contents[0].ToolCall->Arguments, "{}");
  EXPECT_EQ(n.Message.Contents[1].ToolCall->InvalidArguments, "{bad");
  // The original is untouched.
  EXPECT_EQ(m.Contents[0].ToolCall->Arguments, "");
  EXPECT_EQ(m.Contents[1].ToolCall->Arguments, "{bad");
  // A second pass finds nothing left to repair and keeps the original text.
  NormalizedMessage again = NormalizeMessage(n.Message);
  EXPECT_TRUE(again.Warnings.empty());
  EXPECT_EQ(again.Message.Contents[1].ToolCall->InvalidArguments, "{bad");
}

TEST(ClassifyTurn, EmptyOnlyWhenNothingCameBack) {
  // The two records sit on either side of the limits: 1 and 2 are still too small, 2 and 3 are
  // just enough.
  Usage tiny{.Input = 1, .TotalTokens = 2};
  Usage real{.Input = 2, .TotalTokens = 3};
  EXPECT_EQ(ClassifyTurn("", "", {}, &tiny, ""), TurnClass::kEmpty);
  EXPECT_EQ(ClassifyTurn("", "", {}, &real, ""), TurnClass::kNormal);
  EXPECT_EQ(ClassifyTurn("", "", {}, nullptr, "  End_Turn "), TurnClass::kNormal);
  // A stop reason that is present but not in the known list does not save an otherwise empty turn.
  EXPECT_EQ(ClassifyTurn("", "", {}, nullptr, "length"), TurnClass::kEmpty);
  EXPECT_EQ(ClassifyTurn("x", "", {}, nullptr, ""), TurnClass::kNormal);
  EXPECT_EQ(ClassifyTurn("", "r", {}, nullptr, ""), TurnClass::kNormal);
  EXPECT_EQ(ClassifyTurn("", "", {ToolCallBlock{}}, nullptr, ""), TurnClass::kNormal);
}

TEST(ValidateAttachmentReference, AcceptsOnlyShortPlainIds) {
  // 128 characters is the longest accepted length; the list of bad values starts its length check
  // at 129.
  for (std::string ok : {std::string("file-abc_123"), std::string(128, 'a')}) {
    EXPECT_TRUE(ValidateAttachmentReferenceForResolver(ok)) << ok;
  }
  for (std::string bad : {std::string(""), std::string(129, 'a'), std::string("file.abc"),
                          std::string("a/b"), std::string("caf\xc3\xa9")}) {
    // The ASSERT stops the test here when a bad value is accepted, since there would then be no
    // error to read below.
    auto st = ValidateAttachmentReferenceForResolver(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "invalid attachment reference");
  }
}

TEST(Constructors, StampTheTimeAndSetTheirRole) {
  Message u = NewUserMessage("hi");
  EXPECT_EQ(u.Role, "user");
  EXPECT_FALSE(u.Timestamp.IsZero());
  EXPECT_FALSE(u.SystemInjected);
  EXPECT_TRUE(NewSystemInjectedUserMessage("x").SystemInjected);
  Message r = NewToolResultMessage("c1", "read", "out", true);
  EXPECT_EQ(r.Role, "toolResult");
  EXPECT_EQ(r.ToolCallID, "c1");
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(r.Contents.empty());
  // A single block with nothing but a type is enough for the contents to be kept.
  Message with =
      NewToolResultMessageWithContents("c1", "read", "", {ContentBlock{.Type = "text"}}, false);
  EXPECT_EQ(with.Contents.size(), 1u);
}

TEST(SmallHelpers, ThinkingLevelsSamplingAndFallbackIds) {
  EXPECT_EQ(NormalizeThinkingLevel("xhigh"), "xhigh");
  EXPECT_EQ(NormalizeThinkingLevel("off"), "off");
  EXPECT_EQ(NormalizeThinkingLevel("High"), "medium");
  EXPECT_EQ(NormalizeThinkingLevel(""), "medium");
  EXPECT_EQ(NormalizeSamplingPtr(std::nullopt), std::nullopt);
  EXPECT_EQ(NormalizeSamplingPtr(0.0), std::optional<double>(0.0));
  EXPECT_EQ(NormalizeSamplingPtr(0.7), std::optional<double>(0.7));

  // Other code in the same process may already have drawn numbers, so the test checks the prefix
  // and not the number after it.
  std::string first = NextToolCallFallbackID("agent_toolcall");
  ASSERT_TRUE(first.starts_with("agent_toolcall_")) << first;
  // Unique across threads.
  std::set<std::string> ids;
  // The mutex protects the set alone. Ids are drawn before it is taken, so the threads really
  // compete for the counter.
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        std::string id = NextToolCallFallbackID("x");
        std::lock_guard lock(mu);
        ids.insert(id);
      }
    });
  }
  // Every thread must be joined before the set is read without the lock; 4 threads with 100 ids
  // each must then leave 400 distinct entries.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 400u);
}

TEST(UsageArithmetic, UncachedInputAndCost) {
  // The total of 120 equals 100 + 20, so the 60 cached tokens lie within the input and 40 remain.
  EXPECT_EQ((Usage{.Input = 100, .Output = 20, .CacheRead = 60, .TotalTokens = 120})
                .UncachedInputTokens(),
            40);
  // Here 120 equals 40 + 20 + 60: the cached tokens were counted beside the input, so 40 is
  // already the uncached part and nothing is subtracted.
  EXPECT_EQ(
      (Usage{.Input = 40, .Output = 20, .CacheRead = 60, .TotalTokens = 120}).UncachedInputTokens(),
      40);
  // Reasoning takes part in the comparison with the total: 100 + 20 + 10 is 130, so the cached 60
  // again lie within the input.
  EXPECT_EQ(
      (Usage{.Input = 100, .Output = 20, .Reasoning = 10, .CacheRead = 60, .TotalTokens = 130})
          .UncachedInputTokens(),
      40);
  // The total matches 10 + 5, yet 60 cached tokens exceed the input of 10; the result stops at 0
  // instead of going negative.
  EXPECT_EQ(
      (Usage{.Input = 10, .Output = 5, .CacheRead = 60, .TotalTokens = 15}).UncachedInputTokens(),
      0);

  // With a total present the prompt is total less output, 30 - 5 = 25, even though Input says 10.
  // Without a total, Input is used.
  EXPECT_EQ((Usage{.Input = 10, .Output = 5, .TotalTokens = 30}).PromptTokens(), 25);
  EXPECT_EQ((Usage{.Input = 10, .Output = 5}).PromptTokens(), 10);
  EXPECT_EQ((Usage{.Input = 10, .CacheRead = 3, .CacheWrite = 2}).TotalInputTokens(), 15);
  EXPECT_EQ(PromptTokens(nullptr), 0);

  Model m;
  // Prices are per million tokens: 1,000,000 input at 2 costs 2, 500,000 output at 10 costs 5,
  // 2,000,000 cache reads at 1 cost 2 and 250,000 cache writes at 4 cost 1, which makes 10. The
  // 999 reasoning tokens add nothing of their own.
  m.Cost = ModelPricing{.Input = 2, .Output = 10, .CacheRead = 1, .CacheWrite = 4};
  Usage u{.Input = 1000000,
          .Output = 500000,
          .Reasoning = 999,
          .CacheRead = 2000000,
          .CacheWrite = 250000};
  u.CalculateCost(&m);
  EXPECT_DOUBLE_EQ(u.Cost.Input, 2);
  EXPECT_DOUBLE_EQ(u.Cost.Output, 5);
  EXPECT_DOUBLE_EQ(u.Cost.CacheRead, 2);
  EXPECT_DOUBLE_EQ(u.Cost.CacheWrite, 1);
  EXPECT_DOUBLE_EQ(u.Cost.Total, 10);
  // Without a model the costs computed before must survive, not be reset to zero.
  Usage untouched = u;
  u.CalculateCost(nullptr);
  EXPECT_EQ(u, untouched);
}

TEST(UsageText, CacheInfoAndFormatUsage) {
  // 50 cached tokens out of 100 + 50 are one third, shown as 33%.
  EXPECT_EQ((Usage{.Input = 100, .CacheRead = 50}).CacheInfo(), "Cache: 33%");
  EXPECT_EQ((Usage{.CacheWrite = 10}).CacheInfo(), "CacheWrite: 10");
  EXPECT_EQ((Usage{.Input = 10}).CacheInfo(), "Cache: 0%");
  EXPECT_EQ(Usage{}.CacheInfo(), "");
  // More cached tokens than the total of 20 must be shown as 100%, not as a larger share.
  EXPECT_EQ((Usage{.Input = 10, .CacheRead = 50, .TotalTokens = 20}).CacheInfo(), "Cache: 100%");
  EXPECT_EQ(CacheInfo(nullptr), "");
  Usage u{.Input = 1, .Output = 2, .TotalTokens = 3};
  EXPECT_EQ(FormatUsage(&u), "{input:1 output:2 total:3}");
  EXPECT_EQ(FormatUsage(nullptr), "nil");
}

TEST(ImageMapping, PointsAndRectsLandOnTheOriginal) {
  ImageContent img;
  img.Width = 500;
  img.Height = 250;
  img.OriginalWidth = 1000;
  img.OriginalHeight = 500;
  // The original is twice as large in both directions, so (100, 50) maps to (200, 100), and a
  // rectangle's width and height double in the same way.
  MappedPoint p = img.MapPointToOriginal(100, 50);
  EXPECT_TRUE(p.ok);
  EXPECT_DOUBLE_EQ(p.X, 200);
  EXPECT_DOUBLE_EQ(p.Y, 100);
  MappedRect r = img.MapRectToOriginal(10, 10, 50, 25);
  EXPECT_TRUE(r.ok);
  EXPECT_DOUBLE_EQ(r.Width, 100);
  EXPECT_DOUBLE_EQ(r.Height, 50);
  // On a scale of 1000, 500 means halfway, which is (500, 250) in the 1000 by 500 original. A
  // scale of 0 has no meaning and must fail.
  MappedPoint n = img.MapNormalizedPointToOriginal(500, 500, 1000);
  EXPECT_TRUE(n.ok);
  EXPECT_DOUBLE_EQ(n.X, 500);
  EXPECT_DOUBLE_EQ(n.Y, 250);
  EXPECT_FALSE(img.MapNormalizedPointToOriginal(1, 1, 0).ok);

  ImageContent crop = img;
  crop.Width = 200;
  crop.Height = 100;
  crop.Cropped = true;
  crop.CropX = 10;
  crop.CropY = 20;
  crop.CropWidth = 400;
  crop.CropHeight = 200;
  // The 200 by 100 picture shows a 400 by 200 region, so a point is doubled and then shifted by
  // the crop origin: 100 * 2 + 10 = 210 and 50 * 2 + 20 = 120.
  MappedPoint c = crop.MapPointToOriginal(100, 50);
  EXPECT_TRUE(c.ok);
  EXPECT_DOUBLE_EQ(c.X, 210);
  EXPECT_DOUBLE_EQ(c.Y, 120);
  // A crop without width gives no usable factor, so mapping must report failure through ok.
  crop.CropWidth = 0;
  EXPECT_FALSE(crop.MapPointToOriginal(1, 1).ok);
  EXPECT_FALSE(ImageContent{}.MapRectToOriginal(0, 0, 1, 1).ok);
}

TEST(ModelSupportsInput, TrimsAndIgnoresCase) {
  Model m;
  // The padded entry shows that the model's own list is trimmed too, not just the kind being asked
  // for.
  m.Input = {"text", " image "};
  EXPECT_TRUE(m.SupportsInput("Image"));
  EXPECT_FALSE(m.SupportsInput(""));
  EXPECT_FALSE(m.SupportsInput("audio"));
  EXPECT_FALSE(SupportsInput(nullptr, "text"));
}

}  // namespace
}  // namespace quarn::provider
