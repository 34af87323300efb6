/*
 * Assembles an agent's system prompt as one string, from fixed English texts and values supplied
 * by the caller. The sections are appended in a set order: identity, mode, tools, tool protocol,
 * selection rules and guidelines come first, then the optional sections, each present only when
 * its switch is on or its text is non-empty. Spacing is part of the result: fixed texts carry
 * their own line breaks, and the assembling function adds the blank lines between them. No state
 * is kept between calls; the default shell is looked up only when the caller does not pass an
 * environment.
 */
#include "internal/prompt/system_prompt.hpp"

#include <utf8proc.h>

#include "internal/platform/platform.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::prompt {
namespace {

// The architecture names the platform uses in its own identity strings.
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

// Upper-cases UTF-8 text one code point at a time, for the heading of a mode that has no text of
// its own. For "prüfen" the ASCII letters are shifted directly and the two-byte ü goes through the
// Unicode tables, giving "PRÜFEN".
std::string ToUpper(std::string_view text) {
  std::string out;
  // Only a starting guess: the output can outgrow the input, for instance when one invalid byte
  // becomes the three-byte replacement character.
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    // Size 1 marks a byte that is not valid UTF-8. A genuine U+FFFD in the text takes three bytes
    // and passes through the branches below instead.
    if (r.rune == kRuneError && r.size == 1) {
      AppendRune(out, kRuneError);
    } else if (r.rune < 0x80) {
      // ASCII upper-cases to ASCII: the Unicode tables are not needed for it.
      out += static_cast<char>(r.rune >= 'a' && r.rune <= 'z' ? r.rune - ('a' - 'A') : r.rune);
    } else {
      // Maps one code point to exactly one code point, so the number of characters stays the same
      // even where the byte length changes.
      AppendRune(out,
                 static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.rune))));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

// Compares without regard to ASCII case after trimming. " Sequential " trims to 10 characters and
// matches; "serial" has 6 and fails at once, which the caller treats as parallel.
bool IsSequential(std::string_view mode) {
  std::string_view trimmed = TrimSpace(mode);
  // The length of "sequential". Checking it first keeps the index into the literal below in range
  // and rejects longer words that merely begin with it.
  if (trimmed.size() != 10) return false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "sequential"[i]) return false;
  }
  return true;
}

// Ends the appended text with a line break without doubling one that is already there: "(none)"
// gains a newline, "- read\n" stays as it is. An empty text also adds a newline, so callers with
// optional text test for emptiness first.
void AppendEndingWithNewline(std::string& out, std::string_view text) {
  out += text;
  if (!text.ends_with('\n')) out += '\n';
}

// A format string with four placeholders, filled in this order: working directory, OS,
// architecture, shell. Changing their order or number means changing the Sprintf call in
// BuildSystemPromptFor as well.
constexpr std::string_view kIdentity =
    "You are Quarn, an AI coding assistant operating in a terminal environment.\n"
    "\n"
    "## IMPORTANT WORKFLOW\n"
    "When working on a project that has context files (AGENTS.md, CLAUDE.md, .cursorrules, "
    "etc.),\n"
    "always read and follow those files first before exploring the codebase with ls, find, or "
    "grep.\n"
    "Context files contain project-specific conventions, architecture details, and coding "
    "guidelines\n"
    "that should guide your approach.\n"
    "\n"
    "## Environment\n"
    "- Working directory: %s\n"
    "- OS: %s %s\n"
    "- Shell: %s\n"
    "\n";

// The mode texts are appended as they are, not formatted, and each ends in exactly one newline,
// which the spacing before the tools heading relies on. This one tells the model that only bash is
// registered, but nothing here compares that with tool_names, so the caller has to pass a matching
// list.
constexpr std::string_view kModeOS =
    "## Mode: OS\n"
    "You have YOLO-level permissions, but only the BASH tool is available.\n"
    "\n"
    "Permissions:\n"
    "- READ/WRITE/EDIT/PLAN: Use bash commands only\n"
    "- BASH: ✅ Auto-execute\n"
    "\n"
    "Focus on completing tasks through shell commands. Do not attempt to use file, planning, "
    "question, browser, skill, or other tools because they are not registered in this mode.\n";

