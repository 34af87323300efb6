// Preparing real images of every input format under policies.
#include "internal/imageproc/prepare.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/imageproc/codec.hpp"
#include "internal/imageproc/test_images.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::imageproc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;

// The expectation is non-fatal, so on an unexpected success the failure is recorded and the empty
// string returned makes the caller's own comparison fail too. The ternary keeps error() from being
// asked of a result that holds a value.
std::string ErrorOf(const Result<PreparedImage>& r) {
  EXPECT_FALSE(r) << "expected an error";
  return r ? std::string() : r.error().message();
}

// The sent bytes decoded again: the check that they are a real image of the stated size.
Image Redecode(const PreparedImage& p) {
  auto image = Decode(p.Data);
  EXPECT_TRUE(image) << (image ? "" : image.error().message());
  // The failed decode has already been recorded above; returning here keeps the comparisons below
  // from dereferencing a missing image.
  if (!image) return {};
  EXPECT_EQ(image->Width, p.Width);
  EXPECT_EQ(image->Height, p.Height);
  // Sniffing the bytes ties the stated type to the real encoding, so a wrong label fails even when
  // the image decodes well.
  EXPECT_EQ(SniffMediaType(p.Data), p.MediaType);
  EXPECT_EQ(p.Bytes, int64_t(p.Data.size()));
  return std::move(*image);
}

TEST(Codec, SniffsAndInspectsEveryInputFormat) {
  Image image = Gradient(30, 20);
  const std::pair<std::string, std::string_view> cases[] = {{WritePNG(image), "png"},
                                                            {WriteJPEG(image), "jpeg"},
                                                            {WriteGIF(image), "gif"},
                                                            {WriteWebP(image), "webp"}};
  for (const auto& [data, format] : cases) {
    auto info = Inspect(data);
    ASSERT_TRUE(info) << format << ": " << info.error().message();
    EXPECT_EQ(info->Format, format);
    EXPECT_EQ(info->Width, 30);
    EXPECT_EQ(info->Height, 20);
    auto decoded = Decode(data);
    ASSERT_TRUE(decoded) << format;
    EXPECT_EQ(decoded->Width, 30);
    // Each format decodes to four bytes per pixel, JPEG included although it has no alpha: 30 × 20
    // × 4 = 2400.
    EXPECT_EQ(decoded->Pixels.size(), 30u * 20u * 4u);
  }
  // Format names match regardless of case, an unknown one maps to the generic binary type, and
  // unrecognised bytes sniff as an empty string rather than as that generic type.
  EXPECT_EQ(MediaTypeForFormat("PNG"), "image/png");
  EXPECT_EQ(MediaTypeForFormat("bmp"), "application/octet-stream");
  EXPECT_EQ(SniffMediaType("BM...."), "");
}

TEST(Codec, GIFTransparencyAndWebPAlphaSurviveDecoding) {
  Image image = Image::Filled(8, 8, 10, 0, 0);
  // A single clear pixel must be enough for HasTransparency.
  image.At(3, 4)[3] = 0;
  auto gif = Decode(WriteGIF(image, true));
  ASSERT_TRUE(gif);
  EXPECT_TRUE(HasTransparency(*gif));
  EXPECT_EQ(gif->At(3, 4)[3], 0);
  // The fixture picks the palette entry by red value, so index 10 decodes as (10, 245, 5). Red is
  // the one channel that survives, which is why only red is compared.
  EXPECT_EQ(gif->At(0, 0)[0], 10);
  auto webp = Decode(WriteWebP(image));
  ASSERT_TRUE(webp);
  EXPECT_TRUE(HasTransparency(*webp));
  // The same pixels written without the flag: the GIF writer then ignores alpha, so the hole is
  // gone from the file itself.
  EXPECT_FALSE(HasTransparency(*Decode(WriteGIF(image, false))));
}

