// The read tool's image road: real image files prepared under the registry's policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/imageproc/codec.hpp"
#include "internal/imageproc/test_images.hpp"
#include "internal/tools/test_workspace.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tools {
namespace {

using testing::ErrorText;
using testing::J;
using ::testing::StartsWith;
using testing::Workspace;

// Expected size text, matching FormatBytes only below 1 MiB, as it has no MB form; larger files
// need their text written out.
std::string Human(size_t size) {
  return size < 1024 ? std::to_string(size) + "B" : Sprintf("%.1fKB", double(size) / 1024);
}

std::string PNG(int width, int height) {
  return *imageproc::EncodePNG(imageproc::testing::Gradient(width, height));
}

// The image block of a read result, after checking the two blocks' shape.
const provider::ImageContent& ImageOf(const ToolResult& result) {
  // The returned reference points into `result`, which must outlive it. at() throws on a missing
  // block instead of reading past the end.
  EXPECT_EQ(result.Contents.size(), 2u);
  EXPECT_EQ(result.Contents.at(0).Type, "text");
  EXPECT_EQ(result.Contents.at(0).Text, result.Text);
  EXPECT_EQ(result.Contents.at(1).Type, "image");
  return *result.Contents.at(1).Image;
}

// The upper-case extension also checks that the image road is chosen regardless of case. As
// nothing changes, the description takes its short form, without "original" and "sent".
TEST(ReadImage, AnImageWithinTheLimitsIsSentAsItIs) {
  Workspace ws;
  std::string png = PNG(50, 40);
  ws.Write("shot.PNG", png);
  auto result = ws.Run("read", J(R"({"path":"shot.PNG"})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Text, "[Image file: " + ws.Path("shot.PNG") + ", 50x40 " + Human(png.size()) +
                              " image/png, mode: auto]");
  const provider::ImageContent& image = ImageOf(*result);
  // Compares the decoded bytes with the file, which shows that the image was not encoded again.
  EXPECT_EQ(*Base64Decode(image.Data), png);
  EXPECT_EQ(image.MimeType, "image/png");
  EXPECT_EQ(image.Width, 50);
  EXPECT_EQ(image.Height, 40);
  EXPECT_EQ(image.Bytes, int64_t(png.size()));
  EXPECT_EQ(image.OriginalWidth, 50);
  EXPECT_EQ(image.OriginalBytes, int64_t(png.size()));
  EXPECT_EQ(image.Detail, "auto");
  EXPECT_DOUBLE_EQ(image.Scale, 1);
  EXPECT_FALSE(image.Cropped);
}

TEST(ReadImage, CropAndScaleAreDescribedAndMapBackToTheOriginal) {
  Workspace ws;
  ws.Write("big.png", PNG(800, 600));
  // Covers the lenient arguments: the mode is trimmed and lower-cased, 100.9 becomes 100, and crop
  // values may be numeric text or fractions, so "200" gives 200 and 100.7 gives 100.
  auto result = ws.Run("read", J(R"({"path":"big.png","imageMode":" Detail ","maxLongEdge":100.9,
                    "crop":{"x":"200","y":100.7,"width":400,"height":"300"}})"));
  ASSERT_TRUE(result) << result.error().message();
  const provider::ImageContent& image = ImageOf(*result);
  // The long edge of the 400x300 crop shrinks to 100, a scale of 100/400 = 0.25, so the height is
  // 300 * 0.25 = 75.
  EXPECT_EQ(image.Width, 100);
  EXPECT_EQ(image.Height, 75);
  EXPECT_TRUE(image.Cropped);
  EXPECT_EQ(image.CropX, 200);
  EXPECT_EQ(image.CropY, 100);
  EXPECT_EQ(image.CropWidth, 400);
  EXPECT_EQ(image.CropHeight, 300);
  EXPECT_DOUBLE_EQ(image.Scale, 0.25);
  EXPECT_EQ(image.Detail, "detail");
  EXPECT_THAT(result->Text,
              StartsWith("[Image file: " + ws.Path("big.png") + ", original: 800x600 "));
  EXPECT_THAT(result->Text,
              ::testing::HasSubstr(" image/png, crop: 400x300+200+100, sent: 100x75 "));
  EXPECT_THAT(result->Text, ::testing::EndsWith(" image/png, mode: detail]"));
  // The centre of what was sent is the centre of the crop in the original.
  provider::MappedPoint p = image.MapPointToOriginal(50, 37.5);
  // Mapping back divides by the scale and adds the crop's corner: 50 / 0.25 + 200 = 400 and 37.5 /
  // 0.25 + 100 = 250.
  ASSERT_TRUE(p.ok);
  EXPECT_DOUBLE_EQ(p.X, 400);
  EXPECT_DOUBLE_EQ(p.Y, 250);
  // Decoding shows that the pixels themselves were reduced, not just the reported sizes.
  auto decoded = imageproc::Decode(*Base64Decode(image.Data));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Width, 100);
}

// The dimensions stay at 40x30, so it is the conversion to JPEG that brings out the long
// description with both the original and the sent form.
TEST(ReadImage, AGIFIsConvertedAndDescribedWithItsOriginal) {
  Workspace ws;
  std::string gif = imageproc::testing::WriteGIF(imageproc::testing::Gradient(40, 30));
  ws.Write("anim.gif", gif);
  auto result = ws.Run("read", J(R"({"path":"anim.gif","imageMode":"fast"})"));
  ASSERT_TRUE(result) << result.error().message();
  const provider::ImageContent& image = ImageOf(*result);
  EXPECT_EQ(image.MimeType, "image/jpeg");
  // Reads the type from the bytes, so a label that disagrees with the data would be noticed.
  EXPECT_EQ(imageproc::SniffMediaType(*Base64Decode(image.Data)), "image/jpeg");
  EXPECT_THAT(result->Text,
              StartsWith("[Image file: " + ws.Path("anim.gif") + ", original: 40x30 " +
                         Human(gif.size()) + " image/gif, sent: 40x30 "));
  EXPECT_THAT(result->Text, ::testing::EndsWith(" image/jpeg, mode: fast]"));
}

TEST(ReadImage, SizesInTheDescription) {
  Workspace ws;
  // Raw mode sends a header-only PNG as it is, so any file size can be described cheaply.
  std::string header = imageproc::testing::HeaderOnlyPNG(10, 10);
  // The sizes sit on both sides of each change of unit: 1023 and 1024 bytes, then 1048575 and
  // 1048576.
  const std::pair<size_t, std::string> cases[] = {
      {header.size(), std::to_string(header.size()) + "B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      {1048575, "1024.0KB"},
      {1048576, "1.0MB"},
      {1572864, "1.5MB"}};
  for (const auto& [size, text] : cases) {
    // Pads the header with zero bytes to the exact size. The subtraction is unsigned, so no case
    // may be smaller than the header; the first case needs no padding at all.
    ws.Write("h.png", header + std::string(size - header.size(), '\0'));
    auto result = ws.Run("read", J(R"({"path":"h.png","imageMode":"raw"})"));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Text,
              "[Image file: " + ws.Path("h.png") + ", 10x10 " + text + " image/png, mode: raw]");
  }
}

TEST(ReadImage, Failures) {
  Workspace ws;
  // The extension alone selects the image road, so this text file gets as far as the format check
  // and fails there.
  ws.Write("fake.png", "just text");
  ws.Write("ok.png", PNG(20, 20));
  EXPECT_EQ(ErrorText(ws.Run("read", J(R"({"path":"fake.png"})"))),
            "cannot read image file: inspect image: unknown image format");
  EXPECT_EQ(ErrorText(ws.Run("read", J(R"({"path":"ok.png","crop":"0,0,5,5"})"))),
            "crop must be an object");
  // The absent width and height are read as 0, so the refusal comes from preparing the image and
  // not from parsing the arguments.
  EXPECT_EQ(ErrorText(ws.Run("read", J(R"({"path":"ok.png","crop":{"x":3}})"))),
            "cannot read image file: invalid crop: width and height must be positive");
  // The right edge would be 10 + 20 = 30, beyond the image's width of 20.
  EXPECT_EQ(ErrorText(ws.Run(
                "read", J(R"({"path":"ok.png","crop":{"x":10,"y":0,"width":20,"height":5}})"))),
            "cannot read image file: invalid crop: rectangle 20x5+10+0 exceeds image bounds 20x20");
  // Resolving a path accepts a file that does not exist yet, so the error comes from stat and
  // names the full path.
  EXPECT_EQ(
      ErrorText(ws.Run("read", J(R"({"path":"missing.webp"})"))),
      "cannot stat image file: stat " + ws.Path("missing.webp") + ": no such file or directory");
  // A pipe named like an image is refused, not read without end.
  ASSERT_EQ(::mkfifo(ws.Path("pipe.png").c_str(), 0644), 0);
  EXPECT_EQ(ErrorText(ws.Run("read", J(R"({"path":"pipe.png"})"))),
            "cannot read image file: not a regular file");
  // A null crop is no crop.
  EXPECT_TRUE(ws.Run("read", J(R"({"path":"ok.png","crop":null})")));
}

// The file is 5 MiB plus a header, between the two limits compared here, so only the change of
// hint can turn acceptance into refusal.
TEST(ReadImage, TheRegistryHintChoosesTheLimits) {
  Workspace ws;
  std::string header = imageproc::testing::HeaderOnlyPNG(10, 10);
  ws.Write("large.png", header + std::string(5 * 1024 * 1024, '\0'));
  // The default 10 MiB limit accepts it (raw: sent as it is).
  ASSERT_TRUE(ws.Run("read", J(R"({"path":"large.png","imageMode":"raw"})")));
  // A Bedrock-hosted Claude accepts at most 4 MiB: refused from the file's size alone.
  ws.registry->SetImageHint("bedrock", "", "", "", "", "claude-sonnet-4");
  // The maximum is 4 * 1024 * 1024 = 4194304 bytes, and the reported size includes the header.
  EXPECT_EQ(ErrorText(ws.Run("read", J(R"({"path":"large.png","imageMode":"raw"})"))),
            "image file too large: " + std::to_string(header.size() + 5 * 1024 * 1024) +
                " bytes (max 4194304)");
  // 3 MiB of output becomes 4 MiB once encoded in base64.
  EXPECT_EQ(ws.registry->ImagePolicy("detail").MaxOutputBytes, 3 * 1024 * 1024);

  // A hint given in the configuration takes effect at construction, without a call to
  // SetImageHint.
  auto configured = NewRegistryWithConfig(
      RegistryConfig{.WorkDir = ws.dir, .ImageHint = {.API = "openai-responses"}});
  EXPECT_EQ(configured->ImagePolicy("auto").MaxFileBytes, 20 * 1024 * 1024);
}

}  // namespace
}  // namespace quarn::tools
