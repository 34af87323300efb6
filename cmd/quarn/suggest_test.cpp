/*
 * Checks the suggestion rules in two layers. The first tests call the pure functions with
 * hand-built flag and command lists, going from the distance score through message parsing and
 * candidate choice to the full error text. The last test drives a real CLI11 tree, so the adapter
 * has to find the failing command and its leftover word by itself. Expected messages are compared
 * whole in most places, so a change of wording or line breaks shows up here.
 */
#include "cmd/quarn/suggest.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

namespace quarn::cli {
namespace {

// The list holds the near neighbours model and mode, whose shorthands m and M differ only in case,
// long-only flags with an empty shorthand, and one hidden flag.
std::vector<FlagInfo> RootFlags() {
  return {{"provider", "p"}, {"model", "m"},         {"mode", "M"},    {"thinking", "t"},
          {"continue", "c"}, {"list-sessions", ""},  {"resume", "r"},  {"print", "P"},
          {"json", ""},      {"verbose", ""},        {"debug", ""},    {"help", "h"},
          {"version", ""},   {"secret", "", true}};
}

// An adjacent swap costs 1, so "modle" to "model" scores 1 where plain Levenshtein gives 2.
// "modle" to "mode" also scores 1, by dropping the l, which sets up the tie that the suggestion
// test resolves. Hyphens and case cost nothing, and against an empty side the score is the other
// side's length.
TEST(FlagDistance, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"model", "model", 0},     {"modle", "model", 1},   {"modle", "mode", 1},
      {"--Model", "model", 0},   {"x", "", 1},            {"", "json", 4},
      {"verbos", "verbose", 1},  {"abc", "xyz", 3},       {"ab", "ba", 1},
      {"list-sessions", "listsessions", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(flagDistance(c.a, c.b), c.want) << c.a << " " << c.b;
}

// The long form loses its "=value" part, and the shorthand form yields only the quoted letter, not
// the rest of the cluster "-xy". An empty name counts as no unknown flag at all, just like a
// different parser error.
TEST(ParseUnknownFlag, BothFormsAndOthers) {
  auto l = parseUnknownFlag("unknown flag: --json=true");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->name, "json");
  EXPECT_FALSE(l->shorthand);
  auto s = parseUnknownFlag("unknown shorthand flag: 'x' in -xy");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "x");
  EXPECT_TRUE(s->shorthand);
  EXPECT_FALSE(parseUnknownFlag("unknown flag: --"));
  EXPECT_FALSE(parseUnknownFlag("unknown shorthand flag: '' in -"));
  EXPECT_FALSE(parseUnknownFlag("flag needs an argument: --model"));
}

// For "x" as a shorthand all visible letters are one substitution away, so the display text
// decides: "-M" sorts before "-P" and before the lower-case letters in byte order.
TEST(SuggestFlag, Table) {
  struct Case {
    const char* input;
    bool shorthand;
    const char* want;
  } cases[] = {
      {"modle", false, "--model"},    // model and mode tie on score; equal length wins
      {"verbos", false, "--verbose"},  // prefix, one byte apart
      {"x", false, ""},                // nothing close
      {"x", true, "-M, --mode"},       // every shorthand scores 1: display byte order
      {"C", true, ""},                 // equals c after folding: score 0 is not accepted
      {"secret", false, ""},           // hidden flags are never proposed
      {"thinkng", false, "--thinking"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suggestFlag(RootFlags(), c.input, c.shorthand), c.want) << c.input;
  }
}

// The help line takes its command name from the last argument. A text that is not about an unknown
// flag gets only the prefix, with neither suggestion nor help line.
TEST(FriendlyFlagError, MessagesNameInputSuggestionAndRootHelp) {
  EXPECT_EQ(friendlyFlagErrorFor("unknown flag: --modle", RootFlags(), "quarn").message(),
            "invalid argument: unknown flag: --modle\n\nDid you mean --model?\n"
            "Run 'quarn --help' to see all commands.");
  EXPECT_EQ(friendlyFlagErrorFor("unknown flag: --x", RootFlags(), "loomcrafts").message(),
            "invalid argument: unknown flag: --x\n\nRun 'loomcrafts --help' to see all commands.");
  EXPECT_EQ(friendlyFlagErrorFor("flag needs an argument: --model", RootFlags(), "q").message(),
            "invalid argument: flag needs an argument: --model");
}

