// The texts of tool calls in the transcript: the header, the bash command line with its
// status, the edited-file line with its numbered diff excerpt, the argument lists and the
// one-line result summaries. Plain functions of a call's record, safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/args.hpp"
#include "internal/tools/results.hpp"
#include "internal/tui/i18n/i18n.hpp"
#include "internal/util/json.hpp"

namespace quarn::tui::app {

/// One tool call in the transcript.
struct toolResult {
  std::string toolCallID;
  std::string toolName;
  std::optional<tools::ToolArgs> toolArgs;
  std::string status;  // "running", "completed", "interrupted"
  std::string summary;
  std::string fullContent;
  std::optional<tools::FileDiff> diff;
  std::string toolError;
  std::string executionState;
  int64_t msgIndex = 0;
  std::string expanded;  // the details modal's rendering, once finished
  int64_t groupID = 0;   // calls started while the one before still ran share its number
};

/// The default text of an argument value: a text as it is, anything else as JSON.
std::string toolArgText(const ordered_json& value);
/// The string argument "path" of the call, "" when absent or not a text.
std::string toolPath(const toolResult& tool);
/// "🔧 [name] path", or "🔧 [name]" without a path.
std::string formatToolHeader(const toolResult& tool);
/// The value on the line after the first line that reads `header` (trimmed), or "".
std::string toolSectionValue(std::string_view text, std::string_view header);
/// The call's shell command: its argument, else the "[command]" section of its output.
std::string bashCommand(const toolResult& tool);
/// The exit code of the "[exit_code]" section of the output or the summary, when there is one.
std::optional<int64_t> bashExitCode(const toolResult& tool);
/// running, canceled, failed, failed (exit code N), started or succeeded.
std::string bashCommandStatus(const i18n::Translator& tr, const toolResult& tool);
/// "🔧 [bash] command (status)", the command on one line and cut to 160 columns.
std::string formatBashCommandLine(const i18n::Translator& tr, const toolResult& tool);
/// The line of a call that still runs.
std::string formatToolExecutionStartWithTranslator(const i18n::Translator& tr,
                                                   const toolResult& tool);
/// "• Edited path (+a -d)" and the numbered lines of the diff below it.
std::string formatEditedToolResultWithTranslator(const i18n::Translator& tr,
                                                 const toolResult& tool);
/// Every line of a unified diff as "    <number> <marker><text>", numbered from its hunks.
std::string formatUnifiedDiffExcerpt(std::string_view unified);
/// One line per argument a reader needs ("path: …", "command: …", an edit's old and new text).
std::string formatToolArgsWithTranslator(const i18n::Translator& tr, std::string_view tool_name,
                                         const std::optional<tools::ToolArgs>& args);
/// What a write tool's output says it changed.
std::string summarizeWriteToolResult(std::string_view output);
/// "+a -d (-ranges +ranges)" of a file change, "" without one.
std::string summarizeFileDiff(const std::optional<tools::FileDiff>& diff);
/// "none", or runs of consecutive numbers as "a-b" and single ones, comma-joined.
std::string formatLineRangesForDisplay(const std::vector<int64_t>& lines);
/// The non-blank lines of a command's output, trimmed, runs of blank lines as one.
std::string compactBashOutput(std::string_view output);
/// `text` cut to `max` columns with "..." when it is wider.
std::string truncate(std::string_view text, int max);
/// The one-line summary of a finished call.
std::string summarizeToolResult(const i18n::Translator& tr, std::string_view name,
                                std::string_view result,
                                const std::optional<tools::FileDiff>& diff);

}  // namespace quarn::tui::app
