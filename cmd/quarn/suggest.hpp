// Friendly flag errors: unknown flags, other flag-parsing errors and unknown words in place
// of a subcommand become one "invalid argument" message that names the input, proposes the
// closest known flag or subcommand when one is close enough and points at the root's help.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn/flags.hpp"
#include "internal/util/error.hpp"

namespace CLI {
class App;
class Error;
}  // namespace CLI

namespace quarn::cli {

/// One flag as the suggestion rules see it.
struct FlagInfo {
  std::string longName;   // without "--"; may be empty
  std::string shorthand;  // one letter without "-"; may be empty
  bool hidden = false;
};

/// One subcommand as the suggestion rules see it.
struct CommandInfo {
  std::string name;
  std::vector<std::string> aliases;
  bool hidden = false;
};

struct flagCandidate {
  std::string name;
  std::string display;
  int score = 0;
};

/// Distance between an input and a candidate: hyphens dropped and ASCII lower-cased, 0 when
/// equal, 1 for one adjacent transposition, else the byte Levenshtein distance.
int flagDistance(std::string_view input, std::string_view candidate);

/// The name in "unknown flag: --name[=v]" or "unknown shorthand flag: 'x' in -x".
struct UnknownFlag {
  std::string name;
  bool shorthand = false;
};
std::optional<UnknownFlag> parseUnknownFlag(std::string_view message);

/// Candidates of the flags (hidden ones skipped), scored against `name`.
std::vector<flagCandidate> collectFlagCandidates(const std::vector<FlagInfo>& flags,
                                                 std::string_view name, bool shorthand);
/// The display text of an acceptable suggestion, or empty.
std::string suggestFlag(const std::vector<FlagInfo>& flags, std::string_view name,
                        bool shorthand);
/// The subcommand closest to the first argument, or empty (also when it starts with "-").
std::string suggestSubcommand(const std::vector<CommandInfo>& commands,
                              const std::vector<std::string>& args);

/// The message for a parser error text on a command whose flags are `flags`; `help_name` is
/// the root command's name. Not an unknown-flag text: "invalid argument: <text>".
Error friendlyFlagErrorFor(std::string_view parser_text, const std::vector<FlagInfo>& flags,
                           std::string_view help_name);

/// The root's positional-argument check: none, or one of the one-shot or print flags set,
/// passes; otherwise the first word is an unknown command.
Status validateRootArgsFor(std::string_view root_name, const std::vector<CommandInfo>& commands,
                           const std::vector<std::string>& args, const cliFlags& flags);

// Adapters over the command-line parser. Call on the main thread after a failed parse.

/// The friendly form of a parse error of `root`'s tree, or nothing for the parser's help and
/// version requests (which the caller lets the parser answer). The failing command is the
/// deepest subcommand the parse reached; its leftover arguments name the unknown flag.
std::optional<Error> friendlyFlagError(const CLI::App& root, const CLI::Error& err);

/// For a command that ignores free words: refuses a leftover word that is a flag ("-x",
/// "--x", "--x=1"; a lone "--" is none) by throwing the parser's extras error, which
/// friendlyFlagError reads as "unknown flag". Call from the command's callback.
void refuseLeftoverFlags(const CLI::App& command);

/// validateRootArgsFor with the root's own name and subcommands.
Status validateRootArgs(const CLI::App& root, const std::vector<std::string>& args,
                        const cliFlags& flags);

/// The name of the root of `command`'s tree; "quarn" for none or an empty name.
std::string helpCommandName(const CLI::App* command);

}  // namespace quarn::cli
