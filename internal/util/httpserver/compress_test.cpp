/*
 * Checks negotiation and compression by running handlers through CompressJSON against a
 * ResponseRecorder and unpacking the result with zlib. One table drives AcceptsGzip alone; a
 * second varies the conditions around a large JSON answer and compares status, encoding, body and
 * Vary. The last test covers an answer without an explicit status and one without a body.
 */
#include "internal/util/httpserver/compress.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace quarn::httpserver {
namespace {

// The data of one gzip member, or "<bad gzip>".
std::string Gunzip(std::string_view gz) {
  z_stream z{};
  // 15 + 16 makes inflate accept only the gzip format, so a bare deflate or zlib stream ends as
  // "<bad gzip>".
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<bad gzip>";
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Runs until inflate stops returning Z_OK: Z_STREAM_END means the trailer's checksum and length
  // matched, while truncated input ends in Z_BUF_ERROR and counts as bad.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

Request WithEncoding(std::string accept, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  // An empty value leaves the header out altogether, so the first table row tests a request
  // without Accept-Encoding.
  if (!accept.empty()) r.headers.push_back({"Accept-Encoding", std::move(accept)});
  return r;
}

TEST(Compress, AcceptEncodingIsReadWithQualities) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"deflate, gzip;q=0.5, br", true},
      {"x-gzip", true},
      {"gzip;q=0", false},
      {"gzip; q=0.0", false},
      {"br", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"identity, *;q=0.1", true},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(AcceptsGzip(WithEncoding(header)), want) << header;
  }
}

TEST(Compress, OnlySizableJSONIsCompressedAndOnlyForClientsThatTakeIt) {
  // 10 + 4000 + 3 = 4013 bytes, well above kMinCompressBytes, and mostly spaces so that gzip
  // shrinks it.
  const std::string big = "{\"items\":[" + std::string(4000, ' ') + "1]}";
  struct Case {
    const char* name;
    std::string accept, method, type, body, encoding;
    bool gzipped, vary;
  };
  const Case cases[] = {
      {"large JSON", "gzip, br", "GET", "application/json", big, "", true, true},
      {"large JSON, no gzip", "br", "GET", "application/json", big, "", false, true},
      {"small JSON", "gzip", "GET", "application/json", "{\"ok\":true}", "", false, false},
      {"large text", "gzip", "GET", "text/plain; charset=utf-8", big, "", false, false},
      {"HEAD", "gzip", "HEAD", "application/json", big, "", false, false},
      {"already encoded", "gzip", "GET", "application/json", big, "br", false, false},
  };
  for (const Case& c : cases) {
    Handler h = CompressJSON([&](ResponseWriter& w, const Request&) {
      w.SetHeader("Content-Type", c.type);
      // Set beforehand so that the test sees AddVary extend the list rather than replace it.
      w.SetHeader("Vary", "Origin");
      if (!c.encoding.empty()) w.SetHeader("Content-Encoding", c.encoding);
      w.WriteHeader(201);
      // Two writes check that the pieces are joined before compression; substr(10) needs a body of
      // at least 10 bytes, and the small one has 11.
      w.Write(c.body.substr(0, 10));
      w.Write(c.body.substr(10));
    });
    ResponseRecorder rec;
    h(rec, WithEncoding(c.accept, c.method));
    EXPECT_EQ(rec.code(), 201) << c.name;
    EXPECT_EQ(rec.GetHeader("Content-Encoding"), c.gzipped ? "gzip" : c.encoding) << c.name;
    EXPECT_EQ(c.gzipped ? Gunzip(rec.body()) : rec.body(), c.body) << c.name;
    if (c.gzipped) {
      EXPECT_LT(rec.body().size(), c.body.size()) << c.name;
    }
    EXPECT_EQ(rec.GetHeader("Vary"), c.vary ? "Origin, Accept-Encoding" : "Origin") << c.name;
  }
}

TEST(Compress, AWriteWithoutAStatusIsStillA200AndEmptyAnswersStayEmpty) {
  ResponseRecorder written;
  CompressJSON([](ResponseWriter& w, const Request&) {
    w.SetHeader("Content-Type", "application/json");
    w.Write(std::string(2000, '1'));
  })(written, WithEncoding("gzip"));
  EXPECT_EQ(written.code(), 200);
  EXPECT_EQ(Gunzip(written.body()), std::string(2000, '1'));

  ResponseRecorder empty;
  // With no type and no body, Finish skips compression and Flush writes nothing, so the 204 gains
  // no gzip bytes.
  CompressJSON([](ResponseWriter& w, const Request&) { w.WriteHeader(204); })(empty,
                                                                           WithEncoding("gzip"));
  EXPECT_EQ(empty.code(), 204);
  EXPECT_EQ(empty.body(), "");
  EXPECT_EQ(empty.GetHeader("Content-Encoding"), "");
}

}  // namespace
}  // namespace quarn::httpserver
