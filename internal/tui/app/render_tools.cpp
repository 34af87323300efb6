// How a tool call reads in the transcript: one form per tool and state, and the summaries
// of their results.
#include "internal/tui/app/render_tools.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "internal/tools/file_diff.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace {

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty match is found at every position and
// the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Without a newline find gives npos, and substr then returns the whole text.
std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// Text that came from the model or a tool, cleaned before our styling is put around it.
std::string outside(std::string_view text) { return renderutil::Sanitize(text); }

}  // namespace

// Strings come back bare, without JSON quotes or escapes; numbers, arrays and objects come back as
// JSON text.
std::string toolArgText(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return WriteJSON(value);
}

// Missing arguments and a missing path both give "", which callers treat as no path to show.
std::string toolPath(const toolResult& tool) {
  if (!tool.toolArgs) return "";
  return tools::StringArg(*tool.toolArgs, "path").value_or("");
}

std::string formatToolHeader(const toolResult& tool) {
  const std::string path = toolPath(tool);
  if (path.empty()) return Sprintf("🔧 [%s]", outside(tool.toolName));
  return Sprintf("🔧 [%s] %s", outside(tool.toolName), outside(path));
}

// Returns the trimmed line right after the first line that equals `header` once trimmed. In
// "[exit_code]\n0\n" the header "[exit_code]" gives "0". Only that one line is taken, and a header
// on an unterminated last line gives "".
std::string toolSectionValue(std::string_view text, std::string_view header) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return "";
    if (TrimSpace(text.substr(start, nl - start)) == header) {
      const std::size_t next = nl + 1;
      std::size_t end = text.find('\n', next);
      if (end == std::string_view::npos) end = text.size();
      return std::string(TrimSpace(text.substr(next, end - next)));
    }
    start = nl + 1;
  }
  return "";
}

// The call's own argument wins, then the [command] section of the full output, then that of the
// summary. Blank text counts as absent at each stage, and "" means none of them had a command.
std::string bashCommand(const toolResult& tool) {
  if (tool.toolArgs) {
    if (auto command = tools::StringArg(*tool.toolArgs, "command");
        command && !TrimSpace(*command).empty()) {
      return *command;
    }
  }
  if (std::string v = toolSectionValue(tool.fullContent, "[command]"); !v.empty()) return v;
  return toolSectionValue(tool.summary, "[command]");
}

std::optional<int64_t> bashExitCode(const toolResult& tool) {
  // The summary is read only when the full content has no exit code or one that is not a plain
  // number.
  for (const std::string* text : {&tool.fullContent, &tool.summary}) {
    const std::string value = toolSectionValue(*text, "[exit_code]");
    if (value.empty()) continue;
    std::string_view digits = value;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    // Eighteen digits always fit in int64_t, so the stoll below cannot overflow, and checking for
    // digits only keeps it from throwing.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const int64_t n = std::stoll(std::string(digits));
    return negative ? -n : n;
  }
  return std::nullopt;
}

// The checks go from the call's own state to its output. A recorded error or a failed state
// therefore wins over an exit code of 0 found in the text.
std::string bashCommandStatus(const i18n::Translator& tr, const toolResult& tool) {
  if (tool.status == "running") return tr.Text("tool.command.running");
  if (tool.status == "interrupted") return tr.Text("tool.modal.state.canceled");
  const std::string state = ToLowerASCII(tool.executionState);
  if (!tool.toolError.empty() || state == "interrupted" || state == "failed") {
    return tr.Text("tool.command.failed");
  }
  const std::optional<int64_t> code = bashExitCode(tool);
  if (code && *code != 0) return tr.Text("tool.command.failed_exit", *code);
  // Without an exit code, the hint about the jobs tool marks a command that was started and not
  // waited for. Output with neither a code nor the hint counts as succeeded.
  if (!code && tool.fullContent.find("Use 'jobs' tool to check status") != std::string::npos) {
    return tr.Text("tool.command.started");
  }
  return tr.Text("tool.command.succeeded");
}

