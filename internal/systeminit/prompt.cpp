/*
 * Builds the instruction text that tells an agent to write a project's AGENTS.md. The parts are
 * constants joined in a set order: the base task, the interview if there is a user to ask, the
 * user's own guidance if given, and the closing request.
 */
#include "internal/systeminit/prompt.hpp"

#include "internal/util/strings.hpp"

namespace quarn::systeminit {
namespace {

// Adjacent literals are joined with nothing between them, so each piece needs its own trailing
// space or "\n". The text ends without a line break; what follows brings its own.
constexpr std::string_view kBase =
    "You are setting up this project for future AI coding agents by creating a high-quality "
    "AGENTS.md file at the repository root.\n"
    "\n"
    "First, investigate the project thoroughly:\n"
    "- Detect the primary languages, frameworks, and project layout.\n"
    "- Identify the build, test, run, and lint commands (look at Makefile, package.json "
    "scripts, pyproject.toml, Cargo.toml, and similar build manifests).\n"
    "- Note the important directories and what they contain.\n"
    "- Infer coding conventions, architecture patterns, and existing rules (.editorconfig, "
    "linters, and any existing AGENTS.md, CLAUDE.md, or .cursorrules files).\n"
    "\n"
    "Then write a concise, actionable AGENTS.md at the project root with sections such as:\n"
    "- Project snapshot (language, frameworks, purpose)\n"
    "- Important directories\n"
    "- Architecture notes\n"
    "- Build, test, and run commands\n"
    "- Coding conventions and working rules\n"
    "- Anything an agent must NOT do\n"
    "\n"
    "Keep it focused and practical. Prefer real, verified commands and paths over guesses. "
    "If an AGENTS.md already exists, improve it in place rather than discarding useful "
    "content.";

// Names the `question` tool and expects answers, so it belongs only in a prompt for an interactive
// run.
constexpr std::string_view kInterview =
    "Before writing the file, use the `question` tool to ask the user a few (3-6) high-value "
    "clarifying questions about things you cannot infer reliably from the code alone, for "
    "example:\n"
    "- The project's main purpose and target users\n"
    "- The preferred build, test, and release workflow, and any commands to always or never "
    "run\n"
    "- Coding conventions, formatting, or review expectations\n"
    "- Constraints or guardrails agents must respect (files to avoid, no automatic commits)\n"
    "- Priorities such as performance, readability, or backward compatibility\n"
    "\n"
    "Ask one focused question at a time with clear predefined options (the user can always "
    "type a custom answer). Skip questions whose answers are already obvious from the "
    "codebase. After the answers, incorporate the user's guidance and write the final "
    "AGENTS.md.";

constexpr std::string_view kClosing = "When done, briefly summarize what you wrote and where.";

}  // namespace

// For a call with false and "  " the result is the base text, a blank line and the closing
// sentence.
std::string systemInitPrompt(bool interactive, std::string_view guidance) {
  std::string out(kBase);
  if (interactive) {
    out += "\n\n";
    out += kInterview;
  }
  // Trimmed first, so guidance made of blanks adds no heading with nothing under it.
  std::string_view extra = TrimSpace(guidance);
  if (!extra.empty()) {
    out += "\n\nAdditional user instructions (follow these closely):\n";
    out += extra;
  }
  // Added last in every case, so the request for a summary also follows the user's guidance.
  out += "\n\n";
  out += kClosing;
  return out;
}

}  // namespace quarn::systeminit
