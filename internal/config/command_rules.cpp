/*
 * Decides whether a shell command is covered by approval rules. A quote-aware scanner first cuts
 * the command into segments and gives up on constructs the rules cannot judge. Segments are then
 * compared with the exact and the prefix entries, and one uncovered segment is enough to reject a
 * command that is not itself an exact entry. The same scanner supplies the phrase that explains a
 * refusal. Nothing is kept between calls.
 */
#include "internal/config/command_rules.hpp"

#include "internal/config/text.hpp"

namespace quarn::config {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "NAME=..." as the first word: the shell sets a variable for the command that follows.
bool StartsWithAssignment(std::string_view segment) {
  if (segment.empty()) return false;
  // A digit cannot come first, so "1X=2" is no assignment; "a-b=c" stops at the "-", and "make"
  // runs out without meeting a "=".
  auto word_char = [](char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           (!first && c >= '0' && c <= '9');
  };
  if (!word_char(segment[0], true)) return false;
  for (std::size_t i = 1; i < segment.size(); ++i) {
    if (segment[i] == '=') return true;
    if (!word_char(segment[i], false)) return false;
  }
  return false;
}

bool SegmentApproved(std::string_view segment, std::span<const std::string> exact,
                     std::span<const std::string> prefixes) {
  // Tested before both lists, so a prefix entry "X=1 " cannot approve the segment "X=1 rm".
  if (StartsWithAssignment(segment)) return false;
  for (const auto& entry : exact) {
    std::string_view rule = TrimSpace(entry);
    if (!rule.empty() && rule == segment) return true;
  }
  for (const auto& entry : prefixes) {
    if (SegmentMatchesPrefix(segment, entry)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> SplitCommandSegments(std::string_view command) {
  std::string_view why;
  return SplitCommandSegments(command, why);
}

std::optional<std::vector<std::string>> SplitCommandSegments(std::string_view command,
                                                             std::string_view& why) {
  why = {};
  std::vector<std::string> segments;
  std::string current;
  // Empty pieces are dropped, which is how "a && b" gives two segments although each "&" ends one:
  // nothing lies between the two.
  auto flush = [&] {
    std::string_view trimmed = TrimSpace(current);
    if (!trimmed.empty()) segments.emplace_back(trimmed);
    current.clear();
  };
  enum class Quote { kNone, kSingle, kDouble } quote = Quote::kNone;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    // The shell takes everything literally inside single quotes, backslashes included, so this
    // branch must precede the escape and substitution tests. Quote characters stay in the segment
    // because rules are compared with the text as typed.
    if (quote == Quote::kSingle) {
      if (c == '\'') quote = Quote::kNone;
      current.push_back(c);
      continue;
    }
    // The escaped character is copied with its backslash and never examined, so "a\;b" stays one
    // segment and an escaped double quote does not close the string.
    if (c == '\\') {
      current.push_back(c);
      if (i + 1 < command.size()) current.push_back(command[++i]);
      continue;
    }
    // Comes before the double-quote branch because the shell still substitutes inside double
    // quotes.
    if (c == '`' || (c == '$' && i + 1 < command.size() && command[i + 1] == '(')) {
      why = "command substitution";
      return std::nullopt;
    }
    if (quote == Quote::kDouble) {
      if (c == '"') quote = Quote::kNone;
      current.push_back(c);
      continue;
    }
    switch (c) {
      case '\'':
        quote = Quote::kSingle;
        current.push_back(c);
        break;
      case '"':
        quote = Quote::kDouble;
        current.push_back(c);
        break;
      case '<':
      case '>':
        why = "a redirection";
        return std::nullopt;
      case ';':
      case '&':
      case '|':
      case '\n':
        flush();
        break;
      default:
        current.push_back(c);
    }
  }
  if (quote != Quote::kNone) {
    why = "an unterminated quote";
    return std::nullopt;
  }
  flush();
  if (segments.empty()) {
    why = "no command";
    return std::nullopt;
  }
  return segments;
}

bool SegmentMatchesPrefix(std::string_view segment, std::string_view prefix) {
  // Only leading blanks go here; trailing ones must survive for the size comparison below to
  // notice them.
  prefix = TrimLeadingBlanks(prefix);
  std::string_view core = TrimSpace(prefix);
  if (core.empty() || StartsWithAssignment(segment)) return false;
  if (core.size() < prefix.size()) {
    // The rule ends in white space: the segment must carry it too ("git " needs arguments).
    return segment.substr(0, prefix.size()) == prefix;
  }
  if (segment.substr(0, core.size()) != core) return false;
  // With the core "npm run", "npm runx" has "x" at index 7 and fails, while "npm run" ends there
  // and passes. Testing the size first keeps the index in range.
  return segment.size() == core.size() || IsBlank(segment[core.size()]);
}

std::optional<std::string> UnjudgedCommandReason(std::string_view command) {
  std::string_view why;
  auto segments = SplitCommandSegments(TrimSpace(command), why);
  if (!segments) return std::string(why.empty() ? "no command" : why);
  for (const auto& segment : *segments) {
    if (StartsWithAssignment(segment)) return std::string("a variable assignment");
  }
  return std::nullopt;
}

bool MatchCommandRules(std::string_view command, std::span<const std::string> exact,
                       std::span<const std::string> prefixes) {
  std::string_view trimmed = TrimSpace(command);
  if (trimmed.empty()) return false;
  // Splitting precedes every comparison, so even an exact entry "echo hi > out.txt" cannot approve
  // that command.
  auto segments = SplitCommandSegments(trimmed);
  if (!segments) return false;
  // An entry such as "cd build && make" has to be compared whole: its segments "cd build" and
  // "make" need not be entries themselves.
  for (const auto& entry : exact) {
    std::string_view rule = TrimSpace(entry);
    if (!rule.empty() && rule == trimmed && !StartsWithAssignment(trimmed)) return true;
  }
  for (const auto& segment : *segments) {
    if (!SegmentApproved(segment, exact, prefixes)) return false;
  }
  return true;
}

}  // namespace quarn::config
