// The JSON parser against a validator of the grammar alone: what the parser accepts is one
// valid document with nothing but white space after it, and a valid document it refuses is
// one only its limits refuse (depth, a number out of range). The first-value reader reads
// what the parser reads of the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/acp/rpc/message.hpp"
#include "internal/util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The parser skips a leading byte-order mark; the grammar has none.
  std::string_view bare = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
  auto doc = quarn::ParseJSON(text);
  const bool valid = quarn::acp::rpc::ValidJSON(bare);
  if (doc && !valid) std::abort();
  if (!doc && valid) {
    const std::string& why = doc.error().message();
    if (why.find("nesting deeper") == std::string::npos &&
        why.find("number overflow") == std::string::npos) {
      std::abort();
    }
  }
  if (quarn::IsJSONText(text) && !doc) std::abort();
  std::size_t end = 0;
  auto first = quarn::ParseFirstJSON(text, end);
  if (first) {
    if (end > text.size()) std::abort();
    auto again = quarn::ParseJSON(text.substr(0, end));
    if (!again || quarn::WriteJSON(*again) != quarn::WriteJSON(*first)) std::abort();
  }
  if (doc && (!first || quarn::WriteJSON(*first) != quarn::WriteJSON(*doc))) std::abort();
  return 0;
}
