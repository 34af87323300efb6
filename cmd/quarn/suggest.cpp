/*
 * Turns parser failures and stray arguments into error messages that suggest the nearest known
 * flag or command. The core works on plain lists and text: it extracts the unknown name, scores
 * each visible candidate by edit distance, sorts them and offers the best one if it is close
 * enough. The adapters at the end build those lists from the CLI11 command tree and phrase
 * leftover arguments in the wording the core reads. The two texts must therefore change together.
 */
#include "cmd/quarn/suggest.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <set>

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cli {
namespace {

// Drops hyphens and lowers ASCII letters, so "No-Browser" and "nobrowser" compare equal. Other
// bytes pass unchanged, whatever the locale.
std::string Fold(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '-') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Subtracts the smaller from the larger, since unsigned sizes would wrap below zero. Callers pass
// the raw names, so hyphens count here although the distance ignores them.
std::size_t LengthGap(std::string_view a, std::string_view b) {
  return a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
}

// The lowest distance comes first, then the closest length, then the display text. For "stat",
// both "stats" and "star" are one edit away, but "star" has the same length and wins.
void SortCandidates(std::vector<flagCandidate>& list, std::string_view input) {
  std::stable_sort(list.begin(), list.end(), [&](const flagCandidate& a, const flagCandidate& b) {
    if (a.score != b.score) return a.score < b.score;
    std::size_t ga = LengthGap(input, a.name), gb = LengthGap(input, b.name);
    if (ga != gb) return ga < gb;
    return a.display < b.display;
  });
}

// The long-input rule: a prefix either way is accepted up to four bytes apart, anything
// else only within a distance of two.
bool AcceptLong(std::string_view input, const flagCandidate& best) {
  // "verb" is three edits from "verbose", too far for the distance rule, yet it passes as a prefix
  // with a gap of 3. The comparison is on raw text, so case and hyphens matter here.
  if (input.starts_with(best.name) || std::string_view(best.name).starts_with(input)) {
    return LengthGap(input, best.name) <= 4;
  }
  return best.score <= 2;
}

// Gets appended to other format strings, so the help name must be their last argument.
constexpr std::string_view kHelpHint = "Run '%s --help' to see all commands.";

}  // namespace

// Counts the single-character edits between the folded names, except that one swap of neighbours,
// with all else equal, costs 1 instead of 2.
int flagDistance(std::string_view input, std::string_view candidate) {
  const std::string a = Fold(input), b = Fold(candidate);
  if (a == b) return 0;
  if (a.size() == b.size()) {
    std::size_t i = 0;
    while (i < a.size() && a[i] == b[i]) ++i;
    // The strings differ, so `i` stops at a real mismatch; the first test keeps `i + 1` in range.
    // For "modle" and "model" it stops at 3, finds "le" against "el" with equal rests, and returns
    // 1.
    if (i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
        a.substr(i + 2) == b.substr(i + 2)) {
      return 1;
    }
  }
  if (a.empty()) return static_cast<int>(b.size());
  if (b.empty()) return static_cast<int>(a.size());
  // Two rows of the edit-distance table are enough: `prev` holds the costs for one character less
  // of `a`. It starts as 0, 1, 2 and so on, the cost of building each prefix of `b` from nothing.
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of dropping a character of `a`, adding one of `b`, or matching or replacing
      // at the given cost.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The last swap moved the finished row into `prev`. For "mod" against "model" its final cell is
  // 2.
  return prev[b.size()];
}

// Reads the name out of two message forms: "unknown flag: --modle=x" gives "modle", and "unknown
// shorthand flag: 'q' in -qx" gives "q" marked as a shorthand. Other text, or an empty name, gives
// nothing.
std::optional<UnknownFlag> parseUnknownFlag(std::string_view message) {
  constexpr std::string_view kLong = "unknown flag: --";
  constexpr std::string_view kShort = "unknown shorthand flag: ";
  if (auto at = message.find(kLong); at != std::string_view::npos) {
    std::string_view rest = TrimSpace(message.substr(at + kLong.size()));
    while (rest.starts_with('-')) rest.remove_prefix(1);
    // Cuts off a value given with "=". Without one, find returns npos and the whole name stays.
    rest = rest.substr(0, rest.find('='));
    if (rest.empty()) return std::nullopt;
    return UnknownFlag{std::string(rest), false};
  }
  if (auto at = message.find(kShort); at != std::string_view::npos) {
    std::string_view rest = message.substr(at + kShort.size());
    auto open = rest.find('\'');
    if (open == std::string_view::npos) return std::nullopt;
    auto close = rest.find('\'', open + 1);
    if (close == std::string_view::npos || close == open + 1) return std::nullopt;
    return UnknownFlag{std::string(rest.substr(open + 1, close - open - 1)), true};
  }
  return std::nullopt;
}

std::vector<flagCandidate> collectFlagCandidates(const std::vector<FlagInfo>& flags,
                                                 std::string_view name, bool shorthand) {
  std::vector<flagCandidate> out;
  std::set<std::string, std::less<>> seen;
  for (const FlagInfo& flag : flags) {
    // Skipped before the name is recorded in `seen`, so a hidden flag does not block a visible one
    // of the same name.
    if (flag.hidden) continue;
    const std::string& key = shorthand ? flag.shorthand : flag.longName;
    if (key.empty() || !seen.insert(key).second) continue;
    flagCandidate c;
    c.name = key;
    if (shorthand) {
      c.display = "-" + flag.shorthand;
      // A shorthand says little alone, so its long name is shown too, as in "-p, --print".
      if (!flag.longName.empty()) c.display += ", --" + flag.longName;
    } else {
      c.display = "--" + flag.longName;
    }
    c.score = flagDistance(name, key);
    out.push_back(std::move(c));
  }
  return out;
}

std::string suggestFlag(const std::vector<FlagInfo>& flags, std::string_view name,
                        bool shorthand) {
  std::vector<flagCandidate> list = collectFlagCandidates(flags, name, shorthand);
  if (list.empty()) return {};
  SortCandidates(list, name);
  // Only the front entry is judged. If it is refused there is no suggestion, even if a later one
  // would pass as a prefix.
  const flagCandidate& best = list.front();
  // Different letters are all one edit apart, so ties fall to the display text: for "x" with -c
  // and -p on offer, -c is suggested.
  if (shorthand) return best.score == 1 ? best.display : std::string();
  return AcceptLong(name, best) ? best.display : std::string();
}

std::string suggestSubcommand(const std::vector<CommandInfo>& commands,
                              const std::vector<std::string>& args) {
  // An argument with a leading hyphen is a flag, not a mistyped command.
  if (args.empty() || args.front().starts_with('-')) return {};
  const std::string& input = args.front();
  std::vector<flagCandidate> list;
  for (const CommandInfo& command : commands) {
    if (command.hidden) continue;
    list.push_back({command.name, command.name, flagDistance(input, command.name)});
    for (const std::string& alias : command.aliases) {
      // An alias competes under its own spelling, but the suggestion shows the command's main
      // name.
      list.push_back({alias, command.name, flagDistance(input, alias)});
    }
  }
  if (list.empty()) return {};
  SortCandidates(list, input);
  return AcceptLong(input, list.front()) ? list.front().display : std::string();
}

Error friendlyFlagErrorFor(std::string_view parser_text, const std::vector<FlagInfo>& flags,
                           std::string_view help_name) {
  std::optional<UnknownFlag> unknown = parseUnknownFlag(parser_text);
  // Parser errors that do not concern an unknown flag keep their text and get neither suggestion
  // nor help hint.
  if (!unknown) return Error("invalid argument: " + std::string(parser_text));
  std::string suggestion = suggestFlag(flags, unknown->name, unknown->shorthand);
  if (!suggestion.empty()) {
    // The parser text enters as an argument, not as part of the format, so percent signs in it are
    // printed as they are.
    return Error(Sprintf("invalid argument: %s\n\nDid you mean %s?\n" + std::string(kHelpHint),
                         parser_text, suggestion, help_name));
  }
  return Error(
      Sprintf("invalid argument: %s\n\n" + std::string(kHelpHint), parser_text, help_name));
}

Status validateRootArgsFor(std::string_view root_name, const std::vector<CommandInfo>& commands,
                           const std::vector<std::string>& args, const cliFlags& flags) {
  // Positional arguments are accepted only with one of these four flags; otherwise the first one
  // is reported as an unknown command.
  if (args.empty() || flags.print || flags.initServe || flags.initA2AMaster ||
      flags.listSessions) {
    return Ok();
  }
  std::string help = root_name.empty() ? std::string("quarn") : std::string(root_name);
  std::string suggestion = suggestSubcommand(commands, args);
  if (!suggestion.empty()) {
    return Fail(Sprintf("invalid argument: unknown command %q for %q\n\nDid you mean %s?\n" +
                            std::string(kHelpHint),
                        args.front(), root_name, suggestion, help));
  }
  return Fail(Sprintf("invalid argument: unknown command %q for %q\n\n" + std::string(kHelpHint),
                      args.front(), root_name, help));
}

// ---------------------------------------------------------------------------------------
// Parser adapters

namespace {

// In CLI11 an empty group name hides an option or command from the help.
bool IsHiddenGroup(const std::string& group) { return group.empty(); }

std::vector<FlagInfo> FlagsOf(const CLI::App& command) {
  std::vector<FlagInfo> out;
  for (const CLI::Option* option : command.get_options()) {
    // Positionals have no flag name to suggest.
    if (option->get_positional()) continue;
    FlagInfo info;
    if (!option->get_lnames().empty()) info.longName = option->get_lnames().front();
    if (!option->get_snames().empty()) info.shorthand = option->get_snames().front();
    info.hidden = IsHiddenGroup(option->get_group());
    if (info.longName.empty() && info.shorthand.empty()) continue;
    out.push_back(std::move(info));
    // Further names of one option count as flags of their own.
    for (std::size_t i = 1; i < option->get_lnames().size(); ++i) {
      // These entries carry no shorthand, which stays with the first name.
      out.push_back({option->get_lnames()[i], {}, IsHiddenGroup(option->get_group())});
    }
  }
  return out;
}

std::vector<CommandInfo> CommandsOf(const CLI::App& root) {
  std::vector<CommandInfo> out;
  // The filter accepts every subcommand. CLI11's call without an argument would list only those
  // parsed in this run.
  for (const CLI::App* sub : root.get_subcommands([](const CLI::App*) { return true; })) {
    CommandInfo info{sub->get_name(), sub->get_aliases(), IsHiddenGroup(sub->get_group())};
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(),
            [](const CommandInfo& a, const CommandInfo& b) { return a.name < b.name; });
  return out;
}

// Follows the parsed subcommands down from the root, taking the last where there are several. With
// none selected it returns the root itself.
const CLI::App* DeepestSelected(const CLI::App& root) {
  const CLI::App* at = &root;
  for (;;) {
    std::vector<const CLI::App*> chosen = at->get_subcommands(
        [](const CLI::App* sub) { return sub->parsed() > 0; });
    if (chosen.empty()) return at;
    at = chosen.back();
  }
}

// The parser's text for a leftover argument, in the two forms the rules read.
std::string UnknownFlagText(const std::string& arg) {
  // Callers pass arguments of at least two characters that start with a hyphen. "--modle=x" is
  // kept whole, as parseUnknownFlag cuts the value; "-qx" names its first letter, 'q'.
  if (arg.starts_with("--")) return "unknown flag: " + arg;
  return Sprintf("unknown shorthand flag: '%s' in %s", arg.substr(1, 1), arg);
}

}  // namespace

// Climbs to the topmost command, so any command of the tree gives the same name. A null command or
// an unnamed root gives "quarn".
std::string helpCommandName(const CLI::App* command) {
  if (command == nullptr) return "quarn";
  const CLI::App* at = command;
  while (at->get_parent() != nullptr) at = at->get_parent();
  return at->get_name().empty() ? std::string("quarn") : at->get_name();
}

void refuseLeftoverFlags(const CLI::App& command) {
  // Checks only this command's own leftovers, not those of its subcommands. A lone "-" and the
  // separator "--" are let through; plain words are too, and are left for other checks.
  for (const std::string& arg : command.remaining(false)) {
    if (arg.size() > 1 && arg.starts_with('-') && arg != "--") {
      throw CLI::ExtrasError(command.get_name(), command.remaining(false));
    }
  }
}

// Returns nothing for the exceptions CLI11 uses to leave parsing early without a failure, such as
// a request for help or the version; the caller must handle those itself.
std::optional<Error> friendlyFlagError(const CLI::App& root, const CLI::Error& err) {
  if (dynamic_cast<const CLI::CallForHelp*>(&err) != nullptr ||
      dynamic_cast<const CLI::CallForAllHelp*>(&err) != nullptr ||
      dynamic_cast<const CLI::CallForVersion*>(&err) != nullptr ||
      dynamic_cast<const CLI::Success*>(&err) != nullptr) {
    return std::nullopt;
  }
  const CLI::App* failing = DeepestSelected(root);
  std::string help = helpCommandName(&root);
  if (dynamic_cast<const CLI::ExtrasError*>(&err) != nullptr) {
    // The leftovers sit on the command that did not know them, or on one above it.
    for (const CLI::App* at = failing; at != nullptr; at = at->get_parent()) {
      for (const std::string& arg : at->remaining(false)) {
        if (arg.size() > 1 && arg.starts_with('-') && arg != "--") {
          // Candidates come from the command that holds the leftover, so a suggestion is a flag
          // known there. The help hint still names the root.
          return friendlyFlagErrorFor(UnknownFlagText(arg), FlagsOf(*at), help);
        }
      }
    }
  }
  // Also reached by an extras error whose leftovers are all plain words. FlagsOf then matters only
  // if the message has one of the two unknown-flag forms.
  return friendlyFlagErrorFor(err.what(), FlagsOf(*failing), help);
}

// Supplies the rule above with the root's direct subcommands; nested ones are not suggested.
Status validateRootArgs(const CLI::App& root, const std::vector<std::string>& args,
                        const cliFlags& flags) {
  return validateRootArgsFor(root.get_name(), CommandsOf(root), args, flags);
}

}  // namespace quarn::cli
