// A tool call as Markdown inside the assistant's text, for clients that see nothing but text:
// a line while the tool runs and a collapsed or expanded block once it has finished. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi::completions {

struct toolCallInfo {
  std::string Name{};
  ordered_json Args{};  // null when absent
  std::string Result{};
  std::optional<std::string> Error{};  // the error's text when the tool failed
  std::string Status{};
};

std::string formatToolRunning(std::string_view name, const ordered_json& args);
/// Expanded when `detail` is exactly "expanded", else collapsed.
std::string formatToolResult(const toolCallInfo& info, std::string_view detail);
std::string formatToolCollapsed(const toolCallInfo& info);
std::string formatToolExpanded(const toolCallInfo& info);
std::string formatToolHeaderMD(std::string_view name, const ordered_json& args);
std::string toolKeyArg(std::string_view name, const ordered_json& args);
std::string inferCodeLang(std::string_view name, const ordered_json& args);
std::string langFromPath(std::string_view path);

}  // namespace quarn::serve::openaiapi::completions
