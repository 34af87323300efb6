/*
 * Rates a command by splitting its text into words and operators, looking for high-risk patterns
 * among them, and then falling back to prefix lists. Tokenising drops quotes and backslashes, so
 * quoted text is judged like any other words. Every token is tried as a program name, and its
 * arguments are searched up to the next operator, which ends the segment. The prefix lists see the
 * trimmed original text instead of the tokens and are consulted after the high-risk rules have
 * found nothing.
 */
#include "internal/agentruntime/session/bash_risk.hpp"

#include <algorithm>
#include <array>

#include "internal/util/strings.hpp"

namespace quarn::agentruntime::session {
namespace {

// Compared with the start of the whole command before the low list is. That order matters for
// overlaps: "pip install x" matches here and never reaches "pip " below, and "go install" likewise
// comes before "go ".
constexpr std::array<std::string_view, 17> kMediumPrefixes = {
    "mv ",   "cp -r", "git push", "git reset --hard", "git clean", "npm publish", "go install",
    "apt ",  "yum ",  "brew ",    "pip install",      "docker ",   "kubectl ",    "curl ",
    "wget ", "ssh ",  "scp "};

// A trailing blank in an entry demands a complete word, so "python " does not match "python3
// script.py". Entries without one also match longer words: "ls" accepts "lsof" and "env" accepts
// "envsubst".
constexpr std::array<std::string_view, 26> kLowPrefixes = {
    "go ",        "make ",   "npm ",     "yarn ",      "node ",   "python ", "pip ",
    "git status", "git log", "git diff", "git branch", "ls",      "cat ",    "head ",
    "tail ",      "wc ",     "echo ",    "printf ",    "grep ",   "find ",   "which ",
    "type ",      "cd ",     "pwd",      "env",        "printenv"};

// Tried in this order at each position, so "&&" is never read as two "&".
constexpr std::array<std::string_view, 14> kPaddedOperators = {
    "&&", "||", ">>", "<<", ";", "|", "&", ">", "<", "(", ")", "{", "}", "`"};

// The same operators as kPaddedOperators. Order does not matter here because whole tokens are
// compared, but an operator added to one list must be added to the other, or it would be split off
// without ending a segment.
constexpr std::array<std::string_view, 14> kSegmentOperators = {
    "&", "(", ")", ";", "<", ">", "`", "{", "|", "}", "&&", "||", ">>", "<<"};

constexpr std::array<std::string_view, 10> kAlwaysHigh = {
    "dd", "shred", "sudo", "su", "shutdown", "reboot", "halt", "killall", "eval", "exec"};
constexpr std::array<std::string_view, 6> kShells = {"sh", "bash", "dash", "fish", "ksh", "zsh"};
constexpr std::array<std::string_view, 9> kInterpreters = {
    "python", "python2", "python3", "node", "perl", "ruby", "php", "pwsh", "powershell"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool IsOperator(std::string_view token) { return OneOf(kSegmentOperators, token); }

// Returns the index of the first operator at or after start, or the token count if there is none.
// For "make && rm -r out", start 3 gives 5 and start 1 gives 1. A start equal to the token count
// is allowed and yields an empty segment.
size_t SegmentEnd(const std::vector<std::string>& tokens, size_t start) {
  size_t end = start;
  while (end < tokens.size() && !IsOperator(tokens[end])) ++end;
  return end;
}

bool SegmentHasToken(const std::vector<std::string>& tokens, size_t start, std::string_view word) {
  size_t end = SegmentEnd(tokens, start);
  for (size_t at = start; at < end; ++at) {
    if (tokens[at] == word) return true;
  }
  return false;
}

// seg is the index just after the name, so the rules look at the arguments that follow and not at
// earlier words. Names are compared case-sensitively, which is why "RM -RF /" triggers nothing
// here.
bool HighRiskName(const std::vector<std::string>& tokens, size_t seg, std::string_view name) {
  if (name == "rm") {
    // segmentHasFlag tests one letter at a time, so both spellings of the recursive flag need a
    // call of their own.
    return segmentHasFlag(tokens, seg, 'r', "--recursive") ||
           segmentHasFlag(tokens, seg, 'R', "--recursive");
  }
  if (OneOf(kAlwaysHigh, name) || name.starts_with("mkfs")) return true;
  if (name == "chmod") {
    return SegmentHasToken(tokens, seg, "777") || segmentHasFlag(tokens, seg, 'R', "--recursive");
  }
  if (name == "chown") return segmentHasFlag(tokens, seg, 'R', "--recursive");
  if (name == "kill") {
    return SegmentHasToken(tokens, seg, "-9") || SegmentHasToken(tokens, seg, "--signal=KILL") ||
           SegmentHasToken(tokens, seg, "--signal=9");
  }
  if (OneOf(kShells, name)) return segmentHasFlag(tokens, seg, 'c', "--command");
  if (OneOf(kInterpreters, name)) {
    return segmentHasFlag(tokens, seg, 'c', "--command") ||
           segmentHasFlag(tokens, seg, 'e', "--eval");
  }
  if (name == "git") {
    return segmentContainsSequence(tokens, seg, "reset", "--hard") ||
           segmentContainsForcedGitClean(tokens, seg);
  }
  if (name == "find") return SegmentHasToken(tokens, seg, "-delete");
  return false;
}

}  // namespace

std::vector<std::string> bashRiskTokens(std::string_view command) {
  std::string padded;
  padded.reserve(command.size() * 2);
  for (size_t at = 0; at < command.size();) {
    char c = command[at];
    if (c == '\n' || c == '\r') {
      // A line break separates commands just as ";" does. Without this, "make\nrm -r out" would
      // run on as one segment.
      padded += " ; ";
      ++at;
      continue;
    }
    bool matched = false;
    for (std::string_view op : kPaddedOperators) {
      if (command.substr(at).starts_with(op)) {
        padded += ' ';
        padded += op;
        padded += ' ';
        at += op.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // Quotes and backslashes vanish without leaving a blank, so the pieces around them join into
    // one word: 'c'\d becomes cd.
    if (c != '"' && c != '\'' && c != '\\') padded += c;
    ++at;
  }
  std::vector<std::string> tokens;
  std::string current;
  for (char c : padded) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      current.clear();
      continue;
    }
    current += c;
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::string executableBase(std::string_view token) {
  std::string_view word = TrimSpace(token);
  // A blank word gives "." and a word made of slashes alone gives "/", so the result is never
  // empty. Otherwise trailing slashes go first: "bin/" becomes "bin".
  if (word.empty()) return ".";
  while (!word.empty() && word.back() == '/') word.remove_suffix(1);
  if (word.empty()) return "/";
  size_t slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

bool segmentHasFlag(const std::vector<std::string>& tokens, size_t start, char short_flag,
                    std::string_view long_flag) {
  size_t end = SegmentEnd(tokens, start);
  for (size_t at = start; at < end; ++at) {
    std::string_view token = tokens[at];
    if (token == long_flag) return true;
    // Accepts the "--flag=value" form. The size test comes first so that the index of the "=" is
    // within the token: "--eval=1" has it at index 6, the length of "--eval".
    if (token.size() > long_flag.size() && token.starts_with(long_flag) &&
        token[long_flag.size()] == '=') {
      return true;
    }
    // A short flag may sit anywhere in a cluster, so "-lc" contains 'c'. Tokens with two dashes
    // are excluded, since otherwise the 'r' in "--force" would count as a recursive flag.
    if (token.starts_with("-") && !token.starts_with("--") &&
        token.substr(1).find(short_flag) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool segmentContainsSequence(const std::vector<std::string>& tokens, size_t start,
                             std::string_view first, std::string_view second) {
  size_t end = SegmentEnd(tokens, start);
  bool seen_first = false;
  for (size_t at = start; at < end; ++at) {
    // Tested before seen_first is updated, so one token cannot serve as both words. The two need
    // not be adjacent, only in this order within the segment.
    if (seen_first && tokens[at] == second) return true;
    if (tokens[at] == first) seen_first = true;
  }
  return false;
}

bool segmentContainsForcedGitClean(const std::vector<std::string>& tokens, size_t start) {
  size_t end = SegmentEnd(tokens, start);
  bool seen_clean = false;
  for (size_t at = start; at < end; ++at) {
    std::string_view token = tokens[at];
    // Covers clusters such as "-fd" as well as "--force", because any dashed word containing an
    // 'f' after "clean" counts; "-n" does not.
    if (seen_clean && token.starts_with("-") && token.find('f') != std::string_view::npos) {
      return true;
    }
    if (token == "clean") seen_clean = true;
  }
  return false;
}

bool isOpenEndedProgram(std::string_view word) {
  std::string base = executableBase(word);
  return OneOf(kShells, base) || OneOf(kInterpreters, base) || OneOf(kAlwaysHigh, base);
}

bool containsHighRiskBash(std::string_view command) {
  std::vector<std::string> tokens = bashRiskTokens(command);
  for (size_t at = 0; at < tokens.size(); ++at) {
    // Trying each token as a name catches programs behind other words, as in "echo sudo". Argument
    // position still matters: "grep rm -r ." fires because -r follows rm, while "grep -r rm ."
    // does not.
    if (HighRiskName(tokens, at + 1, executableBase(tokens[at]))) return true;
    bool has_next = at + 1 < tokens.size();
    // The tokeniser keeps ">>" whole, so appending to a /dev/ path does not match this rule, while
    // "2>/dev/null" splits into "2", ">" and "/dev/null" and does.
    if (tokens[at] == ">" && has_next && tokens[at + 1].starts_with("/dev/")) return true;
    if (tokens[at] == "|" && has_next && OneOf(kShells, executableBase(tokens[at + 1]))) {
      return true;
    }
  }
  return false;
}

std::string ClassifyBashCommand(std::string_view command) {
  std::string_view text = TrimSpace(command);
  if (containsHighRiskBash(text)) return std::string(kRiskHigh);
  for (std::string_view prefix : kMediumPrefixes) {
    if (text.starts_with(prefix)) return std::string(kRiskMedium);
  }
  for (std::string_view prefix : kLowPrefixes) {
    if (text.starts_with(prefix)) return std::string(kRiskLow);
  }
  // Whatever no list recognises is medium, including an empty command.
  return std::string(kRiskMedium);
}

}  // namespace quarn::agentruntime::session
