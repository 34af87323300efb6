// The Feishu long connection's frames and the settings its pongs carry: frames from the input
// decode or fail, and a control frame's payload (or, after a first byte of 0, the input
// itself) is read as client configuration; the durations it yields stay defined where the
// client computes with them (its silence limit is three ping intervals).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/messaging/feishu/openapi/client.hpp"
#include "internal/messaging/feishu/openapi/frame.hpp"
#include "internal/messaging/feishu/openapi/wsclient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  using namespace quarn::feishu::openapi;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string payload;
  if (data[0] == 0) {
    payload = std::string(input);
  } else {
    auto frame = DecodeFrame(input);
    if (!frame) return 0;
    auto again = DecodeFrame(EncodeFrame(*frame));
    if (!again || again->payload != frame->payload || again->headers != frame->headers) {
      std::abort();
    }
    if (frame->method != kFrameControl) return 0;
    payload = frame->payload;
  }
  nlohmann::json doc = ParsePlatformJSON(payload);
  if (!doc.is_object()) return 0;
  ConnectSettings settings;
  applyConnectSettings(settings, doc);
  using std::chrono::steady_clock;
  const auto silence = 3 * std::chrono::duration_cast<steady_clock::duration>(settings.ping_interval);
  const auto wait = std::chrono::duration_cast<steady_clock::duration>(
      settings.reconnect_interval + settings.reconnect_nonce);
  if (silence.count() <= 0 || wait.count() < 0) std::abort();
  return 0;
}
