// Content-type sniffing by the WHATWG MIME Sniffing rules HTTP clients apply to response
// bodies: the one sniffer of the program.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

/// The media type of content by its first 512 bytes ("application/octet-stream" when
/// nothing matches, "text/plain; charset=utf-8" for text).
std::string DetectContentType(std::string_view data);

}  // namespace quarn
