// Image preparation: checks an image against a policy and, where needed, crops, scales and
// re-encodes it so that it fits what the target model accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/imageproc/policy.hpp"
#include "internal/util/error.hpp"

namespace quarn::imageproc {

/// The bytes to send with their measurements.
struct PreparedImage {
  std::string Data{};
  /// MIME type of Data.
  std::string MediaType{};
  /// Dimensions of what is sent.
  int64_t Width = 0;
  int64_t Height = 0;
  /// Size of Data.
  int64_t Bytes = 0;
  int64_t OriginalWidth = 0;
  int64_t OriginalHeight = 0;
  int64_t OriginalBytes = 0;
  /// The dimensions were reduced by scaling.
  bool Resized = false;
  bool Cropped = false;
  /// The output format differs from the input's.
  bool Converted = false;
  /// Sent width divided by the width before scaling (after any crop); 1 when not scaled.
  double Scale = 1;
  /// The effective mode.
  std::string Mode{};
  /// The applied crop in source pixels; zero when not cropped.
  int64_t CropX = 0;
  int64_t CropY = 0;
  int64_t CropWidth = 0;
  int64_t CropHeight = 0;
};

/// Prepares `data` under `policy` (normalised first). Checks run cheapest first: size,
/// header, pixel count, crop; only then is the image decoded. An image that is PNG or JPEG,
/// uncropped, within the long edge and within the byte budget comes back untouched, and so
/// does any image in mode "raw" without a crop. Output formats are PNG (for any image with
/// transparency, and for opaque PNG input that fits the budget) and JPEG. Errors: "image
/// file too large: N bytes (max M)", "inspect image: ...", "image has too many pixels: N
/// (max M)", "invalid crop: ...", "decode image: ...", "encode png: ...", "encode jpeg:
/// ...", "encoded image too large: N bytes (max M)". Safe from any thread.
Result<PreparedImage> PrepareBytes(std::string_view data, const Policy& policy);

/// Reads the whole file (its read error is returned as it is) and prepares it.
Result<PreparedImage> PrepareFile(const std::string& path, const Policy& policy);

/// Each side of width × height scaled so that the longer one is `max_long_edge`, rounded to
/// the nearest integer and at least 1, with the scale; the size itself with scale 1 when
/// there is no limit (0 or less) or neither side exceeds it.
struct ScaledSize {
  int64_t Width = 0;
  int64_t Height = 0;
  double Scale = 1;
};
ScaledSize ScaledDimensions(int64_t width, int64_t height, int64_t max_long_edge);

}  // namespace quarn::imageproc
