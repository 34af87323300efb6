/*
 * Examines the text of a regular expression without compiling it, to find literals a fast search
 * can look for and to tell whether the pattern keeps its meaning over a buffer of many lines. The
 * analysis is cautious: syntax it does not decode leads to an empty result, not a guess.
 * RequiredLiteral walks a pattern once, and AlternativeLiterals applies it to the branches of a
 * top-level alternation. The other functions fill replacement templates from a match's groups,
 * escape literals and word RE2's compile errors. They work on their arguments alone and keep no
 * state.
 */
#include "pkg/contentsearch/regex_text.hpp"

#include <utf8proc.h>

#include <cstdint>

#include "internal/util/utf8.hpp"
#include "pkg/contentsearch/matcher.hpp"

namespace quarn::contentsearch {

namespace {

constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";

bool IsMeta(char c) { return kMeta.find(c) != std::string_view::npos; }

bool IsQuantifier(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

// True when pattern[i] == '{' opens a repetition "{n}", "{n,}" or "{n,m}".
bool IsRepeat(std::string_view pattern, size_t i) {
  // At least one digit must follow the brace, so "{2}" and "{2,}" are repetitions while "{,5}" is
  // plain text.
  size_t k = i + 1;
  size_t digits = 0;
  while (k < pattern.size() && pattern[k] >= '0' && pattern[k] <= '9') ++k, ++digits;
  if (digits == 0) return false;
  if (k < pattern.size() && pattern[k] == ',') {
    ++k;
    while (k < pattern.size() && pattern[k] >= '0' && pattern[k] <= '9') ++k;
  }
  return k < pattern.size() && pattern[k] == '}';
}

// Drops the last character (a whole UTF-8 sequence) of `run`.
void DropLastChar(std::string& run) {
  while (!run.empty()) {
    unsigned char c = static_cast<unsigned char>(run.back());
    run.pop_back();
    // UTF-8 continuation bytes have the form 10xxxxxx, so removal stops after the first byte that
    // is not one. For "à" (C3 A0) both bytes go.
    if ((c & 0xC0) != 0x80) break;
  }
}

// True when a flag group "(?flags)" or "(?flags:" anywhere sets or clears `flag`.
bool HasFlag(std::string_view pattern, char flag) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    // An escaped parenthesis opens no group, so the character after a backslash is passed over.
    if (pattern[i] == '\\') {
      ++i;
      continue;
    }
    if (pattern[i] != '(' || pattern[i + 1] != '?') continue;
    for (size_t k = i + 2; k < pattern.size(); ++k) {
      char c = pattern[k];
      if (c == flag) return true;
      // The first character that cannot be a flag ends the group's flags. In "(?P<id>" that is
      // "<", so the "i" of the name is not taken for a flag.
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) break;
    }
  }
  return false;
}

// Skips a bracket expression starting at pattern[i] == '['; returns the index after it, or
// npos when it does not close.
size_t SkipClass(std::string_view pattern, size_t i) {
  size_t k = i + 1;
  if (k < pattern.size() && pattern[k] == '^') ++k;
  // A "]" directly after "[" or "[^" is a member of the class and does not close it.
  if (k < pattern.size() && pattern[k] == ']') ++k;
  while (k < pattern.size()) {
    char c = pattern[k];
    if (c == '\\') {
      k += 2;
      continue;
    }
    if (c == '[' && k + 1 < pattern.size() && pattern[k + 1] == ':') {
      size_t close = pattern.find(":]", k + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      k = close + 2;
      continue;
    }
    if (c == ']') return k + 1;
    ++k;
  }
  return std::string_view::npos;
}

}  // namespace

bool IsPlainLiteral(std::string_view pattern) {
  for (char c : pattern) {
    if (IsMeta(c)) return false;
  }
  return true;
}

