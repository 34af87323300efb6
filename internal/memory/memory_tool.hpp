// What the `memory` tool does: read and edit the memory file for the model.
#pragma once

#include <string>
#include <string_view>

#include "internal/memory/store.hpp"
#include "internal/util/json.hpp"

namespace quarn::memory {

inline constexpr std::string_view kMemoryToolName = "memory";
inline constexpr std::string_view kMemoryToolDescription =
    "Read and write persistent memory (memory.md). Use to recall user preferences, project "
    "context, and lessons learned. Memory persists across sessions.";
inline constexpr std::string_view kMemoryToolSnippet =
    "Read/write persistent memory across sessions";
inline constexpr std::string_view kMemoryToolGuideline =
    "A persistent memory file (memory.md) is available via the `memory` tool. Read it at the "
    "start of complex tasks to recall user preferences and prior context. Update it when you "
    "learn important facts about the user or project.";

/// The tool's JSON schema: `action` (required; "read", "add", "update", "delete"),
/// `section`, `content`, `old` and `new`.
const ordered_json& MemoryToolParameters();

/// Runs one call with the model's arguments object (a missing or non-string argument counts
/// as empty) and returns the result text, or the error to report: a missing argument
/// ("section is required for add action", ...), an unknown action, or the Store's error.
/// Safe from any thread.
[[nodiscard]] Result<std::string> ExecuteMemoryTool(Store& store, const ordered_json& args);

}  // namespace quarn::memory
