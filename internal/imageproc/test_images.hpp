// Test fixtures: real image files of every input format, written by the codec libraries (a
// small writer of our own for GIF, which none of them writes).
#pragma once

#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/imageproc/codec.hpp"

namespace quarn::imageproc::testing {

inline void AppendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
}

inline std::string WritePNG(const Image& image) {
  std::string out;
  stbi_write_png_to_func(AppendTo, &out, image.Width, image.Height, 4, image.Pixels.data(),
                         image.Width * 4);
  return out;
}

inline std::string WriteJPEG(const Image& image, int quality = 90) {
  std::string out;
  stbi_write_jpg_to_func(AppendTo, &out, image.Width, image.Height, 4, image.Pixels.data(),
                         quality);
  return out;
}

inline std::string WriteWebP(const Image& image) {
  uint8_t* encoded = nullptr;
  size_t size = WebPEncodeLosslessRGBA(image.Pixels.data(), image.Width, image.Height,
                                       image.Width * 4, &encoded);
  std::string out(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  return out;
}

/// A GIF whose palette entry i is (i, 255 - i, i / 2); each pixel is the palette index of its
/// red value, and a pixel with alpha 0 becomes the transparent index 255 when
/// `transparent` is set. The LZW stream sends one code per pixel and clears the table well
/// before the code width would grow, which every decoder reads.
inline std::string WriteGIF(const Image& image, bool transparent = false) {
  std::string out = "GIF89a";
  auto u16 = [&out](int v) {
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
  };
  u16(image.Width);
  u16(image.Height);
  out += char(0xF7);  // global table of 256 entries
  out += '\0';
  out += '\0';
  for (int i = 0; i < 256; ++i) {
    out += char(i);
    out += char(255 - i);
    out += char(i / 2);
  }
  if (transparent) out += std::string("\x21\xF9\x04\x01\x00\x00\xFF\x00", 8);
  out += '\x2C';
  u16(0);
  u16(0);
  u16(image.Width);
  u16(image.Height);
  out += '\0';
  out += char(8);  // minimum code size
  std::string data;
  uint32_t bits = 0;
  int nbits = 0;
  auto code = [&](int c) {
    bits |= uint32_t(c) << nbits;
    nbits += 9;
    while (nbits >= 8) {
      data += char(bits & 0xFF);
      bits >>= 8;
      nbits -= 8;
    }
  };
  constexpr int kClear = 256, kEnd = 257;
  int since_clear = 0;
  code(kClear);
  for (int y = 0; y < image.Height; ++y) {
    for (int x = 0; x < image.Width; ++x) {
      if (since_clear == 100) {
        code(kClear);
        since_clear = 0;
      }
      const uint8_t* px = image.At(x, y);
      code(transparent && px[3] == 0 ? 255 : px[0]);
      ++since_clear;
    }
  }
  code(kEnd);
  if (nbits > 0) data += char(bits & 0xFF);
  for (size_t pos = 0; pos < data.size(); pos += 255) {
    std::string_view block = std::string_view(data).substr(pos, 255);
    out += char(block.size());
    out += block;
  }
  out += '\0';
  out += '\x3B';
  return out;
}

/// Seeded noise, which compresses badly: the way to make files of a known large size.
inline Image Noise(int width, int height, bool transparent = false, uint32_t seed = 1) {
  Image image = Image::Filled(width, height, 0, 0, 0);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < image.Pixels.size(); ++i) {
    image.Pixels[i] = (i % 4 == 3 && !transparent) ? 255 : uint8_t(rng());
  }
  return image;
}

/// A left-to-right gradient, opaque.
inline Image Gradient(int width, int height) {
  Image image = Image::Filled(width, height, 0, 0, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = image.At(x, y);
      px[0] = uint8_t(x * 255 / std::max(1, width - 1));
      px[1] = uint8_t(y * 255 / std::max(1, height - 1));
      px[2] = 128;
    }
  }
  return image;
}

inline uint32_t Crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

/// A PNG that is all header: signature, IHDR of the given size, IEND, and no pixel data.
/// Anything that only reads the header accepts it; decoding it fails.
inline std::string HeaderOnlyPNG(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF),
                       char(v & 0xFF)};
  };
  auto chunk = [&](std::string_view type, std::string_view body) {
    std::string typed = std::string(type) + std::string(body);
    return be32(uint32_t(body.size())) + typed + be32(Crc32(typed));
  };
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", "");
}

}  // namespace quarn::imageproc::testing
