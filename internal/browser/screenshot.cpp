// The screenshot action: the capture saved under the workspace, or prepared for the model as
// an image under the session's image policy.
#include <cmath>
#include <limits>

#include "internal/browser/tool.hpp"
#include "internal/imageproc/policy.hpp"
#include "internal/imageproc/prepare.hpp"
#include "internal/tools/read_image.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::browser {
namespace {

// A missing argument and one of the wrong type both read as empty, so callers treat them as not
// given.
std::string screenshotArg(const tools::ToolArgs& args, std::string_view name) {
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double screenshotNumber(const tools::ToolArgs& args, std::string_view name) {
  auto it = args.find(name);
  return it != args.end() && it->is_number() ? it->get<double>() : 0;
}

// Truncates toward zero, so 80.9 becomes 80. Casting a double outside the target's range is
// undefined behaviour, hence the clamps: 9.2e18 lies just below 2^63, about 9.223e18, and whatever
// passes both tests fits. NaN fails every comparison and needs its own check.
std::int64_t screenshotInt(const tools::ToolArgs& args, std::string_view name) {
  double d = std::trunc(screenshotNumber(args, name));
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(d);
}

// The session's registry decides the policy for the mode; without a registry, a policy holding
// only the mode is normalized instead.
imageproc::Policy screenshotImagePolicy(const tools::Registry* registry,
                                        const tools::ToolArgs& args) {
  const std::string given = screenshotArg(args, "imageMode");
  const std::string mode = given.empty() ? "detail" : imageproc::NormalizeMode(given);
  imageproc::Policy policy;
  policy.Mode = mode;
  policy = registry ? registry->ImagePolicy(mode) : imageproc::NormalizePolicy(policy);
  // Overrides the policy's own limit only when positive. A missing value, a negative one or 0.5,
  // which truncates to 0, leaves that limit in place.
  if (std::int64_t edge = screenshotInt(args, "maxLongEdge"); edge > 0) policy.MaxLongEdge = edge;
  return policy;
}

// Names both original and sent sizes when the image was changed. The byte comparison also catches
// an image that kept its dimensions and type but was encoded anew.
std::string browserScreenshotDescription(const imageproc::PreparedImage& p) {
  const std::string original =
      Sprintf("%dx%d %s", p.OriginalWidth, p.OriginalHeight, formatBytes(p.OriginalBytes));
  const std::string sent =
      Sprintf("%dx%d %s %s", p.Width, p.Height, formatBytes(p.Bytes), p.MediaType);
  if (p.Resized || p.Converted || p.Bytes != p.OriginalBytes) {
    return Sprintf("[Browser screenshot, original: %s, sent: %s, mode: %s]", original, sent,
                   p.Mode);
  }
  return Sprintf("[Browser screenshot, %s, mode: %s]", sent, p.Mode);
}

Result<tools::ToolResult> screenshotToolResult(const tools::Registry* registry,
                                               const tools::ToolArgs& args,
                                               std::string_view capture) {
  auto prepared = imageproc::PrepareBytes(capture, screenshotImagePolicy(registry, args));
  if (!prepared) return Fail(Errorf("process screenshot: %w", prepared.error()));
  const imageproc::PreparedImage& p = *prepared;
  provider::ImageContent image = tools::ImageContentOf(p);

  // The description goes out twice, as the result's text and as the first content block; the image
  // is always the second block.
  tools::ToolResult result;
  result.Text = browserScreenshotDescription(p);
  provider::ContentBlock text_block;
  text_block.Type = "text";
  text_block.Text = result.Text;
  provider::ContentBlock image_block;
  image_block.Type = "image";
  image_block.Image = std::move(image);
  result.Contents.push_back(std::move(text_block));
  result.Contents.push_back(std::move(image_block));
  return result;
}

}  // namespace

// Captures first and decides afterwards: without an outputPath the image goes to the model,
// otherwise to a file and only the path is reported.
Result<tools::ToolResult> Tool::screenshot(const Context& ctx, const tools::ToolArgs& args) {
  protocol::ScreenshotOptions options;
  options.Format = screenshotArg(args, "format");
  if (options.Format.empty()) options.Format = "png";
  options.Quality = screenshotInt(args, "quality");
  auto full = args.find("fullPage");
  // Only a JSON true counts; the string "true" or the number 1 leaves it off.
  options.FullPage = full != args.end() && full->is_boolean() && full->get<bool>();
  options.Selector = screenshotArg(args, "selector");
  // An absent clip value reaches the client as 0, just like an explicit 0.
  options.ClipX = screenshotNumber(args, "clipX");
  options.ClipY = screenshotNumber(args, "clipY");
  options.ClipWidth = screenshotNumber(args, "clipWidth");
  options.ClipHeight = screenshotNumber(args, "clipHeight");
  auto capture = client_->ScreenshotWithOptions(ctx, options);
  if (!capture) return Fail(capture.error());

  // The lock keeps the registry alive for the rest of the call. Sending to the model works without
  // one, but saving needs it to resolve the path.
  auto registry = registry_.lock();
  const std::string output = screenshotArg(args, "outputPath");
  if (output.empty()) return screenshotToolResult(registry.get(), args, *capture);
  if (!registry) return Fail("browser tool: the session's tool registry is gone");
  // A path the registry refuses ends the call here, before anything is written.
  auto resolved = QUARN_TRY(registry->ResolvePath(output));
  // The file holds the capture as taken; no image policy applies to saved files.
  QUARN_TRY(
      WriteFileAtomic(resolved, *capture, {.mode = 0644, .create_dirs = true, .dir_mode = 0755}));
  tools::ToolResult result;
  result.Text = Sprintf("screenshot saved: %s", resolved);
  return result;
}

}  // namespace quarn::browser