TEST(ValidateRootArgs, UnknownCommandsAndPassingFlags) {
  std::vector<CommandInfo> commands = {{"a2a", {}}, {"acp", {}},   {"doctor", {}},
                                       {"pure", {}}, {"stats", {}}, {"worktree", {"wt"}}};
  cliFlags none;
  auto doctr = validateRootArgsFor("quarn", commands, {"doctr"}, none);
  ASSERT_FALSE(doctr);
  EXPECT_EQ(doctr.error().message(),
            "invalid argument: unknown command \"doctr\" for \"quarn\"\n\nDid you mean doctor?\n"
            "Run 'quarn --help' to see all commands.");
  // "wtt" is one byte away from the alias "wt", yet the proposal must name the command itself,
  // worktree.
  auto alias = validateRootArgsFor("quarn", commands, {"wtt"}, none);
  ASSERT_FALSE(alias);
  EXPECT_NE(alias.error().message().find("Did you mean worktree?"), std::string::npos);
  auto hello = validateRootArgsFor("quarn", commands, {"hello"}, none);
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().message(),
            "invalid argument: unknown command \"hello\" for \"quarn\"\n\n"
            "Run 'quarn --help' to see all commands.");
  // A word starting with "-" (after the end-of-flags marker) gets no suggestion.
  auto dashed = validateRootArgsFor("quarn", commands, {"-doctor"}, none);
  ASSERT_FALSE(dashed);
  EXPECT_EQ(dashed.error().message().find("Did you mean"), std::string::npos);

  // Free words pass once print or listSessions is set, and an empty argument list passes without
  // either.
  cliFlags print;
  print.print = true;
  EXPECT_TRUE(validateRootArgsFor("quarn", commands, {"hello", "world"}, print));
  cliFlags list;
  list.listSessions = true;
  EXPECT_TRUE(validateRootArgsFor("quarn", commands, {"stray"}, list));
  EXPECT_TRUE(validateRootArgsFor("quarn", commands, {}, none));
}

// The parser adapter finds the failing command and its unknown flag.
TEST(FriendlyFlagError, ThroughTheParser) {
  // CLI11 takes the description first and the name second, so "quarn" is the name that the help
  // line must show.
  CLI::App root("root", "quarn");
  std::string model, mode;
  root.add_option("--model,-m", model, "Model ID");
  root.add_option("--mode,-M", mode, "Mode");
  // The positional list gives the "x" after "--modle" somewhere to go, so the misspelt flag is
  // what remains as the leftover.
  std::vector<std::string> words;
  root.add_option("words", words);
  CLI::App* acp = root.add_subcommand("acp", "ACP");
  bool verbose = false;
  acp->add_flag("--verbose", verbose, "Verbose output");

  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"quarn", "--modle", "x"},
       "invalid argument: unknown flag: --modle\n\nDid you mean --model?\n"
       "Run 'quarn --help' to see all commands."},
      {{"quarn", "acp", "--verbos"},
       "invalid argument: unknown flag: --verbos\n\nDid you mean --verbose?\n"
       "Run 'quarn --help' to see all commands."},
      {{"quarn", "acp", "--json=true"},
       "invalid argument: unknown flag: --json=true\n\nRun 'quarn --help' to see all commands."},
  };
  for (const Case& c : cases) {
    // The cases share one tree, so the leftovers and counts of the previous parse are dropped
    // first.
    root.clear();
    std::vector<const char*> argv;
    // The pointers borrow from the strings of the case, which outlive the parse.
    for (const auto& a : c.argv) argv.push_back(a.c_str());
    try {
      root.parse(static_cast<int>(argv.size()), argv.data());
      ADD_FAILURE() << "parse passed for " << c.argv[1];
    } catch (const CLI::ParseError& e) {
      // The adapter reads the leftovers out of the tree, so it has to run before the next clear.
      auto friendly = friendlyFlagError(root, e);
      ASSERT_TRUE(friendly);
      EXPECT_EQ(friendly->message(), c.want);
    }
  }
  root.clear();
  const char* help[] = {"quarn", "--help"};
  try {
    // CLI11 reports a help request by throwing as well, through the same base type, and the
    // adapter must answer it with nothing.
    root.parse(2, help);
  } catch (const CLI::ParseError& e) {
    EXPECT_FALSE(friendlyFlagError(root, e));
  }
}

}  // namespace
}  // namespace quarn::cli
