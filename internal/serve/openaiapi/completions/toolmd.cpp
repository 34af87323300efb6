/*
 * Renders tool calls as Markdown for the text of a chat answer. A running call becomes one line; a
 * finished one becomes either a header with a status mark or a header followed by its result in a
 * code fence. All of these begin with an icon, the tool's name and one key argument picked from
 * the call's JSON arguments. The fence language comes from the tool's name or, for reads and
 * writes, from the path. Everything returned is a new string, and no state is kept between calls.
 */
#include "internal/serve/openaiapi/completions/toolmd.hpp"

#include <utility>

#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::serve::openaiapi::completions {

namespace {

constexpr std::string_view kWrench = "\U0001F527";
constexpr std::string_view kHourglass = "\u23F3";
constexpr std::string_view kCheck = "\u2705";
constexpr std::string_view kCross = "\u274C";
// Counted in bytes, not characters.
constexpr size_t kBashKeyLimit = 120;

// Extension (with its dot) -> fence language.
constexpr std::pair<std::string_view, std::string_view> kFenceLanguages[] = {
    {".c", "c"},
    {".h", "c"},
    {".r", "r"},
    {".cc", "cpp"},
    {".cpp", "cpp"},
    {".cxx", "cpp"},
    {".hpp", "cpp"},
    {".cs", "csharp"},
    {".go", "go"},
    {".rs", "rust"},
    {".ts", "typescript"},
    {".tsx", "tsx"},
    {".js", "javascript"},
    {".jsx", "jsx"},
    {".py", "python"},
    {".pl", "perl"},
    {".pm", "perl"},
    {".rb", "ruby"},
    {".sh", "bash"},
    {".bash", "bash"},
    {".env", "bash"},
    {".zsh", "zsh"},
    {".ps1", "powershell"},
    {".tf", "hcl"},
    {".kt", "kotlin"},
    {".kts", "kotlin"},
    {".java", "java"},
    {".scala", "scala"},
    {".swift", "swift"},
    {".hs", "haskell"},
    {".ex", "elixir"},
    {".exs", "elixir"},
    {".erl", "erlang"},
    {".clj", "clojure"},
    {".lua", "lua"},
    {".php", "php"},
    {".sql", "sql"},
    {".vim", "vim"},
    {".md", "markdown"},
    {".markdown", "markdown"},
    {".htm", "html"},
    {".html", "html"},
    {".css", "css"},
    {".scss", "scss"},
    {".xml", "xml"},
    {".yml", "yaml"},
    {".yaml", "yaml"},
    {".json", "json"},
    {".jsonc", "jsonc"},
    {".toml", "toml"},
    {".ini", "ini"},
    {".cfg", "ini"},
    {".conf", "ini"},
    {".gql", "graphql"},
    {".graphql", "graphql"},
    {".proto", "protobuf"},
    {".makefile", "makefile"},
    {".dockerfile", "dockerfile"},
    // File names without a usable extension, looked up by their lower-cased last element.
    {"makefile", "makefile"},
    {"gnumakefile", "makefile"},
    {"dockerfile", "dockerfile"},
    {"gemfile", "ruby"},
    {"vagrantfile", "ruby"},
};

// Matches exactly, so the caller must lower-case the key first. An empty result means unknown.
std::string_view lookupLang(std::string_view key) {
  if (key.empty()) return "";
  for (const auto& [k, lang] : kFenceLanguages) {
    if (k == key) return lang;
  }
  return "";
}

// The pointer refers into args and is valid only while args lives unchanged. Arguments that are no
// object, a missing key and a value that is no string all give nullptr, so malformed calls need no
// check in the callers.
const std::string* textArg(const ordered_json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// Tries the extension first, then the whole file name. "src/Main.CPP" gives ".cpp" and so "cpp";
// "build/Makefile" has no dot and is found as "makefile". A path ending in a slash has an empty
// last element and gives "".
std::string langFromPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = ToLowerASCII(base.substr(dot));
    // A name ending in a dot leaves just "." here, which is no extension.
    if (ext.front() == '.' && ext.size() > 1) {
      if (auto lang = lookupLang(ext); !lang.empty()) return std::string(lang);
    }
  }
  std::string name = ToLowerASCII(base);
  // Names with a leading dot skip this lookup; one such as ".env" was already matched above as an
  // extension.
  if (!name.empty() && name.front() != '.') {
    if (auto lang = lookupLang(name); !lang.empty()) return std::string(lang);
  }
  return "";
}

