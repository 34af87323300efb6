// The project-guide prompt: the fixed instruction that asks the agent to write or improve
// AGENTS.md at the project root. Pure: the same arguments always give the same text.
#pragma once

#include <string>
#include <string_view>

namespace quarn::systeminit {

/// The prompt. `interactive` adds the interview block (questions through the question
/// tool); non-blank `guidance` is added, trimmed, as the user's own instructions.
std::string systemInitPrompt(bool interactive, std::string_view guidance);

}  // namespace quarn::systeminit
