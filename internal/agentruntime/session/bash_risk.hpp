// Rates a shell command "high", "medium" or "low" from its text alone. The one classifier that
// channel screening and the channels' automatic approval share, so that it can be tightened in
// one place. It is a hint over the words of the command, not a shell parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::agentruntime::session {

inline constexpr std::string_view kRiskHigh = "high";
inline constexpr std::string_view kRiskMedium = "medium";
inline constexpr std::string_view kRiskLow = "low";

/// "high", "medium" or "low". Pure; safe from any thread.
std::string ClassifyBashCommand(std::string_view command);
/// Whether one of the high-risk rules fires anywhere in the command.
bool containsHighRiskBash(std::string_view command);
/// The command's words with operators as words of their own, quotes and backslashes removed.
std::vector<std::string> bashRiskTokens(std::string_view command);
/// The base name of the program a word names ("/usr/bin/rm" -> "rm").
std::string executableBase(std::string_view token);
/// Whether the program a word names is a shell, an interpreter or always high risk: a rule
/// that approves its invocations by prefix would approve any program text.
bool isOpenEndedProgram(std::string_view word);

bool segmentHasFlag(const std::vector<std::string>& tokens, size_t start, char short_flag,
                    std::string_view long_flag);
bool segmentContainsSequence(const std::vector<std::string>& tokens, size_t start,
                             std::string_view first, std::string_view second);
bool segmentContainsForcedGitClean(const std::vector<std::string>& tokens, size_t start);

}  // namespace quarn::agentruntime::session
