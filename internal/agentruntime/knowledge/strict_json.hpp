// One small strict decoder for JSON that comes from outside (a model's reply, an MCP client's
// arguments): exactly one value, members matched without regard to letter case, unknown
// members and wrongly typed values rejected.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::agentruntime::knowledge {

/// Decodes the first JSON value of `text` (leading white space skipped); `*end` is the offset
/// just after it.
[[nodiscard]] Result<ordered_json> decodeFirstJSONValue(std::string_view text, std::size_t* end);

/// What follows a decoded value.
enum class strictJSONRest { end, anotherValue, invalid };
/// `*err` holds the decode error for `invalid`.
strictJSONRest classifyJSONRest(std::string_view rest, Error* err);

/// One member a strict object may hold; `read` receives the value of a present member.
struct strictMember {
  std::string_view name;
  std::function<Status(const ordered_json& value)> read;
};

/// Reads `value` as an object whose members are among `members` (names compared without regard
/// to ASCII letter case); a null member leaves its target as it was.
[[nodiscard]] Status readStrictObject(const ordered_json& value,
                                      std::span<const strictMember> members);

/// Readers for the member kinds in use.
std::function<Status(const ordered_json&)> strictString(std::string_view name, std::string* out);
std::function<Status(const ordered_json&)> strictInt(std::string_view name, std::int64_t* out);
std::function<Status(const ordered_json&)> strictFloat(std::string_view name, double* out);

}  // namespace quarn::agentruntime::knowledge
