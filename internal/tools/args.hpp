// Reading tool arguments decoded from JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/tools/tool.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tools {

/// The argument when it is present and a string.
inline std::optional<std::string> StringArg(const ToolArgs& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

/// The argument when it is present and a number (integer or floating point).
inline std::optional<double> NumberArg(const ToolArgs& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

using quarn::IsSpaceRune;

/// `text` without Unicode white space at either end.
std::string TrimSpace(std::string_view text);

}  // namespace quarn::tools