TEST(ScaledDimensions, RoundsToNearestAndKeepsAtLeastOnePixel) {
  struct Case {
    int64_t w, h, edge, want_w, want_h;
    double scale;
  };
  // In the first row 1568 / 4000 = 0.392 and 3000 × 0.392 = 1176. A side equal to the edge, or an
  // edge of 0, leaves the size alone with scale 1. The expected scale is the exact ratio, not one
  // derived from the rounded sides: 10000x1 keeps 0.01 although its height ends as 1.
  const Case cases[] = {
      {4000, 3000, 1568, 1568, 1176, 0.392},
      {1200, 800, 1568, 1200, 800, 1},
      {1568, 10, 1568, 1568, 10, 1},
      {3000, 4000, 1000, 750, 1000, 0.25},
      {10000, 1, 100, 100, 1, 0.01},  // 0.01 px rounds up to the minimum of 1
      {3, 2, 2, 2, 1, 2.0 / 3},       // 1.33 rounds to 1
      {5, 3, 2, 2, 1, 0.4},           // 1.2 rounds to 1
      {7, 5, 2, 2, 1, 2.0 / 7},
      {9, 5, 6, 6, 3, 2.0 / 3},  // 3.33 rounds to 3
      {500, 500, 0, 500, 500, 1},
  };
  for (const auto& c : cases) {
    ScaledSize s = ScaledDimensions(c.w, c.h, c.edge);
    EXPECT_EQ(s.Width, c.want_w) << c.w << "x" << c.h << " edge " << c.edge;
    EXPECT_EQ(s.Height, c.want_h) << c.w << "x" << c.h << " edge " << c.edge;
    EXPECT_DOUBLE_EQ(s.Scale, c.scale);
  }
  // Halves round away from zero: 3 × 0.5 = 1.5 gives 2.
  EXPECT_EQ(ScaledDimensions(4, 3, 2).Height, 2);
}

TEST(PrepareBytes, AJPEGOverTheLongEdgeIsScaledAndStaysJPEG) {
  // With a long edge of 1568 the scale is 1568 / 1800, and 900 times that is exactly 784, so
  // rounding plays no part in the expected height.
  std::string jpeg = WriteJPEG(Gradient(1800, 900));
  auto p = PrepareBytes(jpeg, {.Mode = "auto"});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->MediaType, "image/jpeg");
  EXPECT_EQ(p->Width, 1568);
  EXPECT_EQ(p->Height, 784);
  EXPECT_DOUBLE_EQ(p->Scale, 1568.0 / 1800);
  EXPECT_TRUE(p->Resized);
  EXPECT_FALSE(p->Converted);
  EXPECT_FALSE(p->Cropped);
  EXPECT_EQ(p->OriginalWidth, 1800);
  EXPECT_EQ(p->OriginalHeight, 900);
  EXPECT_EQ(p->OriginalBytes, int64_t(jpeg.size()));
  EXPECT_EQ(p->Mode, "auto");
  Redecode(*p);
}

TEST(PrepareBytes, AnImageWithinEveryLimitIsPassedThroughFromItsHeaderAlone) {
  // No pixel data at all: decoding would fail, so success shows only the header was read.
  std::string png = HeaderOnlyPNG(1200, 800);
  // The default policy is enough here because 1200 is below the long edge of 1568 that "auto"
  // applies.
  auto p = PrepareBytes(png, {});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Data, png);
  EXPECT_EQ(p->MediaType, "image/png");
  EXPECT_EQ(p->Width, 1200);
  EXPECT_EQ(p->Height, 800);
  EXPECT_EQ(p->Bytes, int64_t(png.size()));
  EXPECT_DOUBLE_EQ(p->Scale, 1);
  EXPECT_FALSE(p->Resized || p->Converted || p->Cropped);
  EXPECT_EQ(p->Mode, "auto");
  // Over the long edge it must be decoded, and then the missing data shows.
  EXPECT_THAT(ErrorOf(PrepareBytes(png, {.Mode = "fast"})), StartsWith("decode image: png: "));
}

TEST(PrepareBytes, GIFAndWebPAreReencodedByTransparency) {
  Image opaque = Gradient(40, 30);
  Image holey = opaque;
  // One transparent pixel among 1200 has to decide the output format.
  holey.At(5, 5)[3] = 0;
  struct Case {
    std::string name, data, want_media;
  };
  const Case cases[] = {
      {"opaque gif", WriteGIF(opaque), "image/jpeg"},
      {"transparent gif", WriteGIF(holey, true), "image/png"},
      {"opaque webp", WriteWebP(opaque), "image/jpeg"},
      {"transparent webp", WriteWebP(holey), "image/png"},
  };
  for (const auto& c : cases) {
    // At 40x30 none of these modes has a reason to scale, so all three must give the same format
    // and size and differ only in the mode reported.
    for (std::string mode : {"auto", "fast", "detail"}) {
      auto p = PrepareBytes(c.data, {.Mode = mode});
      ASSERT_TRUE(p) << c.name << ": " << p.error().message();
      EXPECT_EQ(p->MediaType, c.want_media) << c.name;
      // Small as they are, these inputs are still re-encoded, since outside mode "raw" only PNG
      // and JPEG can pass through untouched.
      EXPECT_TRUE(p->Converted) << c.name;
      EXPECT_FALSE(p->Resized) << c.name;
      EXPECT_EQ(p->Width, 40);
      EXPECT_EQ(p->Mode, mode);
      Image back = Redecode(*p);
      // Checked in both directions: PNG output must keep the hole, and JPEG output must decode as
      // fully opaque.
      EXPECT_EQ(HasTransparency(back), c.want_media == "image/png") << c.name;
    }
  }
}