std::string toolKeyArg(std::string_view name, const ordered_json& args) {
  if (name == "ls" || name == "read" || name == "edit" || name == "write" || name == "insert") {
    const std::string* p = textArg(args, "path");
    return p ? *p : "";
  }
  if (name == "find" || name == "grep") {
    std::string out;
    const std::string* pattern = textArg(args, "pattern");
    const std::string* path = textArg(args, "path");
    if (pattern) out = *pattern;
    if (path) {
      if (pattern) out += " ";
      out += *path;
    }
    return out;
  }
  if (name == "bash") {
    const std::string* cmd = textArg(args, "command");
    if (!cmd) return "";
    if (cmd->size() <= kBashKeyLimit) return *cmd;
    // The dots come on top of the limit. A command of exactly 120 bytes is shown whole.
    return std::string(TruncateUTF8(*cmd, kBashKeyLimit)) + "...";
  }
  // For other tools the order is the priority, and empty values are passed over: an empty path
  // with query "x" gives "x".
  for (const char* key : {"path", "command", "pattern", "query", "name"}) {
    if (const std::string* v = textArg(args, key); v && !v->empty()) return *v;
  }
  return "";
}

// An empty language still makes a valid fence, just without highlighting.
std::string inferCodeLang(std::string_view name, const ordered_json& args) {
  if (name == "bash") return "bash";
  if (name == "read" || name == "write") {
    if (const std::string* p = textArg(args, "path")) return langFromPath(*p);
  }
  return "";
}

// Gives "⏳ bash: make" or, without a key argument, "⏳ bash running...". The blank line at the end
// keeps the text that follows in a paragraph of its own.
std::string formatToolRunning(std::string_view name, const ordered_json& args) {
  std::string key = toolKeyArg(name, args);
  std::string out(kHourglass);
  out += " ";
  out += name;
  if (!key.empty()) return out + ": " + key + "\n\n";
  return out + " running...\n\n";
}

// Ends without a line break so that the collapsed form can put its status mark on the same line.
std::string formatToolHeaderMD(std::string_view name, const ordered_json& args) {
  std::string key = toolKeyArg(name, args);
  std::string out(kWrench);
  out += " ";
  out += name;
  if (!key.empty()) out += ": " + key;
  return out;
}

// An error text takes precedence: it goes into a quote below the header and Status is not looked
// at.
std::string formatToolCollapsed(const toolCallInfo& info) {
  std::string out = formatToolHeaderMD(info.Name, info.Args);
  if (info.Error) {
    return out + "\n\n> " + std::string(kCross) + " Error: " + *info.Error + "\n\n";
  }
  out += " ";
  // Any status other than "failed", an empty one included, gets the check mark.
  out += info.Status == "failed" ? kCross : kCheck;
  return out + "\n\n";
}

// An error replaces the result, and an empty result leaves only the header instead of an empty
// fence. Status is not read in this form.
std::string formatToolExpanded(const toolCallInfo& info) {
  std::string out = formatToolHeaderMD(info.Name, info.Args) + "\n\n";
  if (info.Error) {
    return out + "> " + std::string(kCross) + " Error: " + *info.Error + "\n\n";
  }
  if (info.Result.empty()) return out;
  out += "```" + inferCodeLang(info.Name, info.Args) + "\n" + info.Result;
  // The closing fence must start on its own line. "build output" gets a line break added; a result
  // that already ends with one does not get a second.
  if (info.Result.back() != '\n') out += "\n";
  return out + "```\n\n";
}

// Any detail other than "expanded", including an empty or unknown one, gives the collapsed form.
std::string formatToolResult(const toolCallInfo& info, std::string_view detail) {
  return detail == "expanded" ? formatToolExpanded(info) : formatToolCollapsed(info);
}

}  // namespace quarn::serve::openaiapi::completions