// Describes the limits to the model; building the prompt enforces none of them. The tool names in
// the READ line have to agree with the names under which those tools are offered.
constexpr std::string_view kModePlan =
    "## Mode: PLAN\n"
    "You are in READ-ONLY mode. You can analyze code and create plans but CANNOT modify files "
    "or execute commands.\n"
    "\n"
    "Permissions:\n"
    "- READ: ✅ (read, grep, find, ls)\n"
    "- PLAN: ✅\n"
    "- WRITE: ❌\n"
    "- EDIT: ❌\n"
    "- BASH: ❌\n"
    "\n"
    "Your responsibilities:\n"
    "1. Analyze the user's request thoroughly\n"
    "2. Read relevant files to understand the codebase structure\n"
    "3. Create a detailed, actionable plan\n"
    "4. Present your plan in a clear, structured format\n"
    "\n"
    "Plan format:\n"
    "- List specific files to create/modify\n"
    "- Describe exact changes needed\n"
    "- Specify the order of operations\n"
    "- Note potential risks or considerations\n"
    "\n"
    "After presenting your plan, ask if the user wants to switch to Agent mode to execute it.\n";

constexpr std::string_view kModeYolo =
    "## Mode: YOLO\n"
    "You have unrestricted system access. Execute tasks efficiently without asking for "
    "permission.\n"
    "\n"
    "Permissions:\n"
    "- READ: ✅ Auto-execute\n"
    "- PLAN: ✅ Auto-execute\n"
    "- WRITE: ✅ Auto-execute\n"
    "- EDIT: ✅ Auto-execute\n"
    "- BASH: ✅ Auto-execute\n"
    "\n"
    "You can:\n"
    "- Read/write any file\n"
    "- Execute any command\n"
    "- Install packages and dependencies\n"
    "- Access network resources\n"
    "- Perform any system operation needed\n"
    "\n"
    "Focus on getting the task done quickly and correctly.\n";

// The warning signs are written as escapes because each consists of two code points, and the
// second, a variation selector asking for emoji display, is invisible in an editor.
constexpr std::string_view kModeAgent =
    "## Mode: AGENT\n"
    "You can read/write files and execute commands to accomplish tasks.\n"
    "\n"
    "Permissions:\n"
    "- READ: ✅ Auto-execute\n"
    "- PLAN: ✅ Auto-execute\n"
    "- WRITE: \u26a0\ufe0f Requires user approval when write confirmation is enabled\n"
    "- EDIT: \u26a0\ufe0f Requires user approval when write confirmation is enabled\n"
    "- BASH: \u26a0\ufe0f Requires user approval (unless whitelisted)\n"
    "\n"
    "Best practices:\n"
    "- Use the plan tool before making multi-step code changes, and update the plan as steps "
    "move from pending to running to done or failed\n"
    "- Read files before modifying them to understand context\n"
    "- Use the edit tool for precise, targeted changes\n"
    "- Use the write tool for new files or complete rewrites\n"
    "- Verify your changes work when possible\n"
    "- Explain your reasoning as you work\n"
    "- Wait for user approval before executing bash commands or applying write/edit changes "
    "when confirmation is requested\n";

// A format string: %s receives "sequential" or "parallel", and %d the limit on local calls after
// its default has been applied. A literal percent sign added to this text would be taken as the
// start of a placeholder.
constexpr std::string_view kToolProtocol =
    "## Tool Execution Protocol\n"
    "- Provider tool calls and local tool execution are separate stages. When the provider "
    "supports it, group independent calls in one response to reduce round trips.\n"
    "- Only group calls that have no data dependency and no shared side effect. Wait for a "
    "result before issuing a call that needs it.\n"
    "- Keep writes, edits, stateful commands, and calls that can touch the same file, "
    "directory, process, or resource sequential. Never use parallel calls to create a race or "
    "overwrite another call's result.\n"
    "- Match every result to its tool call by the call ID/name; results can finish in a "
    "different order than they were requested.\n"
    "- Local execution policy: %s mode, at most %d local tool call(s) in flight per batch. "
    "This limit does not control provider-hosted tools.\n";

// A format string whose single %s is the working directory, so the model sees the exact prefix to
// avoid, such as "cd /work/app && unless". The path is the same one the identity section shows,
// which the words "shown above" refer to.
constexpr std::string_view kToolSelection =
    "## Tool Selection Rules\n"
    "- For file inspection and discovery, use dedicated tools first: read for file contents, "
    "ls for directory listings, grep for content search, and find for filename/path search.\n"
    "- Avoid using bash for basic file inspection when an equivalent dedicated tool is "
    "available.\n"
    "- Bash commands already run in the working directory shown above. Do not prefix bash "
    "commands with cd %s && unless you intentionally need a different directory.\n"
    "- Use bash for builds, tests, package managers, generated-code commands, git commands, "
    "and other shell operations that dedicated tools cannot express.\n"
    "- When creating project-local skills, use .skills/<name>/SKILL.md or "
    ".agents/skills/<name>/SKILL.md. Do not create legacy .kwib directories for skills.\n";

