// What the matchers learn from a pattern's text before compiling it, and the texts they
// produce around RE2: literal detection, a required literal, replacement templates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace quarn::contentsearch {

/// True when the pattern has no metacharacter at all, so it matches exactly itself.
bool IsPlainLiteral(std::string_view pattern);

/// A literal that every match of `pattern` contains, the longest one found in its top-level
/// concatenation; empty when none can be proven (alternation at the top, case folding, ...).
std::string RequiredLiteral(std::string_view pattern);

/// For a top-level alternation, one required literal per alternative (each at least two
/// bytes); empty when some alternative has none or there is no alternation.
std::vector<std::string> AlternativeLiterals(std::string_view pattern);

/// True when a scan of many lines at once with multi-line anchors and no match across "\n"
/// finds exactly the lines that the pattern matches one by one (a trailing "\r" aside).
bool ScanSafe(std::string_view pattern);

/// Appends `tmpl` expanded for one match: "$name", "${name}", "$1", "${1}" stand for the
/// group's text, "$$" for "$"; a name is the longest run of letters, digits and "_"; a group
/// that did not take part or does not exist gives nothing.
void ExpandTemplate(const re2::RE2& re, std::string_view tmpl, std::string_view line,
                    const std::vector<re2::StringPiece>& groups, std::string& out);

}  // namespace quarn::contentsearch
