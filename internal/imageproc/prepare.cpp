/*
 * Brings an image within a policy's limits and re-encodes it only when something demands it.
 * PrepareBytes checks the byte size, then the header's dimensions and pixel count, and decodes
 * only after that, so an oversized image is refused before its pixels are unpacked. The result
 * first describes the untouched input, and each step that applies corrects it. When work is needed
 * the order is crop, scale, encode; EncodeForPolicy then shrinks further until the budget is met
 * or it gives up.
 */
#include "internal/imageproc/prepare.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "internal/imageproc/codec.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::imageproc {
namespace {

constexpr std::string_view kPNG = "image/png";
constexpr std::string_view kJPEG = "image/jpeg";
// Must stay in falling order: the first quality that fits is taken, and that should be the best
// one.
constexpr std::array<int, 5> kJPEGQualities{90, 85, 80, 75, 70};
// Each round leaves at most 0.9 of a side, so twelve rounds go down to about 28% of it or less.
constexpr int kMaxShrinkRounds = 12;

struct Encoded {
  std::string data;
  std::string media_type;
};

// A budget of 0 or less accepts any size, and a size equal to the budget fits.
bool Fits(const std::string& data, int64_t budget) {
  return budget <= 0 || int64_t(data.size()) <= budget;
}

// One encoding: PNG for anything with transparency (whatever its size) and for PNG input
// that fits; otherwise the first JPEG quality that fits, or the lowest one.
Result<Encoded> EncodeForPolicyOnce(const Image& image, std::string_view input_media,
                                    const Policy& policy) {
  const bool transparent = HasTransparency(image);
  if (transparent || input_media == kPNG) {
    auto png = EncodePNG(image);
    if (!png) return Fail(Errorf("encode png: %w", png.error()));
    // A transparent PNG is returned even over budget, since JPEG would lose the alpha;
    // EncodeForPolicy sees the size and shrinks the image instead.
    if (transparent || Fits(*png, policy.MaxOutputBytes)) {
      return Encoded{std::move(*png), std::string(kPNG)};
    }
  }
  std::string last;
  for (int quality : kJPEGQualities) {
    auto jpeg = EncodeJPEG(image, quality);
    if (!jpeg) return Fail(Errorf("encode jpeg: %w", jpeg.error()));
    if (Fits(*jpeg, policy.MaxOutputBytes)) return Encoded{std::move(*jpeg), std::string(kJPEG)};
    // Kept so that, when no quality fits, the caller can measure how far the smallest attempt is
    // over the budget.
    last = std::move(*jpeg);
  }
  return Encoded{std::move(last), std::string(kJPEG)};
}

struct PolicyOutput {
  Encoded encoded;
  int width = 0;
  int height = 0;
  bool shrunk = false;
};

// Encodes, then while over the budget shrinks the image step by step (each round from the
// previous round's result) and encodes again.
Result<PolicyOutput> EncodeForPolicy(const Image& image, std::string_view input_media,
                                     const Policy& policy) {
  Encoded out = QUARN_TRY(EncodeForPolicyOnce(image, input_media, policy));
  const int64_t budget = policy.MaxOutputBytes;
  // Having no budget ends here too, so the budget is positive in the loop below.
  if (Fits(out.data, budget)) return PolicyOutput{std::move(out), image.Width, image.Height, false};
  Image current = image;
  // Stops once a side is 1 pixel, because `shrink` would turn that into 0.
  for (int round = 0; round < kMaxShrinkRounds && current.Width > 1 && current.Height > 1;
       ++round) {
    // Encoded size grows roughly with the area, so the square root of the ratio gives the factor
    // for a side, and 0.9 leaves a margin. With 6 MiB against a budget of 3 MiB this is 0.707 *
    // 0.9 = 0.636, and a side of 1000 becomes 636.
    double factor = std::sqrt(double(budget) / double(out.data.size())) * 0.9;
    if (!(factor > 0 && factor < 0.95)) factor = 0.9;
    auto shrink = [factor](int side) {
      // The lower bound matters for long, narrow images: a side of 10 with a factor of 0.05 would
      // otherwise become 0.
      int next = std::max(1, int(std::floor(double(side) * factor)));
      return next == side ? side - 1 : next;
    };
    current = QUARN_TRY(ResizeImage(current, shrink(current.Width), shrink(current.Height)));
    out = QUARN_TRY(EncodeForPolicyOnce(current, input_media, policy));
    if (Fits(out.data, budget)) {
      return PolicyOutput{std::move(out), current.Width, current.Height, true};
    }
  }
  return Fail(Sprintf("encoded image too large: %d bytes (max %d)", out.data.size(), budget));
}

// The crop that applies, or nothing for a rectangle equal to the whole image.
Result<std::optional<Crop>> NormalizedCrop(const Crop& crop, int64_t width, int64_t height) {
  if (crop.Width <= 0 || crop.Height <= 0) {
    return Fail("invalid crop: width and height must be positive");
  }
  if (crop.X < 0 || crop.Y < 0) return Fail("invalid crop: x and y must be non-negative");
  // Compared as width - x so that coordinates near the integer limit cannot overflow.
  if (crop.Width > width || crop.X > width - crop.Width || crop.Height > height ||
      crop.Y > height - crop.Height) {
    return Fail(Sprintf("invalid crop: rectangle %dx%d+%d+%d exceeds image bounds %dx%d",
                        crop.Width, crop.Height, crop.X, crop.Y, width, height));
  }
  // An empty optional is a success, not an error: PrepareBytes then carries on as if no crop had
  // been asked for and need not re-encode.
  if (crop.X == 0 && crop.Y == 0 && crop.Width == width && crop.Height == height) {
    return std::optional<Crop>();
  }
  return std::optional<Crop>(crop);
}

}  // namespace

