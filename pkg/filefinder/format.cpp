/*
 * Parses three small text forms into plain data: output templates, command lines made of such
 * templates, and colour lists in the LS_COLORS form. Commands are built on the template parser:
 * each argument goes through it, and the hasToken flag it returns decides whether a path
 * placeholder is appended and whether a batch command is accepted. No call changes shared state.
 */
#include "pkg/filefinder/format.hpp"

namespace quarn::filefinder {

Template Parse(std::string_view text) {
  static const std::pair<std::string_view, TokenKind> kPlaceholders[] = {
      {"{}", TokenKind::kPath},       {"{//}", TokenKind::kParent},
      {"{/.}", TokenKind::kBasenameNoExt}, {"{/}", TokenKind::kBasename},
      {"{.}", TokenKind::kNoExt},
  };
  Template t;
  std::string pending;
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    // Doubled braces are tested before the placeholders, so "{{}}" gives the text "{}" and no
    // token.
    if (rest.starts_with("{{")) {
      pending += '{';
      i += 2;
      continue;
    }
    if (rest.starts_with("}}")) {
      pending += '}';
      i += 2;
      continue;
    }
    if (rest[0] == '{') {
      bool found = false;
      for (const auto& [ph, kind] : kPlaceholders) {
        if (!rest.starts_with(ph)) continue;
        // Flushing the gathered text first keeps the tokens in input order: "a{}b" gives text,
        // path, text. The clear is needed because a moved-from string has unspecified content.
        if (!pending.empty()) t.tokens.push_back(Token{TokenKind::kText, std::move(pending)});
        pending.clear();
        t.tokens.push_back(Token{kind, ""});
        t.hasToken = true;
        i += ph.size();
        found = true;
        break;
      }
      if (found) continue;
    }
    pending += rest[0];
    ++i;
  }
  if (t.hasToken) {
    if (!pending.empty()) t.tokens.push_back(Token{TokenKind::kText, std::move(pending)});
  } else {
    t.text = std::move(pending);
  }
  return t;
}

namespace {

Result<std::vector<Template>> CommandTemplates(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("No executable provided for --exec or --exec-batch");
  std::vector<Template> out;
  bool any = false;
  for (const auto& a : args) {
    out.push_back(Parse(a));
    any = any || out.back().hasToken;
  }
  // A command that names no placeholder gets the path as its last argument: {"ls", "-l"} becomes
  // three templates.
  if (!any) out.push_back(Parse("{}"));
  return out;
}

}  // namespace

Result<CommandSet> NewCommandSet(const std::vector<std::vector<std::string>>& commands) {
  CommandSet set;
  for (const auto& c : commands) set.commands.push_back(QUARN_TRY(CommandTemplates(c)));
  return set;
}

Result<CommandSet> NewBatchCommandSet(const std::vector<std::vector<std::string>>& commands) {
  CommandSet set;
  set.mode = CommandSet::Mode::kBatch;
  for (const auto& c : commands) {
    auto templates = QUARN_TRY(CommandTemplates(c));
    // The appended "{}" counts too, so {"ls", "-l"} has one and passes, while {"{}"} also has one
    // but is refused by the test of the first argument.
    size_t with = 0;
    for (const auto& t : templates) with += t.hasToken ? 1 : 0;
    if (with > 1) return Fail("Only one placeholder allowed for batch commands");
    if (templates[0].hasToken) {
      return Fail("First argument of exec-batch is expected to be a fixed executable");
    }
    set.commands.push_back(std::move(templates));
  }
  return set;
}

LsColors ParseLsColors(std::string_view text) {
  LsColors c;
  size_t start = 0;
  while (start <= text.size()) {
    size_t colon = text.find(':', start);
    std::string_view entry =
        text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // After the last entry start must go past text.size(); stopping at text.size() would yield an
    // empty entry for ever.
    start = colon == std::string_view::npos ? text.size() + 1 : colon + 1;
    size_t eq = entry.find('=');
    if (entry.empty() || eq == std::string_view::npos) continue;
    std::string key(entry.substr(0, eq));
    std::string value(entry.substr(eq + 1));
    // Only the star is dropped, so "*.MD" is stored as ".md", while "*~" goes to the names as "~"
    // with its case kept. A later entry for the same key replaces the earlier one.
    if (key.starts_with("*.")) {
      key.erase(0, 1);
      for (char& ch : key) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      }
      c.extensions[key] = value;
    } else if (key.starts_with("*")) {
      c.names[key.substr(1)] = value;
    } else {
      c.indicators[key] = value;
    }
  }
  return c;
}

// The extern declaration in the header gives this constant external linkage. The adjacent literals
// join into one string, so each piece but the last must end in a colon.
const std::string_view kDefaultLsColors =
    "ow=0:or=0;38;5;16;48;5;203:no=0:ex=1;38;5;203:cd=0;38;5;203;48;5;236:mi=0;38;5;16;48;5;203:"
    "*~=0;38;5;243:st=0:pi=0;38;5;16;48;5;81:fi=0:di=0;38;5;81:so=0;38;5;16;48;5;203:"
    "bd=0;38;5;81;48;5;236:tw=0:ln=0;38;5;203:*.md=0;38;5;185:*.go=0;38;5;48:*.rs=0;38;5;48:"
    "*.py=0;38;5;48:*.c=0;38;5;48:*.h=0;38;5;48:*.cpp=0;38;5;48:*.js=0;38;5;48:*.ts=0;38;5;48:"
    "*.json=0;38;5;149:*.yml=0;38;5;149:*.yaml=0;38;5;149:*.toml=0;38;5;149:*.zip=4;38;5;203:"
    "*.tar=4;38;5;203:*.gz=4;38;5;203:*.png=0;38;5;208:*.jpg=0;38;5;208:*.mp3=0;38;5;208:"
    "*.mp4=0;38;5;208";

}  // namespace quarn::filefinder