TEST(PrepareBytes, RawSendsTheOriginalAndCropsWithoutScaling) {
  // 3000 is well over the 1568 edge of "auto", so getting identical bytes back shows that "raw"
  // ignores the long edge.
  std::string webp = WriteWebP(Gradient(3000, 40));
  auto raw = PrepareBytes(webp, {.Mode = "raw"});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Data, webp);
  EXPECT_EQ(raw->MediaType, "image/webp");
  EXPECT_FALSE(raw->Converted);

  // The rectangle ends at 100 + 2500 = 2600 and 10 + 20 = 30, inside 3000x40. A crop forces
  // decoding and re-encoding even in "raw", and an opaque WebP then comes out as JPEG.
  auto cropped = PrepareBytes(webp, {.Mode = "raw", .Crop = Crop{100, 10, 2500, 20}});
  ASSERT_TRUE(cropped) << cropped.error().message();
  EXPECT_TRUE(cropped->Cropped);
  EXPECT_FALSE(cropped->Resized);
  EXPECT_TRUE(cropped->Converted);
  EXPECT_EQ(cropped->MediaType, "image/jpeg");
  EXPECT_EQ(cropped->Width, 2500);  // beyond any long edge: raw does not scale
  EXPECT_EQ(cropped->Height, 20);
  EXPECT_EQ(cropped->CropX, 100);
  EXPECT_EQ(cropped->CropY, 10);
  EXPECT_EQ(cropped->CropWidth, 2500);
  EXPECT_EQ(cropped->CropHeight, 20);
  EXPECT_DOUBLE_EQ(cropped->Scale, 1);
  Redecode(*cropped);
}

TEST(PrepareBytes, CropCutsTheRectangleBeforeScaling) {
  // Left half red, right half blue; crop the right half.
  Image image = Image::Filled(400, 100, 255, 0, 0);
  for (int y = 0; y < 100; ++y) {
    for (int x = 200; x < 400; ++x) image.At(x, y)[0] = 0, image.At(x, y)[2] = 255;
  }
  // The 200x100 crop scaled to a long edge of 100 gives 100x50 and a scale of 0.5. Scaling
  // measured against the whole 400-pixel width would give 0.25 instead, so the scale also proves
  // the order of the steps.
  auto p = PrepareBytes(WritePNG(image), {.MaxLongEdge = 100, .Crop = Crop{200, 0, 200, 100}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Cropped);
  EXPECT_TRUE(p->Resized);
  EXPECT_EQ(p->Width, 100);
  EXPECT_EQ(p->Height, 50);
  EXPECT_DOUBLE_EQ(p->Scale, 0.5);
  EXPECT_EQ(p->MediaType, "image/png");  // opaque PNG input that fits stays PNG
  Image back = Redecode(*p);
  EXPECT_LT(back.At(0, 25)[0], 20);  // no red from the left half bled in
  EXPECT_GT(back.At(0, 25)[2], 235);

  // A rectangle equal to the whole image is no crop: a small PNG goes through unchanged.
  std::string small = WritePNG(Gradient(50, 40));
  auto whole = PrepareBytes(small, {.Crop = Crop{0, 0, 50, 40}});
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->Cropped);
  // Equal bytes, not just equal dimensions, show that nothing was re-encoded.
  EXPECT_EQ(whole->Data, small);
}

