// gzip for answers: whether a request takes it, and a middleware that compresses buffered
// JSON answers for the clients that do.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/httpserver/server.hpp"

namespace quarn::httpserver {

/// Answers smaller than this go out as they are: compressing them saves next to nothing.
inline constexpr size_t kMinCompressBytes = 1024;

/// True when the request's Accept-Encoding takes gzip: "gzip" (or "x-gzip"), or "*" without
/// a refusal of gzip, with a quality above 0.
bool AcceptsGzip(const Request& r);

/// `data` as a gzip member (best compression).
std::string GzipCompress(std::string_view data);

/// Adds `token` to the response's Vary header unless it is there already.
void AddVary(ResponseWriter& w, std::string_view token);

/// Buffered JSON answers of at least kMinCompressBytes, without an encoding of their own, go
/// out gzip-compressed to requests that take it; every such answer carries
/// `Vary: Accept-Encoding`. HEAD answers, other types and taken-over streams pass unchanged.
Handler CompressJSON(Handler next);

}  // namespace quarn::httpserver