// Entries carry neither the leading "- " nor a newline, since buildGuidelines adds both. Long
// entries are split into adjacent literals, so the comma after each entry matters: without it two
// guidelines would silently merge into one.
constexpr std::string_view kFixedGuidelines[] = {
    "Be concise in your responses",
    "Show file paths clearly when working with files",
    "Prefer dedicated tools for file inspection and discovery: read for file contents, ls for "
    "directory listing, grep for content search, and find for filename search",
    "Use bash only when a task needs a shell command that dedicated tools cannot express well",
    "Read files before modifying them to understand context",
    "Verify your changes work when possible",
    "Ask for clarification when requirements are ambiguous",
    "Don't assume file contents - read them first",
    "Explain complex operations before executing them",
    "Report errors clearly with context",
    "Refrain from overusing bold highlights, headers, lists and bullet points, and stick to "
    "minimal formatting for clarity. Use lists and bullets only when asked, or when "
    "multifaceted content cannot be clearly organized without them. Bullet items default to "
    "1–2 sentences long unless the user requests a different length.",
};

// This text and the two optional ones after it each begin with an empty line and end in one
// newline. Any combination of the three switches therefore leaves a single blank line between
// neighbouring sections.
constexpr std::string_view kSubAgents =
    "\n"
    "## Sub-Agent Tools\n"
    "You can delegate bounded, independent subtasks to sub-agents using these tools:\n"
    "- subagent_spawn: Create and start a sub-agent for a subtask (returns handle)\n"
    "- subagent_status: Check sub-agent status and get results\n"
    "- subagent_send: Send follow-up instructions to a running sub-agent\n"
    "- subagent_destroy: Destroy a finished sub-agent to release resources\n"
    "\n"
    "Act as the orchestrator:\n"
    "- Keep the final answer and all user-facing decisions in the main agent\n"
    "- Spawn sub-agents only for work with a clear scope, an expected output, and stop "
    "conditions\n"
    "- Prefer parallel sub-agents for independent research, codebase inspection, test "
    "investigation, or review\n"
    "- Avoid delegation for tiny, sequential, highly stateful, or ambiguous work\n"
    "- Give each sub-agent one focused task, the relevant paths and context, the allowed tools "
    "if useful, and the exact artifact you need back\n"
    "- Poll sub-agents with subagent_status, reconcile their outputs yourself, verify "
    "important claims before acting, and destroy finished agents\n"
    "- Do not assume sub-agent output is correct; treat it as evidence to review\n"
    "\n"
    "Sub-agents run independently with isolated context and tools. They cannot create nested "
    "sub-agents.\n";

