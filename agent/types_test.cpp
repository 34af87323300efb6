/*
 * Checks the image mappings, the usage arithmetic, the status predicates and the JSON form of
 * ModelCompat. Two small builders fill just the fields a case depends on and leave the rest at
 * their defaults. Expected values are worked out by hand or recomputed from the prices, so a
 * change to a formula shows up as a changed number.
 */
#include "agent/types.hpp"

#include <gtest/gtest.h>

#include "agent/provider.hpp"

namespace quarn::sdk {
namespace {

// Leaves Cropped false and the crop box zero, so a test that wants a crop sets those fields
// itself.
ImageContent Resized(int64_t w, int64_t h, int64_t ow, int64_t oh) {
  ImageContent img;
  img.Width = w;
  img.Height = h;
  img.OriginalWidth = ow;
  img.OriginalHeight = oh;
  return img;
}

TEST(ImageContentTest, MapsPointsBackToTheOriginal) {
  ImageContent halved = Resized(500, 250, 1000, 500);
  MappedPoint p = halved.MapPointToOriginal(100, 50);
  EXPECT_TRUE(p.ok);
  EXPECT_DOUBLE_EQ(p.X, 200);
  EXPECT_DOUBLE_EQ(p.Y, 100);

  // The 400x200 crop box, not the 1000x500 original, sets the ratio: 400 / 200 = 2, then the
  // offset is added, 10 * 2 + 300 = 320.
  ImageContent cropped = Resized(200, 100, 1000, 500);
  cropped.Cropped = true;
  cropped.CropX = 300;
  cropped.CropY = 200;
  cropped.CropWidth = 400;
  cropped.CropHeight = 200;
  p = cropped.MapPointToOriginal(10, 10);
  EXPECT_TRUE(p.ok);
  EXPECT_DOUBLE_EQ(p.X, 320);
  EXPECT_DOUBLE_EQ(p.Y, 220);

  MappedRect r = halved.MapRectToOriginal(10, 20, 30, 40);
  EXPECT_TRUE(r.ok);
  EXPECT_DOUBLE_EQ(r.X, 20);
  EXPECT_DOUBLE_EQ(r.Y, 40);
  EXPECT_DOUBLE_EQ(r.Width, 60);
  EXPECT_DOUBLE_EQ(r.Height, 80);

  // Half of the sent 500x250 is (250, 125), which the ratio of 2 then doubles.
  p = halved.MapNormalizedPointToOriginal(0.5, 0.5, 1);
  EXPECT_TRUE(p.ok);
  EXPECT_DOUBLE_EQ(p.X, 500);
  EXPECT_DOUBLE_EQ(p.Y, 250);
  // 500 of 1000 is half of each side, 250x125 as sent and 500x250 on the original.
  MappedRect nr = halved.MapNormalizedRectToOriginal(0, 0, 500, 500, 1000);
  EXPECT_TRUE(nr.ok);
  EXPECT_DOUBLE_EQ(nr.Width, 500);
  EXPECT_DOUBLE_EQ(nr.Height, 250);
}

TEST(ImageContentTest, MappingFailsWithoutTheSizesItNeeds) {
  // Each image trips a different guard: no sent height, no original width, and a crop flag whose
  // box has no size.
  ImageContent no_height = Resized(500, 0, 1000, 500);
  ImageContent no_original = Resized(500, 250, 0, 500);
  ImageContent empty_crop = Resized(500, 250, 1000, 500);
  empty_crop.Cropped = true;
  for (const ImageContent& img : {no_height, no_original, empty_crop}) {
    EXPECT_FALSE(img.MapPointToOriginal(1, 1).ok);
    EXPECT_FALSE(img.MapRectToOriginal(1, 1, 2, 2).ok);
    EXPECT_FALSE(img.MapNormalizedPointToOriginal(1, 1, 10).ok);
    EXPECT_FALSE(img.MapNormalizedRectToOriginal(1, 1, 2, 2, 10).ok);
  }
  // The sizes are all valid here, so only the zero and the negative range can cause the failure.
  ImageContent fine = Resized(500, 250, 1000, 500);
  EXPECT_FALSE(fine.MapNormalizedPointToOriginal(0.5, 0.5, 0).ok);
  EXPECT_FALSE(fine.MapNormalizedRectToOriginal(0, 0, 1, 1, -1).ok);
  // A failed mapping also returns zero coordinates, not the input passed through.
  MappedPoint none = no_height.MapPointToOriginal(7, 7);
  EXPECT_EQ(none.X, 0);
  EXPECT_EQ(none.Y, 0);
}

Usage Tokens(int64_t input, int64_t output, int64_t cache_read, int64_t total) {
  Usage u;
  // CacheWrite stays 0, so the cases exercise cache reads alone.
  u.InputTokens = input;
  u.OutputTokens = output;
  u.CacheRead = cache_read;
  u.TotalTokens = total;
  return u;
}

TEST(UsageTest, CachedTokensCountedInsideTheInputAreNotBilledTwice) {
  struct Case {
    Usage usage;
    int64_t billable;
    int64_t total_input;
  } cases[] = {
      // total - output == input: the cached tokens are part of the input.
      {Tokens(1000, 200, 300, 1200), 700,
       1000},
      // no total: input is billed whole, the prompt is input plus the cache.
      {Tokens(1000, 200, 300, 0), 1000, 1300},
      // the cache exceeds the input: never negative.
      {Tokens(100, 0, 300, 100), 0, 100},
  };
  for (auto& c : cases) {
    // The first case bills 700 * 2 / 1000000 = 0.0014 for input, and its 300 cached tokens cost
    // 0.00015 at the cache price.
    Usage u = c.usage;
    u.CalculateCost(2, 8, 0.5, 1);  // per million tokens
    EXPECT_DOUBLE_EQ(u.Cost.Input, static_cast<double>(c.billable) * 2 / 1000000);
    EXPECT_DOUBLE_EQ(u.Cost.Output, static_cast<double>(u.OutputTokens) * 8 / 1000000);
    EXPECT_DOUBLE_EQ(u.Cost.CacheRead, static_cast<double>(u.CacheRead) * 0.5 / 1000000);
    EXPECT_DOUBLE_EQ(u.Cost.Total,
                     u.Cost.Input + u.Cost.Output + u.Cost.CacheRead + u.Cost.CacheWrite);
    // The prompt size does not depend on the billing clamp: in the last case 100 - 0 is positive,
    // so it is 100 although 300 tokens were cached.
    EXPECT_EQ(u.TotalInputTokens(), c.total_input);
  }
  EXPECT_EQ(TotalInputTokens(nullptr), 0);
}

TEST(TaskStatusTest, OnlyTheFourExactStatusesAreTerminal) {
  for (const char* s : {"success", "error", "canceled", "incomplete"}) {
    EXPECT_TRUE(TaskStatus(s).IsTerminal()) << s;
  }
  EXPECT_TRUE(kTaskSuccess.IsSuccessful());
  // Matching is by exact spelling, so a capital letter or the double-l "cancelled" is not
  // terminal, and neither is an empty status.
  for (const char* s : {"Success", "", "running", "cancelled"}) {
    EXPECT_FALSE(TaskStatus(s).IsTerminal()) << s;
    EXPECT_FALSE(TaskStatus(s).IsSuccessful()) << s;
  }
  EXPECT_FALSE(kTaskError.IsSuccessful());
}

TEST(ModelCompatTest, LeavesEmptyKeysOutAndReadsThemBack) {
  ModelCompat c;
  EXPECT_EQ(WriteJSON(ordered_json(c)), "{}");
  c.ThinkingFormat = "qwen";
  // Guards against a writer that drops every false value: an unset key and an explicit false must
  // stay distinguishable after the round trip.
  c.SupportsStore = false;  // present and false is not empty
  c.SendSessionAffinityHeaders = true;
  std::string text = WriteJSON(ordered_json(c));
  EXPECT_EQ(text,
            R"({"thinkingFormat":"qwen","supportsStore":false,"sendSessionAffinityHeaders":true})");
  // Reading into a fresh object and comparing whole values also catches a key that is written but
  // not read back.
  auto doc = ParseJSON(text);
  ASSERT_TRUE(doc);
  ModelCompat back;
  ASSERT_TRUE(ReadOver(*doc, back));
  EXPECT_EQ(back, c);
}

}  // namespace
}  // namespace quarn::sdk