// Only ever reduces; an image within the limit keeps its size and a scale of 1.
ScaledSize ScaledDimensions(int64_t width, int64_t height, int64_t max_long_edge) {
  if (max_long_edge <= 0 || (width <= max_long_edge && height <= max_long_edge)) {
    return {width, height, 1};
  }
  // The longer side sets the scale for both: 4000 x 3000 with a limit of 1568 gives 0.392 and thus
  // 1568 x 1176.
  double scale = double(max_long_edge) / double(std::max(width, height));
  // A side that rounds to 0 is kept at 1: 5000 x 1 becomes 1568 x 1.
  auto side = [scale](int64_t v) { return std::max<int64_t>(1, std::llround(double(v) * scale)); };
  return {side(width), side(height), scale};
}

Result<PreparedImage> PrepareBytes(std::string_view data, const Policy& given) {
  // Fills missing limits from the mode, so of the limits used below only MaxLongEdge can still be
  // 0, in raw mode.
  const Policy policy = NormalizePolicy(given);
  const int64_t length = int64_t(data.size());
  if (policy.MaxFileBytes > 0 && length > policy.MaxFileBytes) {
    return Fail(Sprintf("image file too large: %d bytes (max %d)", length, policy.MaxFileBytes));
  }
  auto info = Inspect(data);
  if (!info) return Fail(Errorf("inspect image: %w", info.error()));
  if (info->Width < 1 || info->Height < 1) {
    return Fail(Sprintf("inspect image: invalid dimensions %dx%d", info->Width, info->Height));
  }
  // Both factors come from ints, so the 64-bit product cannot overflow. The whole source counts
  // even when a small crop is asked for, because Decode unpacks all of it.
  if (policy.MaxPixels > 0 && info->Width * info->Height > policy.MaxPixels) {
    return Fail(Sprintf("image has too many pixels: %d (max %d)", info->Width * info->Height,
                        policy.MaxPixels));
  }
  const std::string media_type = MediaTypeForFormat(info->Format);

  PreparedImage result;
  result.Data = std::string(data);
  result.MediaType = media_type;
  result.Width = result.OriginalWidth = info->Width;
  result.Height = result.OriginalHeight = info->Height;
  result.Bytes = result.OriginalBytes = length;
  result.Scale = 1;
  result.Mode = policy.Mode;
  // Raw without a crop ends here with the input bytes, GIF and WebP included; the output budget is
  // not consulted.
  if (policy.Mode == kModeRaw && !policy.Crop) return result;

  std::optional<Crop> crop;
  if (policy.Crop) crop = QUARN_TRY(NormalizedCrop(*policy.Crop, info->Width, info->Height));
  // Scaling is judged on what remains after the crop: an 800 x 600 piece of a 4000 x 3000 image is
  // not reduced for a limit of 1568.
  int64_t work_width = info->Width, work_height = info->Height;
  if (crop) {
    work_width = crop->Width;
    work_height = crop->Height;
    // What is sent is the rectangle, whether or not it is scaled afterwards.
    result.Width = work_width;
    result.Height = work_height;
    result.Cropped = true;
    result.CropX = crop->X;
    result.CropY = crop->Y;
    result.CropWidth = crop->Width;
    result.CropHeight = crop->Height;
  }
  const ScaledSize target = ScaledDimensions(work_width, work_height, policy.MaxLongEdge);
  const bool rescale = target.Width != work_width || target.Height != work_height;
  // GIF and WebP always go through the encoder, since only PNG and JPEG are passed on unchanged
  // outside raw mode.
  const bool reencode = crop || rescale || (media_type != kPNG && media_type != kJPEG) ||
                        (policy.MaxOutputBytes > 0 && length > policy.MaxOutputBytes);
  if (!reencode) return result;

  auto decoded = Decode(data);
  if (!decoded) return Fail(Errorf("decode image: %w", decoded.error()));
  Image image = std::move(*decoded);
  // Cropping comes before scaling because the rectangle is given in source pixels. The casts fit,
  // as NormalizedCrop kept it within dimensions that were ints.
  if (crop)
    image = CropImage(image, int(crop->X), int(crop->Y), int(crop->Width), int(crop->Height));
  if (rescale) {
    image = QUARN_TRY(ResizeImage(image, int(target.Width), int(target.Height)));
    result.Width = target.Width;
    result.Height = target.Height;
    result.Resized = true;
    result.Scale = target.Scale;
  }
  PolicyOutput out = QUARN_TRY(EncodeForPolicy(image, media_type, policy));
  if (out.shrunk) {
    result.Width = out.width;
    result.Height = out.height;
    result.Resized = true;
    // Replaces the earlier scale instead of multiplying it, since it is measured from the size
    // before any scaling: 4000 wide, scaled to 1568 and shrunk to 997, gives about 0.249.
    result.Scale = double(out.width) / double(work_width);
  }
  result.Data = std::move(out.encoded.data);
  // Has to come before the next line, which moves the media type out of `out`.
  result.Converted = out.encoded.media_type != media_type;
  result.MediaType = std::move(out.encoded.media_type);
  result.Bytes = int64_t(result.Data.size());
  return result;
}

Result<PreparedImage> PrepareFile(const std::string& path, const Policy& policy) {
  std::string data = QUARN_TRY(ReadFile(path));
  return PrepareBytes(data, policy);
}

}  // namespace quarn::imageproc