std::string formatBashCommandLine(const i18n::Translator& tr, const toolResult& tool) {
  std::string command = bashCommand(tool);
  if (command.empty()) command = tr.Text("tool.command.unavailable");
  // Puts a multi-line command on one line: "cd a\nls" reads "cd a; ls". The "\r\n" pairs go first,
  // since replacing "\n" alone would leave the "\r" behind.
  command =
      replaceAll(replaceAll(std::string(TrimSpace(outside(command))), "\r\n", "; "), "\n", "; ");
  return Sprintf("🔧 [bash] %s (%s)", truncate(command, 160), bashCommandStatus(tr, tool));
}

std::string formatToolExecutionStartWithTranslator(const i18n::Translator& tr,
                                                   const toolResult& tool) {
  if (tool.toolName == "bash") return formatBashCommandLine(tr, tool);
  const std::string header = formatToolHeader(tool);
  // For ls, find and grep the running line also shows the one argument that tells calls apart. The
  // contains check has to come before the lookup, because operator[] on a const JSON object needs
  // a key that exists.
  const char* key = tool.toolName == "ls"                                ? "path"
                    : tool.toolName == "find" || tool.toolName == "grep" ? "pattern"
                                                                         : nullptr;
  if (key && tool.toolArgs && tool.toolArgs->contains(key)) {
    return tr.Text("tool.execution.running", header, outside(toolArgText((*tool.toolArgs)[key])));
  }
  return header + " running";
}

// Replaces the hunk headers of a unified diff with a line number on each row. After "@@ -10,2
// +10,3 @@", the rows " a", "-b", "+c", "+d" are numbered 10, 11, 11, 12: deletions count in the
// old file, context and additions in the new one. Text without a hunk gives "".
std::string formatUnifiedDiffExcerpt(std::string_view unified) {
  static const RE2 kHunk(R"(^@@ -([0-9]+)(?:,[0-9]+)? \+([0-9]+)(?:,[0-9]+)? @@)");
  while (!unified.empty() && unified.back() == '\n') unified.remove_suffix(1);
  int64_t old_line = 0, new_line = 0;
  std::string out;
  std::size_t start = 0;
  // The last line has no newline, so nl becomes size() and start ends up one past it, which stops
  // the loop.
  while (start <= unified.size() && !unified.empty()) {
    std::size_t nl = unified.find('\n', start);
    if (nl == std::string_view::npos) nl = unified.size();
    const std::string_view line = unified.substr(start, nl - start);
    start = nl + 1;
    if (line.empty() || line.starts_with("--- ") || line.starts_with("+++ ")) continue;
    int64_t from = 0, to = 0;
    // Each hunk header restarts both counters, since the lines between hunks are not in the diff.
    // Only the start lines are captured; the lengths are not needed for numbering.
    if (RE2::PartialMatch(line, kHunk, &from, &to)) {
      old_line = from;
      new_line = to;
      continue;
    }
    if (old_line == 0 && new_line == 0) continue;  // before the first hunk
    const char marker = line[0];
    int64_t number = 0;
    // A context line exists in both files, so both counters advance; an added or deleted line
    // advances only its own side.
    if (marker == ' ') {
      number = new_line++;
      ++old_line;
    } else if (marker == '+') {
      number = new_line++;
    } else if (marker == '-') {
      number = old_line++;
    } else {
      continue;  // such as the note of a missing final newline
    }
    if (!out.empty()) out += '\n';
    out += Sprintf("    %-4d %c%s", number, marker, std::string(line.substr(1)));
  }
  return out;
}

std::string formatEditedToolResultWithTranslator(const i18n::Translator& tr,
                                                 const toolResult& tool) {
  // The path in the diff is preferred over the one in the arguments, and a fixed placeholder
  // stands in when both are empty.
  std::string path = toolPath(tool);
  if (tool.diff && !tool.diff->Path.empty()) path = tool.diff->Path;
  if (path.empty()) path = "(unknown)";
  // With a diff the suffix is its counts, such as "(+2 -1)"; without one the stored summary takes
  // that place.
  const std::string suffix =
      tool.diff ? Sprintf("(+%d -%d)", tool.diff->Added, tool.diff->Deleted) : tool.summary;
  std::string out = tr.Text("tool.edited", outside(path));
  if (!suffix.empty()) out += " " + outside(suffix);
  if (tool.diff && !TrimSpace(tool.diff->Unified).empty()) {
    if (std::string excerpt = formatUnifiedDiffExcerpt(tool.diff->Unified); !excerpt.empty()) {
      out += "\n" + outside(excerpt);
    }
  }
  return out;
}

