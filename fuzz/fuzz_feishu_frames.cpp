// The Feishu long connection's frames and the settings its pongs carry: frames from the input
// decode or fail, and a control frame's payload (or, after a first byte of 0, the input
// itself) is read as client configuration; the durations it yields stay defined where the
// client computes with them (its silence limit is three ping intervals). After a first byte
// of 1 the settings' numbers are taken from the input's bytes as they lie (three doubles and
// an integer), which reaches the far ends of the number range at once.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/messaging/feishu/openapi/client.hpp"
#include "internal/messaging/feishu/openapi/frame.hpp"
#include "internal/messaging/feishu/openapi/wsclient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  using namespace quarn::feishu::openapi;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  nlohmann::json doc;
  if (data[0] == 1) {
    if (input.size() < 32) return 0;
    double seconds[3];
    int64_t count;
    std::memcpy(seconds, input.data(), sizeof seconds);
    std::memcpy(&count, input.data() + sizeof seconds, sizeof count);
    doc = {{"PingInterval", seconds[0]}, {"ReconnectInterval", seconds[1]},
           {"ReconnectNonce", seconds[2]}, {"ReconnectCount", count}};
  } else if (data[0] == 0) {
    doc = ParsePlatformJSON(input);
  } else {
    auto frame = DecodeFrame(input);
    if (!frame) return 0;
    auto again = DecodeFrame(EncodeFrame(*frame));
    if (!again || again->payload != frame->payload || again->headers != frame->headers) {
      std::abort();
    }
    if (frame->method != kFrameControl) return 0;
    doc = ParsePlatformJSON(frame->payload);
  }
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
