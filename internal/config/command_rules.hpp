// Matching a shell command against approval rules: the one matcher behind the allow list's
// command entries and the agent's command approvals, so both read a rule the same way.
//
// A command is split into its segments at the shell's list and pipe operators (";", "&&",
// "||", "|", "&", a line feed) outside quotes. A rule approves a segment when the segment
// equals an exact entry, or begins with a prefix entry on a word boundary (the prefix ends in
// white space, or the segment ends or has white space right after it). The command is
// approved when it equals an exact entry as a whole, or when every segment is approved.
//
// Some commands match no rule at all, whatever the rules say: an empty command; one holding
// command substitution ("$(" or a backtick, outside single quotes), a redirection ("<" or ">"
// outside quotes) or an unterminated quote; and one with a segment that starts with a variable
// assignment ("X=1 rm -rf /"), which can change what the program does. Empty or blank entries
// match nothing.
//
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::config {

/// True when `command` is approved by the `exact` and `prefixes` entries (see above).
bool MatchCommandRules(std::string_view command, std::span<const std::string> exact,
                       std::span<const std::string> prefixes);

/// The trimmed, non-empty segments of `command`, or nothing when the command holds a construct
/// that no rule may approve (substitution, redirection, unterminated quote) or has no segment.
/// For callers that apply their own test to each segment, such as a deny list.
std::optional<std::vector<std::string>> SplitCommandSegments(std::string_view command);

/// The same, setting `why` to what stopped the split ("a redirection", "command substitution",
/// "an unterminated quote", "no command") when it gives nothing.
std::optional<std::vector<std::string>> SplitCommandSegments(std::string_view command,
                                                             std::string_view& why);

/// What in `command` keeps every rule from approving it, as a phrase for a message ("a
/// redirection", "command substitution", "an unterminated quote", "a variable assignment",
/// "no command"); nothing when rules can judge the command.
std::optional<std::string> UnjudgedCommandReason(std::string_view command);

/// True when `segment` begins with the non-blank `prefix` on a word boundary and does not
/// start with a variable assignment.
bool SegmentMatchesPrefix(std::string_view segment, std::string_view prefix);

}  // namespace quarn::config
