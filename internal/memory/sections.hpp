// The section grammar of the memory file: "## <name>" headings with "- " entry lines.
//
// A section is found by the first occurrence of "## " + name anywhere in the text (so "Work"
// finds "## Working Memory"). Its body starts on the line after the heading line and ends
// before the newline that precedes the next "\n## " found from the body's start, or at the
// end of the text. Pure functions: no file is touched.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn::memory {

/// The 71-byte start of a memory file that Add creates.
inline constexpr std::string_view kMemoryTemplate =
    "# Agent Memory\n\n## User Profile\n\n## Working Memory\n\n## Lessons Learned\n";

/// The section's body with surrounding white space trimmed; empty when the heading is missing.
std::string extractSection(std::string_view content, std::string_view section);

/// `content` with the entry `text` (trimmed, "- " put in front unless there) added as the
/// last line of the section, which is appended at the end when missing.
std::string AddEntry(std::string_view content, std::string_view section, std::string_view text);

/// `content` with the first `old_text` inside the section's body replaced by `new_text`.
/// Errors: "no memory file to update" (empty content), "section '<s>' not found" (missing or
/// empty section), "text not found in section '<s>'".
Result<std::string> ReplaceInSection(std::string_view content, std::string_view section,
                                     std::string_view old_text, std::string_view new_text);

/// `content` without the first line of the section equal to `entry` (both compared trimmed
/// and without a leading "- "). Errors: "no memory file to delete from" (empty content),
/// "entry not found in section '<s>'".
Result<std::string> DeleteEntry(std::string_view content, std::string_view section,
                                std::string_view entry);

}  // namespace quarn::memory
