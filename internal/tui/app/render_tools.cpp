// The one-line forms of tool calls and their results.
#include "internal/tools/args.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace {

std::string oneLine(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The argument that says most about a call: the command, the path, else the compact JSON.
std::string toolArgsText(const std::string& name, const std::optional<tools::ToolArgs>& args) {
  if (!args || !args->is_object()) return "";
  for (const char* key : {"command", "file_path", "path", "pattern", "url", "query"}) {
    if (auto v = tools::StringArg(*args, key)) return *v;
  }
  (void)name;
  return WriteJSON(*args);
}

}  // namespace

std::string App::renderTool(const toolResult& tool) const {
  const int width = width_ > 0 ? width_ : 80;
  std::string args = oneLine(renderutil::Sanitize(toolArgsText(tool.toolName, tool.args)));
  std::string head = "● " + renderutil::Sanitize(tool.toolName);
  if (!args.empty()) head += "(" + args + ")";
  head = term::Truncate(head, width, "…");
  std::string out = styles().tool.Render(head);
  std::string detail;
  if (tool.status == "running") {
    detail = "…";
  } else if (tool.status == "interrupted") {
    detail = "interrupted";
  } else if (!tool.toolError.empty()) {
    detail = oneLine(renderutil::Sanitize(tool.toolError));
  } else {
    detail = oneLine(renderutil::Sanitize(tool.summary));
  }
  if (!detail.empty()) {
    detail = term::Truncate("  ⎿  " + detail, width, "…");
    out += "\n" +
           (tool.toolError.empty() ? styles().dim.Render(detail) : styles().error.Render(detail));
  }
  return out;
}

}  // namespace quarn::tui::app