// Builds one entry per argument worth showing, with forms of its own for read, write, edit and
// bash. Arguments that are absent or not a JSON object give "". For read only the path is listed,
// whatever else was passed.
std::string formatToolArgsWithTranslator(const i18n::Translator& tr, std::string_view tool_name,
                                         const std::optional<tools::ToolArgs>& args) {
  if (!args || !args->is_object()) return "";
  std::vector<std::string> lines;
  auto has = [&](const char* key) { return args->contains(key); };
  auto text_of = [&](const char* key) { return outside(toolArgText((*args)[key])); };
  if (tool_name == "read" || tool_name == "write" || tool_name == "edit") {
    if (has("path")) lines.push_back(tr.Text("tool.args.path", text_of("path")));
  }
  if (tool_name == "write" && has("content")) {
    lines.push_back(tr.Text("tool.args.content", text_of("content")));
  } else if (tool_name == "bash") {
    if (has("command")) lines.push_back(tr.Text("tool.args.command", text_of("command")));
  } else if (tool_name == "edit") {
    if (auto edits = args->find("edits"); edits != args->end() && edits->is_array()) {
      int64_t n = 0;
      for (const auto& edit : *edits) {
        // Counted before the skip, so the number shown is the entry's position in the array: if
        // the first entry is not an object, the second is still shown as 2.
        ++n;
        if (!edit.is_object()) continue;
        lines.push_back(tr.Text("tool.args.edit", n,
                                outside(tools::StringArg(edit, "oldText").value_or("")),
                                outside(tools::StringArg(edit, "newText").value_or(""))));
      }
    }
  } else if (tool_name != "read" && tool_name != "write") {
    std::vector<std::string> keys;
    for (auto it = args->begin(); it != args->end(); ++it) keys.push_back(it.key());
    // Sorting makes the listing independent of the order in which the arguments arrived.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      lines.push_back(outside(key) + ": " + outside(toolArgText((*args)[key])));
    }
  }
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Picks the change summary out of the write tool's text output. The lines "Diff: x", "- lines: 4"
// and "+ lines: 4-6" become "x (-4 +4-6)". If a prefix occurs more than once, the last line with
// it wins.
std::string summarizeWriteToolResult(std::string_view output) {
  std::string diff, removed, added;
  bool have_diff = false, have_removed = false, have_added = false;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    const std::string_view line = output.substr(start, nl - start);
    start = nl + 1;
    if (line.starts_with("Diff: ")) {
      diff = std::string(line.substr(6));
      have_diff = true;
    } else if (line.starts_with("- lines: ")) {
      removed = std::string(line.substr(9));
      have_removed = true;
    } else if (line.starts_with("+ lines: ")) {
      added = std::string(line.substr(9));
      have_added = true;
    }
  }
  if (have_diff && (have_removed || have_added)) {
    return Sprintf("%s (-%s +%s)", diff, removed, added);
  }
  if (have_diff) return diff;
  return "Written";  // always English, as the tool's own words are
}

// An absent diff gives "", which summarizeToolResult takes as the sign to use its fallback text.
std::string summarizeFileDiff(const std::optional<tools::FileDiff>& diff) {
  if (!diff) return "";
  return Sprintf("+%d -%d%s (-%s +%s)", diff->Added, diff->Deleted, diff->Truncated ? " large" : "",
                 formatLineRangesForDisplay(diff->DeletedLines),
                 formatLineRangesForDisplay(diff->AddedLines));
}

std::string formatLineRangesForDisplay(const std::vector<int64_t>& lines) {
  return tools::FormatLineRanges(lines);
}