TEST(PrepareBytes, RefusesBadCropsPixelCountsSizesAndHeaders) {
  // 50 × 40 = 2000 pixels, the figure that the pixel limits below sit just under or exactly on.
  std::string png = WritePNG(Gradient(50, 40));
  struct Case {
    std::string data;
    Policy policy;
    std::string want;
  };
  // The out-of-bounds crops fail on one axis each: 45 + 10 = 55 exceeds the width of 50, and 35 +
  // 6 = 41 exceeds the height of 40, the latter in "raw" to show that crops are checked there too.
  // 8001 × 5000 = 40005000 is just over the default limit of 40000000.
  const Case cases[] = {
      {png, {.Crop = Crop{0, 0, 0, 10}}, "invalid crop: width and height must be positive"},
      {png, {.Crop = Crop{0, 0, 10, -1}}, "invalid crop: width and height must be positive"},
      {png, {.Crop = Crop{-1, 0, 10, 10}}, "invalid crop: x and y must be non-negative"},
      {png,
       {.Crop = Crop{45, 0, 10, 10}},
       "invalid crop: rectangle 10x10+45+0 exceeds image bounds 50x40"},
      {png,
       {.Mode = "raw", .Crop = Crop{0, 35, 50, 6}},
       "invalid crop: rectangle 50x6+0+35 exceeds image bounds 50x40"},
      {png,
       {.MaxFileBytes = 10},
       "image file too large: " + std::to_string(png.size()) + " bytes (max 10)"},
      {png, {.MaxPixels = 1999}, "image has too many pixels: 2000 (max 1999)"},
      // Checked from the header before anything is decoded.
      {HeaderOnlyPNG(8001, 5000),
       {.Mode = "raw"},
       "image has too many pixels: 40005000 (max 40000000)"},
      {"not an image at all", {}, "inspect image: unknown image format"},
      {"", {}, "inspect image: unknown image format"},
      {WriteGIF(Image{}), {}, "inspect image: invalid dimensions 0x0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(PrepareBytes(c.data, c.policy)), c.want);

  // Twenty bytes hold the 8-byte signature, the chunk length, its type and the width, but not the
  // height. The data is therefore recognised as PNG and fails inside the header, unlike the
  // unknown formats above.
  EXPECT_THAT(ErrorOf(PrepareBytes(png.substr(0, 20), {})), StartsWith("inspect image: png: "));
  // Exactly at the limits passes.
  EXPECT_TRUE(PrepareBytes(HeaderOnlyPNG(8000, 5000), {.Mode = "raw"}));
  // Both limits are inclusive: the file has exactly the allowed number of bytes and exactly 2000
  // pixels.
  EXPECT_TRUE(PrepareBytes(png, {.MaxFileBytes = int64_t(png.size()), .MaxPixels = 2000}));
}

TEST(PrepareBytes, OverTheBudgetOpaquePNGBecomesJPEGAndTransparentPNGShrinks) {
  std::string opaque = WritePNG(Noise(200, 200));
  // Guards the fixture: a PNG already within the 100000-byte budget would pass through untouched
  // and the JPEG fallback would never run.
  ASSERT_GT(opaque.size(), 100000u);
  auto jpeg = PrepareBytes(opaque, {.MaxOutputBytes = 100000});
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(jpeg->MediaType, "image/jpeg");
  EXPECT_TRUE(jpeg->Converted);
  EXPECT_LE(jpeg->Bytes, 100000);
  Redecode(*jpeg);

  std::string transparent = WritePNG(Noise(200, 200, true));
  // Random alpha adds a fourth incompressible byte per pixel, 160000 in all, which keeps the file
  // far above the 40000-byte budget used next.
  ASSERT_GT(transparent.size(), 150000u);
  auto png = PrepareBytes(transparent, {.MaxOutputBytes = 40000});
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->MediaType, "image/png");
  // JPEG cannot carry transparency, so the format has to stay PNG and fewer pixels are the
  // remaining way to meet the budget. That is why Resized is set although 200 is within the long
  // edge.
  EXPECT_FALSE(png->Converted);
  EXPECT_TRUE(png->Resized);
  EXPECT_LE(png->Bytes, 40000);
  EXPECT_LT(png->Width, 200);
  EXPECT_LT(png->Height, 200);
  EXPECT_DOUBLE_EQ(png->Scale, double(png->Width) / 200);
  Image back = Redecode(*png);
  EXPECT_TRUE(HasTransparency(back));

  // A budget nothing can meet: the loop gives up with the last size.
  EXPECT_THAT(ErrorOf(PrepareBytes(transparent, {.MaxOutputBytes = 10})),
              ::testing::MatchesRegex("encoded image too large: [0-9]+ bytes \\(max 10\\)"));
}

TEST(PrepareBytes, TheShrinkLoopWorksOnTheScaledImage) {
  // Scaled by the long edge first, then shrunk under the budget: the scale is relative to
  // the working width, and the result really is within the budget.
  std::string transparent = WritePNG(Noise(300, 150, true, 7));
  // The long edge alone turns 300x150 into 200x100, so a final width below 200 shows that the
  // budget forced a further reduction.
  auto p = PrepareBytes(transparent, {.MaxLongEdge = 200, .MaxOutputBytes = 30000});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_LT(p->Width, 200);
  EXPECT_LE(p->Bytes, 30000);
  // The divisor is 300, the width before either reduction, and not the intermediate 200.
  EXPECT_DOUBLE_EQ(p->Scale, double(p->Width) / 300);
  Redecode(*p);
}

TEST(PrepareFile, ReadsTheFileAndReturnsItsReadErrorUnwrapped) {
  testsupport::TempDir dir;
  std::string png = WritePNG(Gradient(20, 10));
  auto path = dir.Write("a.png", png);
  auto p = PrepareFile(path.string(), {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Data, png);
  // The whole message is compared, so a prefix added around the read error would fail here.
  EXPECT_EQ(ErrorOf(PrepareFile((dir / "missing.png").string(), {})),
            "open " + (dir / "missing.png").string() + ": no such file or directory");
}

}  // namespace
}  // namespace quarn::imageproc
