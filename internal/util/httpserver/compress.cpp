/*
 * Compresses JSON answers once the handler has run. CompressJSON hands the handler a GzipWriter
 * that sets headers and status on the real writer at once but holds the body back; Finish then
 * decides, from the headers, status, size and request, whether GzipCompress replaces the body
 * before it is written. Finish must run after the handler returns, since the decision needs the
 * final headers and the whole body. A handler that takes the connection over ends the buffering.
 */
#include "internal/util/httpserver/compress.hpp"

#include <zlib.h>

#include <cstdlib>
#include <optional>

#include "internal/util/strings.hpp"

namespace quarn::httpserver {

namespace {

// The quality of one Accept-Encoding element ("gzip;q=0.5"): 1 when none is given.
double Quality(std::string_view params) {
  for (std::string_view rest = params; !rest.empty();) {
    size_t semi = rest.find(';');
    std::string_view param = TrimSpace(rest.substr(0, semi));
    // Without the npos branch, npos + 1 would wrap to 0 and the loop would see the same text again
    // for ever.
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    return std::strtod(std::string(param.substr(2)).c_str(), nullptr);
  }
  return 1;
}

// The buffering writer of CompressJSON: headers and status pass straight through, the body
// waits until the handler is done.
class GzipWriter final : public ResponseWriter {
 public:
  explicit GzipWriter(ResponseWriter& inner) : inner_(inner) {}
  void SetHeader(std::string_view name, std::string value) override {
    inner_.SetHeader(name, std::move(value));
  }
  void AddHeader(std::string_view name, std::string value) override {
    inner_.AddHeader(name, std::move(value));
  }
  std::string GetHeader(std::string_view name) const override { return inner_.GetHeader(name); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  void Write(std::string_view data) override {
    if (taken_) return inner_.Write(data);
    // Settles the status at the first write, so a later WriteHeader cannot change it although the
    // body is still held here.
    if (inner_.Status() == 0) inner_.WriteHeader(200);
    body_.append(data);
  }
  int Status() const override { return inner_.Status(); }
  std::shared_ptr<Stream> TakeOver() override {
    Flush();
    taken_ = true;
    return inner_.TakeOver();
  }

  void Finish(const Request& r) {
    if (taken_) return;
    const int status = inner_.Status() == 0 ? 200 : inner_.Status();
    const bool json = ToLowerASCII(inner_.GetHeader("Content-Type")).starts_with("application/json");
    if (json && body_.size() >= kMinCompressBytes && r.method != "HEAD" && status >= 200 &&
        status != 204 && status != 304 && inner_.GetHeader("Content-Encoding").empty()) {
      // Added before asking whether this client takes gzip: the uncompressed variant depends on
      // Accept-Encoding too, and a cache must not hand either one to the wrong client.
      AddVary(inner_, "Accept-Encoding");
      if (AcceptsGzip(r)) {
        inner_.SetHeader("Content-Encoding", "gzip");
        body_ = GzipCompress(body_);
      }
    }
    Flush();
  }

 private:
  void Flush() {
    // An empty body is not written, because Write on the inner writer would turn a missing status
    // into 200.
    if (!body_.empty()) inner_.Write(body_);
    body_.clear();
  }
  ResponseWriter& inner_;
  std::string body_;
  bool taken_ = false;
};

}  // namespace

bool AcceptsGzip(const Request& r) {
  const std::string header = r.Header("Accept-Encoding");
  std::optional<double> gzip, any;
  for (std::string_view rest = header; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view element = TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t semi = element.find(';');
    std::string coding = ToLowerASCII(TrimSpace(element.substr(0, semi)));
    double q = semi == std::string_view::npos ? 1 : Quality(element.substr(semi + 1));
    if (coding == "gzip" || coding == "x-gzip") gzip = q;
    if (coding == "*") any = q;
  }
  // An explicit gzip entry beats the wildcard wherever it stands: "gzip;q=0, *" gives gzip = 0 and
  // any = 1, so the result is false.
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

std::string GzipCompress(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::string(data);
  }
  // deflateBound is asked after the initialisation, as the bound depends on the stream's settings
  // and its gzip wrapper.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);  // the bound leaves room for all of it
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void AddVary(ResponseWriter& w, std::string_view token) {
  std::string vary = w.GetHeader("Vary");
  for (std::string_view rest = vary; !rest.empty();) {
    size_t comma = rest.find(',');
    if (ToLowerASCII(TrimSpace(rest.substr(0, comma))) == ToLowerASCII(token)) return;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // SetHeader replaces, so the old value is carried over: "Origin" becomes "Origin,
  // Accept-Encoding".
  w.SetHeader("Vary", vary.empty() ? std::string(token) : vary + ", " + std::string(token));
}

Handler CompressJSON(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    GzipWriter gw(w);
    next(gw, r);
    gw.Finish(r);
  };
}

}  // namespace quarn::httpserver
