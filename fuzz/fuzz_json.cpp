// JSON reading and writing: whatever parses writes, and what is written reads back and
// writes the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool keep : {false, true}) {
    auto doc = quarn::ParseJSON(text, {.keep_number_text = keep});
    if (!doc) continue;
    std::string once = quarn::WriteJSON(*doc);
    auto again = quarn::ParseJSON(once, {.keep_number_text = keep});
    if (!again) std::abort();
    if (quarn::WriteJSON(*again) != once) std::abort();
    (void)quarn::WriteJSON(*doc, {.indent = 2});
  }
  return 0;
}
