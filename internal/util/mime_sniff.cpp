/*
 * Guesses a media type from the first bytes of some content, returning at the first rule that
 * fits. HTML tags and the XML mark are looked for after leading white space; the other signatures
 * must start at byte 0 or sit at a fixed offset. Containers and MP4 have their own checks because
 * their kind is named further in. What no rule claims is text unless it holds a binary control
 * byte.
 */
#include "internal/util/mime_sniff.hpp"

#include <cstdint>

namespace quarn {
namespace {

bool SniffIsWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// substr shortens to what is there, so data shorter than the signature just compares unequal.
bool SniffHasPrefix(std::string_view data, std::string_view sig) {
  return data.substr(0, sig.size()) == sig;
}

// `data` after white space starts with the HTML tag `tag` (letters in any case), followed by
// a space or ">".
bool SniffHTMLTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char d = data[i], t = tag[i];
    // Clears the bit that tells lower from upper case ('a' 0x61 becomes 'A' 0x41), only where the
    // tag has a letter; "<", "!" and digits must match as they are.
    if (t >= 'A' && t <= 'Z') d &= 0xDF;
    if (d != t) return false;
  }
  unsigned char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as text may hold
// them.
bool SniffIsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool SniffIsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                 (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  // The whole box must lie in the data passed in, at most 512 bytes here, which also keeps each
  // substr below in range.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each from offset 8; three are compared, so "mp41" and "mp42" both fit. A
  // size of 0 gives no round and so no match.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view trimmed = data;
  while (!trimmed.empty() && SniffIsWS(trimmed.front())) trimmed.remove_prefix(1);

  static constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (auto tag : kHTMLTags) {
    if (SniffHTMLTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (SniffHasPrefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";

  struct Exact {
    std::string_view sig;
    std::string_view type;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length: built from a plain char pointer, "\x00\x00\x01\x00" would
  // end at its first zero byte, become empty and match all data.
  static constexpr Exact kExact[] = {
      {"%PDF-"sv, "application/pdf"sv},
      {"%!PS-Adobe-"sv, "application/postscript"sv},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
      {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      {"BM"sv, "image/bmp"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
      {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
      {"ID3"sv, "audio/mpeg"sv},
      {"OggS\x00"sv, "application/ogg"sv},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
      {"\x00\x01\x00\x00"sv, "font/ttf"sv},
      {"OTTO"sv, "font/otf"sv},
      {"ttcf"sv, "font/collection"sv},
      {"wOFF"sv, "font/woff"sv},
      {"wOF2"sv, "font/woff2"sv},
      {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
      {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
  };
  // RIFF and FORM containers name their kind at offset 8.
  if (data.size() >= 14 && SniffHasPrefix(data, "RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (data.size() >= 12 && SniffHasPrefix(data, "FORM") && data.substr(8, 4) == "AIFF") {
    return "audio/aiff";
  }
  for (const auto& e : kExact) {
    if (SniffHasPrefix(data, e.sig)) return std::string(e.type);
  }
  if (data.size() >= 12 && SniffHasPrefix(data, "RIFF")) {
    if (data.substr(8, 4) == "AVI ") return "video/avi";
    if (data.substr(8, 4) == "WAVE") return "audio/wave";
  }
  if (SniffIsMP4(data)) return "video/mp4";
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  // Comes last since formats recognised above can contain such bytes, PNG's 0x1A among them. Empty
  // data skips the loop and is text.
  for (unsigned char c : data) {
    if (SniffIsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quarn
