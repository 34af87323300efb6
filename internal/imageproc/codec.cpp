/*
 * Turns encoded image bytes into RGBA pixels and back, with stb for PNG, JPEG and GIF and libwebp
 * for WebP. The signature picks the decoder: Inspect and Decode both sniff the bytes, refuse what
 * they don't recognise, check the length and then call one of the two libraries. A decoder's
 * buffer is copied into the Image and released when its unique_ptr goes out of scope. Cropping and
 * resizing build new images and leave their source untouched. Both encoders collect their output
 * in a string through one shared callback.
 */
#include "internal/imageproc/codec.hpp"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace quarn::imageproc {
namespace {

bool IsWebP(std::string_view data) {
  // The four bytes between the two tags hold the RIFF size and are not compared. The length test
  // comes first because substr throws when its start lies past the end.
  return data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP";
}

const stbi_uc* Bytes(std::string_view data) {
  return reinterpret_cast<const stbi_uc*>(data.data());
}

Status CheckLength(std::string_view data) {
  // stb takes the length as an int, so this must run before the int(data.size()) casts in Inspect
  // and Decode.
  if (data.size() > size_t(INT_MAX)) return Fail("image data too large to decode");
  return Ok();
}

std::string StbReason() {
  // Meaningful only right after a failed stb call, as a later failure replaces the text. Null is
  // handled because a std::string cannot be built from it.
  const char* reason = stbi_failure_reason();
  return reason ? reason : "unknown decoder error";
}

void AppendToString(void* context, void* data, int size) {
  // The JPEG writer delivers its output in many pieces, so each call appends; `context` is the
  // string whose address the encoder passed.
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
}

// The writer's compression level is a process-wide variable of the library; every PNG here
// is written at the best level, so it is set once before the first encoding.
void UseBestPNGCompression() {
  static std::once_flag once;
  std::call_once(once, [] { stbi_write_png_compression_level = 9; });
}

}  // namespace

Image Image::Filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // Widened before multiplying: 40000 x 20000 pixels need 3,200,000,000 bytes, more than a 32-bit
  // int holds.
  Image image{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  for (size_t i = 0; i < image.Pixels.size(); i += 4) {
    image.Pixels[i] = r;
    image.Pixels[i + 1] = g;
    image.Pixels[i + 2] = b;
    image.Pixels[i + 3] = a;
  }
  return image;
}

std::string SniffFormat(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (data.starts_with("\xFF\xD8\xFF")) return "jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "gif";
  if (IsWebP(data)) return "webp";
  return {};
}

std::string MediaTypeForFormat(std::string_view format) {
  std::string f(format);
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 may be.
  std::transform(f.begin(), f.end(), f.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (f == "gif" || f == "png" || f == "jpeg" || f == "webp") return "image/" + f;
  return "application/octet-stream";
}

std::string SniffMediaType(std::string_view data) {
  std::string format = SniffFormat(data);
  // An unknown signature stays empty here instead of becoming the "application/octet-stream"
  // fallback.
  return format.empty() ? std::string() : MediaTypeForFormat(format);
}

Result<ImageInfo> Inspect(std::string_view data) {
  std::string format = SniffFormat(data);
  if (format.empty()) return Fail("unknown image format");
  QUARN_TRY(CheckLength(data));
  ImageInfo info{format, 0, 0};
  if (format == "webp") {
    int w = 0, h = 0;
    if (!WebPGetInfo(Bytes(data), data.size(), &w, &h)) return Fail("invalid webp header");
    info.Width = w;
    info.Height = h;
    return info;
  }
  int w = 0, h = 0, comp = 0;
  // `comp` receives the channel count of the source, which is not needed here.
  if (!stbi_info_from_memory(Bytes(data), int(data.size()), &w, &h, &comp)) {
    return Fail(format + ": " + StbReason());
  }
  info.Width = w;
  info.Height = h;
  return info;
}

Result<Image> Decode(std::string_view data) {
  std::string format = SniffFormat(data);
  if (format.empty()) return Fail("unknown image format");
  QUARN_TRY(CheckLength(data));
  Image image;
  if (format == "webp") {
    // The call writes the dimensions straight into `image`; its buffer has to go back through
    // WebPFree, hence the custom deleter.
    std::unique_ptr<uint8_t, void (*)(void*)> pixels(
        WebPDecodeRGBA(Bytes(data), data.size(), &image.Width, &image.Height), WebPFree);
    if (!pixels) return Fail("webp: invalid or unsupported image");
    image.Pixels.assign(pixels.get(), pixels.get() + size_t(image.Width) * image.Height * 4);
    return image;
  }
  int comp = 0;
  // The final 4 makes stb deliver four channels whatever the source holds, which is why the copy
  // below can count on Width * Height * 4 bytes.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(Bytes(data), int(data.size()), &image.Width, &image.Height, &comp, 4),
      stbi_image_free);
  if (!pixels) return Fail(format + ": " + StbReason());
  image.Pixels.assign(pixels.get(), pixels.get() + size_t(image.Width) * image.Height * 4);
  return image;
}

Image CropImage(const Image& image, int x, int y, int width, int height) {
  Image out{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  // Copied row by row because source rows are image.Width pixels long and the new ones only
  // `width`. At does not check bounds; PrepareBytes has NormalizedCrop check the rectangle first.
  for (int row = 0; row < height; ++row) {
    std::memcpy(out.At(0, row), image.At(x, y + row), size_t(width) * 4);
  }
  return out;
}

Result<Image> ResizeImage(const Image& image, int width, int height) {
  Image out{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  // Strides of 0 mean tightly packed rows. Of the 4 channels, number 3 is named as alpha, so
  // colours are weighted by it while filtering.
  int ok = stbir_resize_uint8_generic(
      image.Pixels.data(), image.Width, image.Height, 0, out.Pixels.data(), width, height, 0, 4, 3,
      0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return Fail("resize image: out of memory");
  return out;
}

bool HasTransparency(const Image& image) {
  // Starting at 3 in steps of 4 visits the alpha bytes only. An image without pixels counts as
  // opaque.
  for (size_t i = 3; i < image.Pixels.size(); i += 4) {
    if (image.Pixels[i] != 255) return true;
  }
  return false;
}

Result<std::string> EncodePNG(const Image& image) {
  UseBestPNGCompression();
  std::string out;
  int ok = 0;
  if (HasTransparency(image)) {
    ok = stbi_write_png_to_func(AppendToString, &out, image.Width, image.Height, 4,
                                image.Pixels.data(), image.Width * 4);
  } else {
    std::vector<uint8_t> rgb(size_t(image.Width) * size_t(image.Height) * 3);
    // Both offsets advance pixel by pixel: the third pixel is read from byte 8 and written to byte
    // 6.
    for (size_t src = 0, dst = 0; src < image.Pixels.size(); src += 4, dst += 3) {
      std::memcpy(&rgb[dst], &image.Pixels[src], 3);
    }
    ok = stbi_write_png_to_func(AppendToString, &out, image.Width, image.Height, 3, rgb.data(),
                                image.Width * 3);
  }
  if (!ok) return Fail("png writer failed");
  return out;
}

Result<std::string> EncodeJPEG(const Image& image, int quality) {
  std::string out;
  // The writer skips the fourth channel, so a transparent pixel would show its stored colour;
  // EncodeForPolicyOnce therefore sends only opaque images here.
  if (!stbi_write_jpg_to_func(AppendToString, &out, image.Width, image.Height, 4,
                              image.Pixels.data(), quality)) {
    return Fail("jpeg writer failed");
  }
  return out;
}

}  // namespace quarn::imageproc
