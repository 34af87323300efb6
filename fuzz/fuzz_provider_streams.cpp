// The providers' stream decoders on any body: the first byte picks the decoder.
#include <cstdint>
#include <string>

#include "internal/provider/anthropic/stream.hpp"
#include "internal/provider/google/stream.hpp"
#include "internal/provider/openai/stream.hpp"
#include "internal/provider/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte must exist before it is read below; an input of just one byte gives an empty
  // body.
  if (size < 1) return 0;
  namespace provider = quarn::provider;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto reader = provider::NewStringBody(std::move(body));
  provider::AbortSignal abort;
  auto sink = [](provider::StreamEvent ev) {
    // A negative token count traps, which the fuzzer reports as a crash; events without usage
    // pass.
    if (ev.Usage && (ev.Usage->TotalTokens < 0 || ev.Usage->Output < 0)) __builtin_trap();
    return true;
  };
  // The remainder picks the decoder, so a first byte of 4 gives 1 and runs the OpenAI one. Results
  // are dropped because an error is a proper answer to a malformed body.
  switch (data[0] % 3) {
    case 0:
      (void)provider::anthropic::parseSSE(quarn::Context::Background(), abort, *reader, sink);
      break;
    case 1:
      (void)provider::openai::parseSSE(quarn::Context::Background(), abort, *reader, sink, {});
      break;
    case 2:
      (void)provider::google::parseSSE(quarn::Context::Background(), abort, *reader, sink,
                                       "google-gemini", "gemini");
      break;
  }
  return 0;
}