// Trims every line, indentation included, and folds each run of blank lines into one: "a\n\n\n
// b\n" becomes "a\n\nb". The final trim removes blank lines at both ends.
std::string compactBashOutput(std::string_view output) {
  std::string out;
  bool blank_run = false;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    const std::string_view line = TrimSpace(output.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) {
      if (!blank_run) out += '\n';
      blank_run = true;
      continue;
    }
    blank_run = false;
    out.append(line);
    out += '\n';
  }
  return std::string(TrimSpace(out));
}

// Measures display columns, not bytes, so wide characters count by the room they take. Text that
// fits is returned whole even for a tiny limit; longer text with a limit of 1 to 3 becomes just
// "...", as no column is left for content.
std::string truncate(std::string_view text, int max) {
  if (max <= 0) return "";
  if (term::StringWidth(text) <= max) return std::string(text);
  if (max - 3 <= 0) return "...";
  return term::Truncate(text, max, "...");
}

std::string summarizeToolResult(const i18n::Translator& tr, std::string_view name,
                                std::string_view result,
                                const std::optional<tools::FileDiff>& diff) {
  if (name == "bash" || name == "ls") return compactBashOutput(result);
  // For edit and write the structured diff comes first. Without it edit shows a fixed phrase,
  // while write falls back to parsing the tool's output.
  if (name == "edit") {
    std::string s = summarizeFileDiff(diff);
    return s.empty() ? tr.Text("tool.result.applied") : s;
  }
  if (name == "write") {
    std::string s = summarizeFileDiff(diff);
    return s.empty() ? summarizeWriteToolResult(result) : s;
  }
  if (name == "read") {
    // Newlines plus one, so "a\nb" counts 2, a final newline adds one more, and an empty result
    // counts 1.
    const auto pieces = static_cast<int64_t>(std::count(result.begin(), result.end(), '\n')) + 1;
    return tr.Text("tool.result.lines", pieces);
  }
  return truncate(result, 50);
}

std::string App::renderBashToolResult(const toolResult& tool) const {
  const std::string line = styleLines(styles().tool, formatBashCommandLine(translator_, tool));
  // An interrupted command without output needs no placeholder, as its status is already in the
  // line; in other states an empty summary shows as "...".
  if (tool.summary.empty() && tool.status == "interrupted") return line;
  const std::string summary = tool.summary.empty() ? "..." : outside(tool.summary);
  // Only the command line was styled above; the output is appended plain, and starts on a line of
  // its own when it has several.
  return line + (summary.find('\n') != std::string::npos ? "\n" : " ") + summary;
}

// The order of the checks matters: running is settled before anything reads a summary, bash leaves
// with its own form, and compact mode returns before the edit branch, so a diff excerpt appears
// only in the full view.
std::string App::renderToolResult(const toolResult& tool) const {
  const Styles& st = styles();
  if (tool.status == "running") {
    return styleLines(st.tool, formatToolExecutionStartWithTranslator(translator_, tool));
  }
  if (tool.toolName == "bash") {
    if (!compactMode_) return renderBashToolResult(tool);
    return styleLines(st.tool, formatBashCommandLine(translator_, tool));
  }
  const std::string header = formatToolHeader(tool);
  if (tool.status == "interrupted") {
    return styleLines(st.tool, header + " " + text("tool.modal.state.canceled"));
  }
  const std::string summary = tool.summary.empty() ? "..." : outside(tool.summary);
  if (compactMode_) {
    // Compact mode keeps a call to its header and the first line of its summary.
    return styleLines(st.tool, header + " " + std::string(firstLine(summary)));
  }
  if (tool.toolName == "edit") {
    // Any one of the summary, the full content or the diff is enough for the edited form; with
    // none of them there is nothing to report yet beyond the header.
    if (!tool.summary.empty() || !tool.fullContent.empty() || tool.diff) {
      return styleLines(st.tool, formatEditedToolResultWithTranslator(translator_, tool));
    }
    return styleLines(st.tool, header + " ...");
  }
  return styleLines(st.tool,
                    header + (summary.find('\n') != std::string::npos ? "\n" : " ") + summary);
}

}  // namespace quarn::tui::app