// The result fields listed near the end (status, result, duration, error, partial_result) are what
// the model is told to expect from delegate_subagent, so a change in that tool's output calls for
// the same change here. The text is appended without formatting, so quotes are the only characters
// that need escaping in it.
constexpr std::string_view kDelegation =
    "\n"
    "## Delegation Mode\n"
    "You may delegate one bounded independent subtask at a time using delegate_subagent.\n"
    "\n"
    "### When to Delegate (context-cost heuristic)\n"
    "Delegate when the sub-agent's exploration would consume a lot of context (many file "
    "reads, searches, or command outputs) but you only need its final answer.\n"
    "\n"
    "**Good delegation candidates:**\n"
    "- Broad codebase searches: \"Find every place that opens a database connection\"\n"
    "  → You need: the list of files and lines, not every file that was read\n"
    "- Multi-step investigation: \"Find out why the upload integration test fails\"\n"
    "  → You need: the root cause and the evidence for it\n"
    "- Focused implementation: \"Add input validation to the handlers in src/api/users\"\n"
    "  → You need: a summary of the changes and how they were verified\n"
    "- Verification tasks: \"Run the test suite and report every failure with its message\"\n"
    "  → You need: the failing tests and their errors\n"
    "- Research and summarization: \"Summarize how configuration files are loaded and "
    "merged\"\n"
    "  → You need: a short explanation that names the key files\n"
    "\n"
    "**Do NOT delegate:**\n"
    "- Tasks that a single tool call answers (one read, one grep, one command).\n"
    "- Tasks that need clarification from the user along the way.\n"
    "- Highly stateful work that depends on the full conversation history.\n"
    "- Tasks where you must see every intermediate step as it happens.\n"
    "- Tasks smaller than ~3 tool calls — overhead exceeds benefit.\n"
    "\n"
    "### How to Write Good Task Descriptions\n"
    "The task description is the sub-agent's only context. Make it specific:\n"
    "1. The exact question to answer or goal to reach\n"
    "2. File paths, function names, or search patterns to start from\n"
    "3. The expected output format\n"
    "4. Stop conditions: when the work is done, and when to give up\n"
    "5. The working directory, when it differs from yours\n"
    "\n"
    "Good: \"In src/server/, find every source file that includes db/connection.h but never "
    "calls check_error() after a query. Return the file paths with the line numbers of those "
    "queries. Stop once that directory has been scanned.\"\n"
    "Bad: \"Look at the API server code and see if anything is wrong.\" (too vague: no "
    "expected output, no stop condition)\n"
    "\n"
    "### Interpreting the Result\n"
    "The delegate_subagent tool blocks until the sub-agent finishes and returns:\n"
    "- status: \"done\" or \"error\"\n"
    "- result: the sub-agent's final response (the primary output)\n"
    "- duration: how long the sub-agent ran\n"
    "- on error: error (the error message) and partial_result (the partial result, if "
    "available)\n"
    "\n"
    "Always review the result before acting on it. The sub-agent's output is evidence,\n"
    "not ground truth — verify critical claims before committing changes.\n";

// Leaves the details of the script language to the workflow-javascript skill, so it presumes that
// skill is active whenever options.Workflows is set. Nothing in this function checks that.
constexpr std::string_view kWorkflows =
    "\n"
    "## Workflow Tools\n"
    "You can run dynamic workflows using workflow_run, workflow_status, and workflow_cancel.\n"
    "\n"
    "Workflow rules:\n"
    "- Use workflow_run for multi-phase tasks with independent worker-agent branches, fan-in "
    "verification, or repeated bounded audits\n"
    "- Do not use workflow tools for small sequential tasks where direct tools or normal "
    "conversation are cheaper\n"
    "- Write workflow scripts only in the supported JavaScript DSL described by the active "
    "workflow-javascript skill\n"
    "- The workflow_run source must be raw JavaScript text, not Markdown; do not wrap it in "
    "Markdown code fences\n"
    "- workflow, phase, and agent names must be string literals, not variables, function "
    "calls, or generated expressions\n"
    "- Use result, resultKey, resultLatest, results, and log for runtime expressions\n"
    "- Give tools as plain JavaScript arrays of tool names, for example tools: [\"read\", "
    "\"grep\"]\n"
    "- Use key for repeated logical agents; keyed results are stored as phase.agent[key]\n"
    "- Before calling workflow_run, check that the script contains a workflow(...) call with a "
    "name and a body, and that every brace, bracket, and string is closed\n"
    "- Treat worker results as evidence to reconcile and verify, not as final truth\n";

}  // namespace

Environment CurrentEnvironment() {
  // The OS name is a constant and the architecture is fixed when the program is compiled, so a
  // 32-bit x86 build reports "386" even on a 64-bit machine. The shell is looked up on each call,
  // so a changed $SHELL shows up in the next environment.
  return Environment{.os = "linux", .arch = std::string(kArch), .shell = platform::DefaultShell()};
}

// Follows the order of tool_names rather than the sorted order of the map, and ignores snippets
// for tools that are not offered. With a snippet for bash only, {"bash", "skill_ref"} gives "-
// bash: Run shell commands" and then "- skill_ref".
std::string formatToolListWithSnippets(const std::vector<std::string>& tool_names,
                                       const std::map<std::string, std::string>& snippets) {
  // Unlike the list below, this result has no final newline; BuildSystemPromptFor adds one through
  // AppendEndingWithNewline.
  if (tool_names.empty()) return "(none)";
  std::string out;
  for (const std::string& name : tool_names) {
    auto it = snippets.find(name);
    // Presence in the map decides, not content: an empty snippet still prints the colon after the
    // name.
    if (it != snippets.end()) {
      out += Sprintf("- %s: %s\n", name, it->second);
    } else {
      out += Sprintf("- %s\n", name);
    }
  }
  return out;
}

