// The raster layer under image preparation: format sniffing, header inspection, decoding to
// RGBA, cropping, Catmull-Rom resampling and PNG/JPEG encoding. Only codec.cpp sees the
// codec libraries. Every function is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn::imageproc {

/// A decoded image: 8-bit RGBA, rows top to bottom, no padding.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;  // Width * Height * 4 bytes

  /// A fully opaque image of the given size filled with one colour.
  static Image Filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
  uint8_t* At(int x, int y) { return Pixels.data() + (size_t(y) * size_t(Width) + size_t(x)) * 4; }
  const uint8_t* At(int x, int y) const {
    return Pixels.data() + (size_t(y) * size_t(Width) + size_t(x)) * 4;
  }
};

/// The format name of the bytes by their signature: "png", "jpeg", "gif", "webp", or empty
/// for anything else.
std::string SniffFormat(std::string_view data);

/// "image/png", "image/jpeg", "image/gif", "image/webp" for those format names (any letter
/// case); "application/octet-stream" for any other.
std::string MediaTypeForFormat(std::string_view format);

/// The media type of image bytes by their signature, or empty when they are none of the four
/// input formats.
std::string SniffMediaType(std::string_view data);

struct ImageInfo {
  std::string Format;  // as SniffFormat names it
  int64_t Width = 0;
  int64_t Height = 0;
};

/// Format and dimensions from the header alone; nothing is decoded. Errors: "unknown image
/// format" and the decoder's reason for a broken header.
Result<ImageInfo> Inspect(std::string_view data);

/// The whole image (the first frame of an animation) as RGBA. Errors carry the decoder's
/// reason.
Result<Image> Decode(std::string_view data);

/// The rectangle (x, y, width, height), which must lie inside `image`, as a new image.
Image CropImage(const Image& image, int x, int y, int width, int height);

/// `image` resampled to width × height (each at least 1) with the Catmull-Rom kernel. Fails
/// only when memory runs out.
Result<Image> ResizeImage(const Image& image, int width, int height);

/// True when any pixel is not fully opaque.
bool HasTransparency(const Image& image);

/// PNG at the best compression level; an opaque image is written without its alpha channel.
Result<std::string> EncodePNG(const Image& image);

/// Baseline JPEG at `quality` (1 to 100); alpha is ignored.
Result<std::string> EncodeJPEG(const Image& image, int quality);

}  // namespace quarn::imageproc
