// Output templates with placeholders ("{}", "{/}", "{//}", "{.}", "{/.}"), command sets
// built from them, and terminal colours in the LS_COLORS form. Parsed only: nothing in this
// system renders them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn::filefinder {

enum class TokenKind { kText = 0, kPath = 1, kBasename = 2, kParent = 3, kNoExt = 4, kBasenameNoExt = 5 };

struct Token {
  TokenKind Kind = TokenKind::kText;
  std::string Text;  // kText only
  bool operator==(const Token&) const = default;
};

struct Template {
  std::vector<Token> tokens;
  bool hasToken = false;
  std::string text;  // the whole text when there is no placeholder
};

/// Never fails: "{{" and "}}" are braces, an unknown "{...}" is text.
Template Parse(std::string_view text);

struct CommandSet {
  enum class Mode { kEach = 0, kBatch = 1 };
  Mode mode = Mode::kEach;
  std::vector<std::vector<Template>> commands;  // per command, one template per argument
};

Result<CommandSet> NewCommandSet(const std::vector<std::vector<std::string>>& commands);
Result<CommandSet> NewBatchCommandSet(const std::vector<std::vector<std::string>>& commands);

struct LsColors {
  std::map<std::string, std::string> indicators;  // "di", "ln", ...
  std::map<std::string, std::string> extensions;  // ".md", lower-case
  std::map<std::string, std::string> names;       // whole names or endings given after "*"
};

LsColors ParseLsColors(std::string_view text);

/// The colours used when LS_COLORS is empty.
extern const std::string_view kDefaultLsColors;

}  // namespace quarn::filefinder
