// Line decoding of streamed bodies, with reads cut at sizes the input picks, and the
// event framing of the Responses stream.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/provider/openai/responses_codec.hpp"
#include "internal/provider/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t max_line = 1 + data[0] * 4;
  const size_t chunk = 1 + data[1] % 64;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  {
    auto reader = quarn::provider::NewStringBody(body);
    quarn::provider::BodyLineReader lines(*reader, max_line, chunk);
    std::string_view line;
    size_t total = 0;
    while (lines.Next(line)) total += line.size();
    if (total > body.size()) __builtin_trap();
  }
  {
    auto reader = quarn::provider::NewStringBody(body);
    (void)quarn::provider::openai::decodeResponsesSSE(
        *reader,
        [](std::string_view, std::string_view, std::string_view, int64_t) { return quarn::Ok(); });
  }
  return 0;
}