std::string RequiredLiteral(std::string_view pattern) {
  // With ignore-case a match may differ from the pattern's own letters: "(?i)Handler" also matches
  // "HANDLER".
  if (HasFlag(pattern, 'i')) return {};
  std::string best;
  std::string run;
  auto end_run = [&] {
    // Lengths are in bytes, and of two equally long runs the first is kept.
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  int depth = 0;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '[') {
      end_run();
      i = SkipClass(pattern, i);
      if (i == std::string_view::npos) return {};
      continue;
    }
    if (c == '(') {
      end_run();
      ++depth;
      ++i;
      continue;
    }
    if (c == ')') {
      end_run();
      --depth;
      ++i;
      continue;
    }
    if (c == '|') {
      // A match needs only one side of a top-level "|", so no single literal is certain. Inside a
      // group the bar is harmless, because no text is collected there.
      if (depth == 0) return {};
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return {};
      char next = pattern[i + 1];
      if (next == 'Q') return {};
      i += 2;
      // An escaped ASCII punctuation character stands for itself; before a letter or digit the
      // backslash has a meaning of its own.
      bool literal = static_cast<unsigned char>(next) < 0x80 &&
                     !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                       (next >= '0' && next <= '9'));
      if (depth > 0) continue;
      if (!literal) {
        // Escapes with arguments or of single characters (\x41, \n, \101) are not worth
        // decoding here: give up rather than guess.
        if (std::string_view("dDsSwWbBAzCpP").find(next) == std::string_view::npos) return {};
        end_run();
        // \pN and \p{Greek} take an argument.
        if ((next == 'p' || next == 'P') && i < pattern.size()) {
          if (pattern[i] == '{') {
            size_t close = pattern.find('}', i);
            i = close == std::string_view::npos ? pattern.size() : close + 1;
          } else {
            ++i;
          }
        }
        continue;
      }
      // The escaped character is repeated or optional, so it is never added: "ab\.?c" keeps "ab".
      // The quantifier is handled on the next turn, where the run is empty and loses nothing more.
      if (i < pattern.size() && IsQuantifier(pattern[i]) &&
          (pattern[i] != '{' || IsRepeat(pattern, i))) {
        end_run();
        continue;
      }
      run.push_back(next);
      continue;
    }
    if (c == '{' && !IsRepeat(pattern, i)) {
      end_run();  // a literal brace: left out, which is always safe
      ++i;
      continue;
    }
    if (IsQuantifier(c)) {
      // The character before a quantifier is optional or repeated: not part of the run.
      DropLastChar(run);
      end_run();
      // The closing brace is sure to be found, because a "{" that opens no repetition was dealt
      // with above.
      i = c == '{' ? pattern.find('}', i) + 1 : i + 1;
      continue;
    }
    if (c == '.' || c == '^' || c == '$' || c == ']' || c == '}') {
      end_run();
      ++i;
      continue;
    }
    // Text in a group is left out, since the group may be optional or hold alternatives:
    // "(abc)?de" promises only "de".
    if (depth == 0) {
      run.push_back(c);
    }
    ++i;
  }
  end_run();
  return best;
}

std::vector<std::string> AlternativeLiterals(std::string_view pattern) {
  if (HasFlag(pattern, 'i')) return {};
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t start = 0;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '[') {
      i = SkipClass(pattern, i);
      if (i == std::string_view::npos) return {};
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // Only bars outside groups split the pattern; those in "(a|b)c" stay within their part.
    if (c == '|' && depth == 0) {
      parts.push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  parts.push_back(pattern.substr(start));
  // A single part is no alternation, which is RequiredLiteral's case.
  if (parts.size() < 2) return {};
  std::vector<std::string> literals;
  for (std::string_view part : parts) {
    std::string lit = IsPlainLiteral(part) ? std::string(part) : RequiredLiteral(part);
    // One branch without a usable literal spoils the whole set, as a match through it might
    // contain none of the others. So "foo|bar" gives both words, and "foo|b" gives nothing.
    if (lit.size() < 2) return {};
    literals.push_back(std::move(lit));
  }
  return literals;
}

bool ScanSafe(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    char next = pattern[i + 1];
    // In a buffer "\A" and "\z" would hold only at its ends, not at each line's, and "\C" matches
    // any byte, a newline included.
    if (next == 'C' || next == 'A' || next == 'z') return false;
    // Skipping the escaped character makes "\\A" an escaped backslash followed by a plain "A".
    ++i;
  }
  return !HasFlag(pattern, 'm');
}

