/*
 * Turns an image path and the call's arguments into a tool result holding a description and the
 * encoded image. The arguments first adjust a policy taken from the registry. The file's type and
 * size are then checked with stat, so a file that fails is refused before its contents are read.
 * What passes goes through PrepareFile, and the prepared image supplies both the image block and
 * the figures in the description.
 */
#include "internal/tools/read_image.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/imageproc/prepare.hpp"
#include "internal/tools/args.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tools {
namespace {

// An integer from an integer, the integer part of a number, or a decimal numeric text;
// anything else (missing included) counts as 0.
int64_t CropValue(const ordered_json& crop, std::string_view key) {
  auto it = crop.find(key);
  if (it == crop.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) {
    double v = std::trunc(it->get<double>());
    // The bound stays below 2^63 (about 9.22e18), so the cast cannot overflow; infinities and NaN
    // become 0.
    return std::isfinite(v) && std::fabs(v) < 9e18 ? int64_t(v) : 0;
  }
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would
    // reject a good number.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The parse must reach the end of the text, so "200" gives 200 while "200px" falls through and
    // ends as 0.
    if (!text.empty() && end == text.c_str() + text.size() && errno == 0) return v;
    // Second try for text that strtoll leaves unfinished: "100.7" stops it at the point, strtod
    // reads it whole, and the result is 100.
    double d = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(d) &&
        std::fabs(d) < 9e18) {
      return int64_t(std::trunc(d));
    }
  }
  return 0;
}

// The unit is chosen before rounding: 1536 gives "1.5KB", but 1048575 is still under 1024 KB and
// prints as "1024.0KB".
std::string FormatBytes(int64_t size) {
  if (size < 1024) return Sprintf("%dB", size);
  double kb = double(size) / 1024;
  if (kb < 1024) return Sprintf("%.1fKB", kb);
  return Sprintf("%.1fMB", double(size) / 1048576);
}

}  // namespace

provider::ImageContent ImageContentOf(const imageproc::PreparedImage& p) {
  provider::ImageContent image;
  // Data grows by about a third in base64, while Bytes keeps the size before encoding.
  image.Data = Base64Encode(p.Data);
  image.MimeType = p.MediaType;
  image.Width = p.Width;
  image.Height = p.Height;
  image.Bytes = p.Bytes;
  image.OriginalWidth = p.OriginalWidth;
  image.OriginalHeight = p.OriginalHeight;
  image.OriginalBytes = p.OriginalBytes;
  image.Detail = p.Mode;
  image.Scale = p.Scale;
  image.Cropped = p.Cropped;
  image.CropX = p.CropX;
  image.CropY = p.CropY;
  image.CropWidth = p.CropWidth;
  image.CropHeight = p.CropHeight;
  return image;
}

Result<ToolResult> ReadImageFile(const Registry& registry, const std::string& path,
                                 std::string_view mime, const ToolArgs& args) {
  auto mode_arg = StringArg(args, "imageMode");
  // The policy is a copy, so the changes below hold for this call only and leave the registry's
  // limits alone.
  imageproc::Policy policy =
      registry.ImagePolicy(mode_arg ? imageproc::NormalizeMode(*mode_arg) : "auto");
  if (auto edge = NumberArg(args, "maxLongEdge"); edge && *edge > 0) {
    // Clamped so that a huge number cannot overflow; no image has a side that long.
    policy.MaxLongEdge = *edge < 1e15 ? int64_t(std::trunc(*edge)) : int64_t(1e15);
  }
  // A null crop counts as none. Members missing from the object become 0, and PrepareFile then
  // refuses a zero width or height.
  if (auto crop = args.find("crop"); crop != args.end() && !crop->is_null()) {
    if (!crop->is_object()) return Fail("crop must be an object");
    policy.Crop = imageproc::Crop{CropValue(*crop, "x"), CropValue(*crop, "y"),
                                  CropValue(*crop, "width"), CropValue(*crop, "height")};
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Errorf("cannot stat image file: %w", ErrnoError("stat", path, errno)));
  }
  // A pipe or a device would be read without end: only regular files hold images.
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("cannot read image file: %w", Error("not a regular file")));
  }
  // A limit of zero or less turns this check off.
  if (policy.MaxFileBytes > 0 && int64_t(st.st_size) > policy.MaxFileBytes) {
    return Fail(Sprintf("image file too large: %d bytes (max %d)", int64_t(st.st_size),
                        policy.MaxFileBytes));
  }
  auto prepared = imageproc::PrepareFile(path, policy);
  if (!prepared) return Fail(Errorf("cannot read image file: %w", prepared.error()));
  const imageproc::PreparedImage& p = *prepared;

  provider::ImageContent image = ImageContentOf(p);

  const std::string original =
      Sprintf("%dx%d %s %s", p.OriginalWidth, p.OriginalHeight, FormatBytes(p.OriginalBytes), mime);
  const std::string sent =
      Sprintf("%dx%d %s %s", p.Width, p.Height, FormatBytes(p.Bytes), p.MediaType);
  const std::string crop =
      p.Cropped ? Sprintf(", crop: %dx%d+%d+%d", p.CropWidth, p.CropHeight, p.CropX, p.CropY)
                : std::string();
  // A media type that differs from the one implied by the extension also counts as a change, so
  // the description then shows both.
  const bool changed =
      p.Resized || p.Converted || p.Bytes != int64_t(st.st_size) || p.MediaType != mime;
  std::string text = changed
                         ? Sprintf("[Image file: %s, original: %s%s, sent: %s, mode: %s]", path,
                                   original, crop, sent, p.Mode)
                         : Sprintf("[Image file: %s, %s%s, mode: %s]", path, sent, crop, p.Mode);

  ToolResult result;
  // Copied here before the text is moved into its block below, so that both carry the same
  // description.
  result.Text = text;
  provider::ContentBlock text_block;
  text_block.Type = "text";
  text_block.Text = std::move(text);
  provider::ContentBlock image_block;
  image_block.Type = "image";
  image_block.Image = std::move(image);
  result.Contents.push_back(std::move(text_block));
  result.Contents.push_back(std::move(image_block));
  return result;
}

}  // namespace quarn::tools
