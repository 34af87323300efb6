/*
 * Turns a shell glob into RE2 source in one left-to-right pass. ToRegex writes the flags and
 * anchors, and Translator appends what lies between them to one shared output string. The bracket
 * and brace helpers take the index of their opener and return the index where the scan resumes.
 * Brace branches go back through the same translation, so nesting needs no extra state. An
 * unclosed bracket or brace yields only its escaped opener, and what follows is read again as
 * ordinary glob text.
 */
#include "pkg/filefinder/glob.hpp"

#include <vector>

#include "internal/util/utf8.hpp"

namespace quarn::filefinder {

namespace {

bool IsMeta(char c) { return std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos; }

// Falls back to one byte when the decoder reports size 0, so that the scans keep moving forward.
size_t RuneWidth(std::string_view text, size_t i) {
  size_t w = DecodeRune(text.substr(i)).size;
  return w == 0 ? 1 : w;
}

class Translator {
 public:
  explicit Translator(bool literal_separator) : sep_(literal_separator) {}

  void Translate(std::string_view glob, std::string& out) const {
    size_t i = 0;
    while (i < glob.size()) {
      char c = glob[i];
      if (c == '*') {
        size_t run = i;
        while (run < glob.size() && glob[run] == '*') ++run;
        size_t stars = run - i;
        if (stars >= 2) {
          bool at_start = i == 0 || glob[i - 1] == '/';
          bool at_end = run == glob.size();
          bool before_slash = !at_end && glob[run] == '/';
          if (sep_ && at_start && before_slash) {
            out += "(?:[^/]*(?:/|$))*";
            i = run + 1;
          } else {
            out += ".*";
            i = run;
          }
          continue;
        }
        out += sep_ ? "[^/]*" : ".*";
        ++i;
        continue;
      }
      if (c == '?') {
        out += sep_ ? "[^/]" : ".";
        ++i;
        continue;
      }
      if (c == '[') {
        i = Class(glob, i, out);
        continue;
      }
      if (c == '{') {
        i = Alternation(glob, i, out);
        continue;
      }
      if (c == '\\') {
        if (i + 1 < glob.size()) {
          size_t w = RuneWidth(glob, i + 1);
          AppendEscaped(out, glob.substr(i + 1, w));
          i += 1 + w;
        } else {
          out += "\\\\";
          ++i;
        }
        continue;
      }
      size_t w = RuneWidth(glob, i);
      AppendEscaped(out, glob.substr(i, w));
      i += w;
    }
  }

 private:
  // A bracket class from glob[i] == '['; returns the index after it.
  size_t Class(std::string_view glob, size_t i, std::string& out) const {
    // Built aside and appended only once the closing bracket is found, so an unclosed class leaves
    // nothing half-written in the output.
    std::string cls = "[";
    size_t k = i + 1;
    if (k < glob.size() && (glob[k] == '!' || glob[k] == '^')) {
      cls += '^';
      ++k;
    }
    // Directly after the opener or the negation, "]" is a member and not the end: "[]]" matches
    // "]".
    if (k < glob.size() && glob[k] == ']') {
      cls += "\\]";
      ++k;
    }
    while (k < glob.size()) {
      char c = glob[k];
      if (c == ']') {
        cls += ']';
        out += cls;
        return k + 1;
      }
      if (c == '[' || c == '^') {
        cls += '\\';
        cls += c;
        ++k;
        continue;
      }
      if (c == '\\') {
        if (k + 1 >= glob.size()) break;  // a lone backslash at the end: unclosed
        size_t w = RuneWidth(glob, k + 1);
        char next = glob[k + 1];
        bool word = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                    (next >= '0' && next <= '9') || static_cast<unsigned char>(next) >= 0x80;
        // Letters and digits go in bare, since a backslash could give them a meaning of their own,
        // as "\d" means any digit.
        if (!word) cls += '\\';
        cls.append(glob.substr(k + 1, w));
        k += 1 + w;
        continue;
      }
      size_t w = RuneWidth(glob, k);
      cls.append(glob.substr(k, w));
      k += w;
    }
    out += "\\[";
    return i + 1;
  }

  // A brace alternation from glob[i] == '{'; returns the index after it.
  size_t Alternation(std::string_view glob, size_t i, std::string& out) const {
    int depth = 0;
    size_t close = std::string_view::npos;
    std::vector<size_t> commas;
    for (size_t k = i; k < glob.size(); ++k) {
      if (glob[k] == '{') {
        ++depth;
      } else if (glob[k] == '}') {
        if (--depth == 0) {
          close = k;
          break;
        }
      } else if (glob[k] == ',' && depth == 1) {
        // Only commas at depth 1 split: "{a,{b,c}}d" has the branches "a" and "{b,c}", and the
        // recursive call splits the second.
        commas.push_back(k);
      }
    }
    if (close == std::string_view::npos) {
      out += "\\{";
      return i + 1;
    }
    out += "(?:";
    size_t start = i + 1;
    // The closing brace serves as the last separator, so the final branch needs no special case,
    // even when empty: "{a,}" becomes "(?:a|)".
    commas.push_back(close);
    for (size_t n = 0; n < commas.size(); ++n) {
      if (n > 0) out += '|';
      Translate(glob.substr(start, commas[n] - start), out);
      start = commas[n] + 1;
    }
    out += ')';
    return close + 1;
  }

  bool sep_;
};

}  // namespace

void AppendEscaped(std::string& out, std::string_view character) {
  if (character.size() == 1 && IsMeta(character[0])) out += '\\';
  out.append(character);
}

Result<std::string> ToRegex(std::string_view glob, bool literal_separator, bool case_insensitive) {
  // Under this flag "." also matches a line feed, which a file name may contain.
  std::string out = "(?s)";
  if (case_insensitive) out += "(?i)";
  out += '^';
  Translator(literal_separator).Translate(glob, out);
  out += '$';
  return out;
}

}  // namespace quarn::filefinder