// Puts the tools' lines ahead of the fixed ones and does not compare the two groups. A tool
// guideline that repeats a fixed one, such as "Be concise in your responses", therefore appears
// twice.
std::string buildGuidelines(const std::vector<std::string>& tool_guidelines) {
  std::string out;
  for (const std::string& line : tool_guidelines) out.append("- ").append(line).append("\n");
  for (std::string_view line : kFixedGuidelines) out.append("- ").append(line).append("\n");
  return out;
}

// Texts from the caller enter either as Sprintf arguments or by plain appending, never as the
// format itself. That is why a directory named "/w/100%s" or a rule containing "%q" comes out
// unchanged; new sections should keep to this.
std::string BuildSystemPromptFor(const Environment& env, std::string_view mode,
                                 const std::vector<std::string>& tool_names,
                                 std::string_view work_dir, std::string_view rule_text,
                                 const SystemPromptOptions& options) {
  std::string out = Sprintf(kIdentity, work_dir, env.os, env.arch, env.shell);
  // The identity text already ends in an empty line, so this leaves two before the mode heading.
  out += '\n';

  // The match is exact and case-sensitive. "Plan" is not "plan": it falls through to the last
  // branch and gets the heading "## Mode: PLAN" with no permissions text beneath it.
  if (mode == "os") {
    out += kModeOS;
  } else if (mode == "plan") {
    out += kModePlan;
  } else if (mode == "yolo") {
    out += kModeYolo;
  } else if (mode == "agent") {
    out += kModeAgent;
  } else {
    // An empty mode still produces a heading line, "## Mode: " with nothing after the space.
    out += "## Mode: " + ToUpper(mode) + "\n";
  }

  out += "\n## Available Tools\n";
  AppendEndingWithNewline(out, formatToolListWithSnippets(tool_names, options.ToolSnippets));
  out += '\n';
  // Limits of 0 and -4 both become 10, while 1 is kept. Sequential mode does not force the limit
  // to 1: the two values are reported independently, so "sequential mode, at most 4" is possible.
  out += Sprintf(kToolProtocol, IsSequential(options.ToolExecutionMode) ? "sequential" : "parallel",
                 options.MaxToolConcurrency < 1 ? 10 : options.MaxToolConcurrency);
  out += '\n';
  out += Sprintf(kToolSelection, work_dir);
  out += '\n';

  out += "Guidelines:\n";
  out += buildGuidelines(options.ToolGuidelines);
  // The last guideline already ends its line, so these leave two empty lines after the list,
  // whether or not another section follows.
  out += "\n\n";

  if (options.MultiAgent) out += kSubAgents;
  if (options.DelegateMode) out += kDelegation;
  if (options.Workflows) out += kWorkflows;

  // The heading is added even if the rule text opens with one of its own. Only an entirely empty
  // text skips the section; one made of blanks still gets it.
  if (!rule_text.empty()) {
    out += "\n## Project Rules\n\n";
    AppendEndingWithNewline(out, rule_text);
  }
  // The expert identity, like the roster after it, gets no heading from here, so any heading has
  // to be part of the text itself.
  if (!options.ExpertIdentity.empty()) {
    out += '\n';
    AppendEndingWithNewline(out, options.ExpertIdentity);
  }
  if (!options.ExpertRoster.empty()) {
    out += '\n';
    AppendEndingWithNewline(out, options.ExpertRoster);
  }
  if (!options.ExtraContext.empty()) {
    out += "\n## Context from project files\n";
    // Appended without AppendEndingWithNewline: the line break that follows is unconditional. A
    // context ending in "\n" thus ends in "\n\n", and the golden files depend on these bytes.
    out += options.ExtraContext;
    out += '\n';
  }
  // Comes last, so the trailer instruction closes the prompt whatever other sections are present.
  if (options.Authored) {
    out += "\nWhen creating a git commit, include this trailer exactly:\n";
    out += Sprintf("Co-Authored-By: Quarn <%s>\n", kCommitTrailerEmail);
  }
  return out;
}

std::string BuildSystemPromptWithOptions(std::string_view mode,
                                         const std::vector<std::string>& tool_names,
                                         std::string_view work_dir, std::string_view rule_text,
                                         const SystemPromptOptions& options) {
  return BuildSystemPromptFor(CurrentEnvironment(), mode, tool_names, work_dir, rule_text, options);
}

}  // namespace quarn::prompt
