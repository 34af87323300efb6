// Helpers shared by the tests of this folder.
#pragma once

#include <string>
#include <string_view>

namespace quarn::provider::google {

/// One chunk as the service streams it with alt=sse.
inline std::string Chunk(std::string_view json) {
  return "data: " + std::string(json) + "\r\n\r\n";
}

}  // namespace quarn::provider::google
