/*
 * Runs real command lines through the auxiliary tree and compares the text they answer with. Parse
 * builds a new tree and flag record on each call, so option values do not carry over between
 * cases, while services_ persists and is copied into every tree.
 */
#include "cmd/quarn/aux_commands.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "cmd/quarn/suggest.hpp"
#include "internal/config/test_fixture.hpp"

namespace quarn::cli {
namespace {

class AuxCommandsTest : public config::testing::ConfigTest {
 protected:
  // Parses `args` on a fresh tree; the error text of a failure, or "" on success.
  std::string Parse(std::vector<std::string> args) {
    CLI::App root("Quarn - AI coding assistant", "quarn");
    cliFlags flags;
    AddAuxiliaryCommands(root, flags, services_);
    args.insert(args.begin(), "quarn");
    std::vector<const char*> argv;
    // These pointers refer to the strings inside args, so the program name has to be inserted
    // before this loop and args left alone after it.
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
      root.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
      auto friendly = friendlyFlagError(root, e);
      return friendly ? friendly->message() : std::string("help");
    } catch (const AuxCommandError& e) {
      return e.error().message();
    }
    // Reached only when the parse and the action both succeeded; after a failure last_flags_ keeps
    // its earlier value.
    last_flags_ = flags;
    return "";
  }
  cliFlags last_flags_;
  CommandServices services_;
};

TEST_F(AuxCommandsTest, TreeParsesAndRunsActions) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(Parse({"a2a", "card"}), "");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\"name\": \"LoomCrafts\""),
            std::string::npos);
  EXPECT_EQ(Parse({"worktree", "remove"}),
            "invalid argument: target is required");
  EXPECT_EQ(Parse({"doctor", "--jsn"}),
            "invalid argument: unknown flag: --jsn\n\nDid you mean --json?\n"
            "Run 'quarn --help' to see all commands.");
  // stats ignores free words but refuses an unknown flag before it opens anything.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"stats", "--bogus"},
                                                {"stats", "word", "-x"},
                                                {"stats", "--cli", "--no-such=1"}}) {
    const std::string refused = Parse(words);
    EXPECT_TRUE(refused.starts_with("invalid argument: unknown ")) << refused;
  }
  EXPECT_EQ(Parse({"stats", "--clj"}),
            "invalid argument: unknown flag: --clj\n\nDid you mean --cli?\n"
            "Run 'quarn --help' to see all commands.");
  // The default timeout parses first, so this message comes from runSpeedtest and not from the
  // option parser.
  EXPECT_EQ(Parse({"speedtest", "--runs", "0"}), "--runs must be greater than 0");
  EXPECT_EQ(Parse({"speedtest", "--timeout", "soon"}),
            "invalid argument: invalid argument \"soon\" for \"--timeout\" flag: invalid "
            "duration \"soon\"");
  EXPECT_EQ(Parse({"serve", "init-config", "team"}),
            "invalid scope \"team\": expected global or project");
  // A blank ID satisfies the option itself, so the refusal has to come from the serve action.
  EXPECT_EQ(Parse({"knowledge-mcp", "serve", "--knowledge-base", " "}),
            "at least one knowledge base ID is required");
  std::string guidance;
  // The runner stays in services_ and reaches the next tree through Parse. It joins both inputs
  // into one string, which shows that -p went into the flag record and only the four free words
  // became guidance.
  services_.SystemInit = [&](const std::string& g, const cliFlags& f) {
    guidance = g + "|" + f.provider;
    return Ok();
  };
  EXPECT_EQ(Parse({"systeminit", "-p", "prov", "write", "it", "in", "English"}), "");
  EXPECT_EQ(guidance, "write it in English|prov");
}

}  // namespace
}  // namespace quarn::cli
