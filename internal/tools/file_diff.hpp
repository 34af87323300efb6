// The change summary of the file tools: line numbers, a unified diff and a short summary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/results.hpp"

namespace quarn::tools {

/// Compares `old_text` and `new_text` line by line (a final newline does not count as a line
/// change) for the file `path`. Above 200000 line pairs nothing is compared: every line counts
/// as changed and the diff says so (Truncated). `old_text` absent: there was no old file.
FileDiff BuildFileDiff(std::string_view path, const std::optional<std::string>& old_text,
                       const std::string& new_text);

/// The three lines the file tools end their answers with: "Diff: +2 -1", "- lines: 3",
/// "+ lines: 3-4". For no diff, "Diff: +0 -0" and "none" twice.
std::string FormatFileDiffSummary(const FileDiff* diff);

/// "none", or runs of consecutive numbers such as "1-3,5,7-8".
std::string FormatLineRanges(const std::vector<int64_t>& lines);

}  // namespace quarn::tools
