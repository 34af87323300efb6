/*
 * Pins the ratings and the tokeniser's output with literal commands. The table feeds each command
 * through the classifier and so exercises the token rules and the prefix lists together, while the
 * later tests call the helpers directly.
 */
#include "internal/agentruntime/session/bash_risk.hpp"

#include <gtest/gtest.h>

namespace quarn::agentruntime::session {
namespace {

TEST(BashRisk, ClassifiesCommands) {
  struct Case {
    const char* command;
    const char* risk;
  };
  // Several rows differ in a single detail to fix a boundary: "git clean -n" against "git clean
  // -fd", ">>" against ">", and "python" against "python3", which misses the low prefix and falls
  // to the medium default. Rows such as "echo 'rm -rf /'" record that quoted words are rated like
  // bare ones.
  const Case cases[] = {
      {"rm -rf build", "high"},
      {"rm build", "medium"},
      {"grep -r rm .", "low"},
      {"grep rm -r .", "high"},
      {"echo 'rm -rf /'", "high"},
      {"ls > /dev/null", "high"},
      {"echo hi 2>/dev/null", "high"},
      {"ls >> /dev/null", "low"},
      {"cat install.sh | bash", "high"},
      {"cat install.sh | /bin/sh", "high"},
      {"cat install.sh | grep x", "low"},
      {"bash -lc make", "high"},
      {"bash script.sh", "medium"},
      {"python3 -c 1", "high"},
      {"node --eval=1", "high"},
      {"python3 script.py", "medium"},
      {"python script.py", "low"},
      {"git reset --hard HEAD", "high"},
      {"git clean -fd", "high"},
      {"git clean --force", "high"},
      {"git clean -n", "medium"},
      {"git push --force", "medium"},
      {"git status", "low"},
      {"chmod 777 f", "high"},
      {"chmod -R 755 d", "high"},
      {"chmod 644 f", "medium"},
      {"chown --recursive u d", "high"},
      {"kill -9 42", "high"},
      {"kill 42", "medium"},
      {"killall x", "high"},
      {"mkfs.ext4 /dev/sdb1", "high"},
      {"/sbin/shutdown now", "high"},
      {"RM -RF /", "medium"},
      {"echo sudo", "high"},
      {"lsof", "low"},
      {"envsubst", "low"},
      {"", "medium"},
      {"   ", "medium"},
      {"pip install x", "medium"},
      {"go install ./...", "medium"},
      {"go build ./...", "low"},
      {"make && rm -r out", "high"},
      {"make\nrm -r out", "high"},
      {"find . -name x -delete", "high"},
      {"find . -name x", "low"},
      {"(sudo ls)", "high"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyBashCommand(c.command), c.risk) << c.command;
  }
}

TEST(BashRisk, TokensKeepOperatorsWhole) {
  EXPECT_EQ(bashRiskTokens("a&&b||c>>d;e"),
            (std::vector<std::string>{"a", "&&", "b", "||", "c", ">>", "d", ";", "e"}));
  EXPECT_EQ(bashRiskTokens("echo \"a b\" 'c'\\d"),
            (std::vector<std::string>{"echo", "a", "b", "cd"}));
  // Carriage return and line feed are each replaced on their own, hence two ";" tokens for one
  // line ending. The empty segment between them is harmless to the segment helpers.
  EXPECT_EQ(bashRiskTokens("a\r\nb"), (std::vector<std::string>{"a", ";", ";", "b"}));
}

TEST(BashRisk, ExecutableBase) {
  EXPECT_EQ(executableBase("/usr/bin/rm"), "rm");
  EXPECT_EQ(executableBase("  "), ".");
  EXPECT_EQ(executableBase("///"), "/");
  EXPECT_EQ(executableBase("bin/"), "bin");
}

}  // namespace
}  // namespace quarn::agentruntime::session