namespace {

bool IsNameRune(char32_t r) {
  if (r == '_') return true;
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
         cat == UTF8PROC_CATEGORY_LT || cat == UTF8PROC_CATEGORY_LM ||
         cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
}

}  // namespace

void ExpandTemplate(const re2::RE2& re, std::string_view tmpl, std::string_view line,
                    const std::vector<re2::StringPiece>& groups, std::string& out) {
  (void)line;
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    // The name: optionally in braces, the longest run of letters, digits and "_".
    bool brace = !tmpl.empty() && tmpl[0] == '{';
    size_t k = brace ? 1 : 0;
    size_t name_start = k;
    while (k < tmpl.size()) {
      DecodedRune r = DecodeRune(tmpl.substr(k));
      if (!IsNameRune(r.rune) || (r.rune == kRuneError && r.size == 1)) break;
      k += r.size;
    }
    std::string_view name = tmpl.substr(name_start, k - name_start);
    bool ok = !name.empty();
    if (ok && brace) {
      if (k >= tmpl.size() || tmpl[k] != '}') {
        ok = false;
      } else {
        ++k;
      }
    }
    if (!ok) {
      // Only the dollar sign has been consumed, so the text after it is scanned again: "${x" comes
      // out unchanged.
      out.push_back('$');  // malformed: the dollar sign stays as it is
      continue;
    }
    tmpl.remove_prefix(k);
    long num = 0;
    for (char c : name) {
      // The bound is tested before multiplying, so at most nine digits count as a number and even
      // a 32-bit long cannot overflow.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // A number with a leading zero, such as "01", is looked up as a name instead.
    if (name[0] == '0' && name.size() > 1) num = -1;
    long index = num;
    if (index < 0) {
      auto it = re.NamedCapturingGroups().find(std::string(name));
      if (it != re.NamedCapturingGroups().end()) index = it->second;
    }
    // A group that took no part in the match has null data. It adds nothing, and neither does an
    // unknown name or a number out of range.
    if (index >= 0 && static_cast<size_t>(index) < groups.size() &&
        groups[static_cast<size_t>(index)].data() != nullptr) {
      const auto& g = groups[static_cast<size_t>(index)];
      out.append(g.data(), g.size());
    }
  }
  out.append(tmpl);
}

std::string QuoteMeta(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    // The metacharacters are all ASCII, so the bytes of a multi-byte character pass through
    // unchanged.
    if (IsMeta(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string RegexpErrorText(const re2::RE2& re) {
  std::string_view what;
  switch (re.error_code()) {
    case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
    case RE2::ErrorBadCharClass: what = "invalid character class"; break;
    case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
    case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
    case RE2::ErrorMissingParen: what = "missing closing )"; break;
    case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
    case RE2::ErrorTrailingBackslash: what = "trailing backslash at end of expression"; break;
    case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
    case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
    case RE2::ErrorRepeatOp: what = "invalid nested repetition operator"; break;
    case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
    case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
    case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
    case RE2::ErrorPatternTooLarge: what = "expression too large"; break;
    default: what = "internal error"; break;
  }
  std::string text = "error parsing regexp: ";
  text.append(what);
  // This error is given without quoting a part of the expression.
  if (re.error_code() == RE2::ErrorPatternTooLarge) return text;
  text.append(": `");
  text.append(re.error_arg());
  text.append("`");
  return text;
}

}  // namespace quarn::contentsearch
