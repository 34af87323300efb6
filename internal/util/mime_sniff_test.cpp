/*
 * Checks DetectContentType against a table of small inputs, each with the media type expected for
 * it.
 */
#include "internal/util/mime_sniff.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

// The explicit length of 16 keeps the zero bytes, where a plain literal would stop at the first.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST(DetectContentType, Signatures) {
  struct Case {
    std::string data, want;
  };
  // Inputs with a zero byte that matters carry their length too. The gzip one does not: it is cut
  // to three bytes, which are still the whole signature.
  const Case cases[] = {
      {kPNG, "image/png"},
      {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"%PDF-1.7\n", "application/pdf"},
      {"  \n<!doctype html><p>", "text/html; charset=utf-8"},
      {"<pre>x", "text/plain; charset=utf-8"},  // "<P" must end with a space or ">"
      {"<P>hi", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"PK\x03\x04zip", "application/zip"},
      {"\x1F\x8B\x08\0", "application/x-gzip"},
      {std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0mp42isom",
                   24),
       "video/mp4"},
      {"plain text, tabs\tand lines\n", "text/plain; charset=utf-8"},
      {std::string("bin\0ary", 7), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

}  // namespace
}  // namespace quarn
