/*
 * Builds the root command, parses the process arguments and turns the result into an exit code.
 * executeRoot registers the root flags, the acp command and whatever the hooks add, then decides
 * from the first positional word whether subcommands may match at all. Root and acp actions leave
 * their Status in the shared outcome record, while auxiliary actions throw; both paths end as one
 * "Error: " line and exit code 1. Hooks must be filled before executeRoot runs, because they are
 * read while the tree is being built.
 */
#include "cmd/quarn/command_tree.hpp"

#include "cmd/quarn/suggest.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

#include "cmd/quarn/suggest.hpp"
#include "cmd/quarn/serve_cmd.hpp"
#include "cmd/quarn/tree_hooks.hpp"
#include "internal/a2a/manager.hpp"
#include "internal/db/cache.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/version/version.hpp"

namespace quarn::cli {

namespace {

constexpr std::string_view kShortHelp = "Quarn - AI coding assistant";
constexpr std::string_view kLongHelp =
    "Quarn is an AI-powered coding assistant that runs in your terminal.\n"
    "Supports OpenAI and Anthropic APIs with sandboxed execution.";

// The outcome of the command that ran, set by its action.
struct commandOutcome {
  Status status;
  bool silenced = false;
};

// One record for the whole process. It is needed because CLI11 callbacks cannot return a value,
// and executeRoot resets it before each run.
commandOutcome& outcome() {
  static commandOutcome o;
  return o;
}

// Used for both the root and acp on the same record, so a value given before the word acp still
// applies: "quarn -m x acp" runs with model x unless acp gets its own -m.
void registerSharedProviderFlags(CLI::App& cmd, cliFlags& f) {
  cmd.add_option("-p,--provider", f.provider,
                 "Provider (openai, anthropic, or custom provider name)");
  cmd.add_option("-m,--model", f.model, "Model ID");
  cmd.add_option("-M,--mode", f.mode, "Mode (plan, agent, yolo, os)");
  cmd.add_option("-t,--thinking", f.thinking,
                 "Thinking level (off, minimal, low, medium, high, xhigh, max)");
}

void registerSharedExecutionFlags(CLI::App& cmd, cliFlags& f, const std::string& web_help) {
  cmd.add_flag("--sandbox", f.sandbox, "Enable sandbox (bwrap) for secure execution");
  cmd.add_flag("--verbose", f.verbose, "Verbose output");
  cmd.add_flag("--debug", f.debug, "Enable debug logging");
  cmd.add_flag("--multi-agent", f.multiAgent, "Enable multi-agent mode (sub-agent tools)");
  cmd.add_flag("--delegate", f.delegate,
               "Enable delegation mode (blocking single sub-agent tool)");
  cmd.add_flag("--workflows", f.workflows, "Enable workflow mode (JavaScript workflow tools)");
  cmd.add_flag("--web-search", f.webSearch, web_help);
  cmd.add_flag("--browser", f.browser, "Enable browser automation tool");
  cmd.add_flag("--artifact", f.artifact, "Enable generated artifact publishing");
}

void registerRootFlags(CLI::App& root, cliFlags& f) {
  registerSharedProviderFlags(root, f);
  root.add_flag("-c,--continue", f.continueSession, "Continue most recent session");
  root.add_flag("--list-sessions", f.listSessions,
                "List recent sessions across all working directories");
  // Without the option the limit is 20.
  root.add_option("--list-sessions-limit", f.listSessionsLimit,
                  "How many sessions --list-sessions prints")
      ->default_val(20);
  root.add_option("--list-sessions-cwd", f.listSessionsCwd,
                  "Only list sessions of this working directory");
  root.add_option("-r,--resume", f.resume, "Resume session by ID or path");
  root.add_option("--session", f.session, "Use specific session file or ID");
  root.add_option(
      "--expert", f.expert,
      "Bind an expert bundle to this session (switching an existing expert requires a fork)");
  root.add_flag("-P,--print", f.print, "Print response and exit (non-interactive)");
  root.add_flag("--json", f.json,
                "Stream print-mode output as one JSON object per line (NDJSON) to stdout "
                "(requires -P)");
  registerSharedExecutionFlags(root, f, "Enable configured web search provider for this run");
  root.add_flag("--init-serve", f.initServe, "Create serve.json config template");
  root.add_flag("--force", f.force, "Force overwrite existing files (used with --init-*)");
  root.add_flag("--cron", f.cron, "Enable scheduled task management (cron tool)");
  root.add_flag("--enable-a2a-master", f.enableA2AMaster,
                "Enable A2A master mode (dispatch tasks to remote agents)");
  root.add_flag("--init-a2a-master-config", f.initA2AMaster,
                "Create a2a-list.json config template");
}

void registerACPFlags(CLI::App& acp, cliFlags& f) {
  registerSharedProviderFlags(acp, f);
  registerSharedExecutionFlags(acp, f, "Enable configured web search provider for this ACP run");
  acp.add_option("--permission-timeout", f.acpPermissionTimeout,
                 "Approval decision timeout for ACP session/request_permission (duration such "
                 "as 30m; env QUARN_ACP_PERMISSION_TIMEOUT; default 5m)");
  acp.add_option("--question-timeout", f.acpQuestionTimeout,
                 "Question decision timeout for ACP question requests (duration such as 30m; "
                 "env QUARN_ACP_QUESTION_TIMEOUT; default 5m)");
}

// The root options that take a value when written apart from it ("-m x", "--model x").
bool takesValue(std::string_view arg) {
  // Must list every root option that takes a separate value. If one were missing, its value would
  // be mistaken for the first positional word. The transparent comparator lets a string_view be
  // looked up without building a string.
  static const std::set<std::string, std::less<>> kWithValue = {
      "-p", "--provider", "-m", "--model", "-M", "--mode", "-t", "--thinking",
      "--list-sessions-limit", "--list-sessions-cwd", "-r", "--resume", "--session",
      "--expert"};
  return kWithValue.contains(arg);
}

// Whether `word` names a subcommand of `app` (or of its nameless option groups), as CLI11's
// get_subcommand finds them, without the exception it throws for every prompt word: the first
// throw of a process costs the unwinder's set-up and a page-in of the unwind tables.
bool namesSubcommand(const CLI::App& app, const std::string& word) {
  // With a filter, get_subcommands goes through all registered commands; without one it returns
  // only those already parsed, which before the parse is none.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name().empty() ? namesSubcommand(*sub, word) : sub->check_name(word)) return true;
  }
  return false;
}

// Subcommands are chosen only by the first positional word, so prompt words that happen to
// name a command ("quarn -P explain stats") stay prompt words.
bool firstWordIsSubcommand(CLI::App& root, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after a bare -- is prompt text, so no command can follow it.
    if (a == "--") return false;
    if (a.size() > 1 && a[0] == '-') {
      // In "-m x stats" the x is skipped and stats becomes the first word. "--model=x" carries its
      // value in the same argument, so nothing is skipped.
      if (a.find('=') == std::string::npos && takesValue(a)) ++i;
      continue;
    }
    // The first positional word settles the question; later words are not looked at.
    return namesSubcommand(root, a);
  }
  return false;
}

}  // namespace

// A function-local static is created on first use, so hooks can be set from any point of start-up
// without depending on the order of static initialisation.
treeHooks& hooks() {
  static treeHooks h;
  return h;
}

void reportCommandResult(Status status) { outcome().status = std::move(status); }
// Suppresses only the message; the failed status still makes the exit code 1.
void silenceErrorPrinting() { outcome().silenced = true; }

const std::string& buildVersion() {
  static const std::string v = version::Current();
  return v;
}

// Names starting with "quarn", such as "quarn-dev", give "quarn"; other names, and an empty argv0,
// give "loomcrafts". The base is cleared for an empty argv0 so that whatever Base returns for an
// empty path plays no part.
std::string cliUseName(std::string_view argv0) {
  std::string base = Base(std::string(argv0));
  if (argv0.empty()) base.clear();
  return base.starts_with("quarn") ? "quarn" : "loomcrafts";
}

// The flag is tried before the environment. A candidate that is blank, unparsable, zero or
// negative is passed over without an error: flag "abc" with "30m" in the environment gives 30
// minutes. A result of 0 means that neither held a usable duration.
std::chrono::nanoseconds resolveACPTimeout(std::string_view flag_value, const char* env_name) {
  std::string env;
  // The value is copied because getenv returns a pointer into the environment, and constructing a
  // string from null is not allowed.
  if (const char* v = std::getenv(env_name)) env = v;
  for (std::string_view candidate : {flag_value, std::string_view(env)}) {
    std::string text(TrimSpace(candidate));
    if (text.empty()) continue;
    auto d = ParseDuration(text);
    if (d && d->count() > 0) return *d;
  }
  return std::chrono::nanoseconds{0};
}

// Copies the flags into the options one by one, so a new shared flag has no effect on acp until it
// is added here too.
acpRunOptions acpOptions(const cliFlags& f) {
  acpRunOptions o;
  o.Version = buildVersion();
  o.Provider = f.provider;
  o.Model = f.model;
  o.Mode = f.mode;
  o.Thinking = f.thinking;
  o.Sandbox = f.sandbox;
  o.Verbose = f.verbose;
  o.Debug = f.debug;
  o.MultiAgent = f.multiAgent;
  o.Delegate = f.delegate;
  o.Workflows = f.workflows;
  o.WebSearch = f.webSearch;
  o.Browser = f.browser;
  o.Artifact = f.artifact;
  o.PermissionTimeout =
      resolveACPTimeout(f.acpPermissionTimeout, "QUARN_ACP_PERMISSION_TIMEOUT");
  o.QuestionTimeout = resolveACPTimeout(f.acpQuestionTimeout, "QUARN_ACP_QUESTION_TIMEOUT");
  return o;
}

// The one-shot flags are tested in a fixed order and the first one set wins; its result is
// returned and the normal run does not start. With --list-sessions and --init-serve together, only
// the listing happens.
Status runCLICommand(const std::vector<std::string>& args, const cliFlags& flags,
                     const runAction& run) {
  if (flags.listSessions) {
    if (!hooks().listRecentSessions) {
      return Fail("--list-sessions is not available in this build");
    }
    return hooks().listRecentSessions(flags.listSessionsLimit, flags.listSessionsCwd);
  }
  if (flags.initA2AMaster) {
    auto path = a2a::InitA2AMasterConfig(flags.force);
    if (!path) return Fail(path.error());
    std::fprintf(stderr, "Created a2a master config: %s\n", path->c_str());
    return Ok();
  }
  if (flags.initServe) {
    // The global template with a fresh API token, printed once, as `serve init-config` does.
    return runServeInitConfig(std::cerr, {"global"}, flags.force);
  }
  return run(args, rootRunOptions(flags));
}

int executeRoot(int argc, char** argv, const runAction& run, const acpRunAction& acp_run) {
  // Clears what an earlier call in the same process may have left. The default Status has to count
  // as success, since actions that throw on failure store nothing when they succeed.
  outcome() = {};
  // Declared before root and therefore destroyed after it, which keeps the references held by the
  // options valid for the tree's whole life.
  cliFlags flags;
  std::vector<std::string> positional;
  const std::string name = cliUseName(argc > 0 ? argv[0] : "");

  CLI::App root{std::string(kShortHelp) + "\n\n" + std::string(kLongHelp), name};
  root.footer("Aliases:\n  " + name + ", lc");
  root.set_version_flag("--version", [name] { return name + " version " + buildVersion(); });
  root.add_option("args", positional, "Prompt words (with --print)");
  registerRootFlags(root, flags);

  CLI::App* acp = root.add_subcommand(
      "acp", "Run the Agent Client Protocol server\n\nRun Quarn as an ACP-compliant stdio agent.");
  registerACPFlags(*acp, flags);
  acp->allow_extras();  // words after acp are accepted and ignored, but not unknown flags
  acp->callback([&] {
    // allow_extras also lets unknown flags through the parse, so they are refused here before the
    // server starts.
    refuseLeftoverFlags(*acp);
    Status st = acp_run(acpOptions(flags));
    // A start-up error still ends with exit code 1, but the "Error: " line is left out.
    if (!st && IsError(st.error(), kACPStartupError)) silenceErrorPrinting();
    reportCommandResult(std::move(st));
  });

  // Auxiliary commands hang in here (serve, a2a, doctor, systeminit, stats, pure, speedtest,
  // knowledge-mcp, worktree).
  if (hooks().addAuxiliaryCommands) hooks().addAuxiliaryCommands(root, flags);

  root.callback([&] {
    // The root callback runs even when a subcommand was chosen, after that command's action;
    // without this return a normal run would follow it.
    if (!root.get_subcommands().empty()) return;
    if (Status st = validateRootArgs(root, positional, flags); !st) {
      reportCommandResult(std::move(st));
      return;
    }
    reportCommandResult(runCLICommand(positional, flags, run));
  });

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // This has to happen before the parse, since CLI11 would match a command name at any position.
  // In "quarn -P explain stats" the first word is explain, so all commands are disabled and stats
  // ends up in positional.
  if (!firstWordIsSubcommand(root, args)) {
    for (CLI::App* sub : root.get_subcommands([](CLI::App*) { return true; })) {
      sub->disabled();
    }
  }

  int code = 0;
  try {
    // The vector overload of CLI11's parse takes the arguments in reverse order and without the
    // program name, hence the copy from back to front.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    root.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version; those carry exit code 0, and root.exit prints
    // their text.
    if (e.get_exit_code() == 0) {
      code = root.exit(e);  // help or version
    } else {
      std::optional<Error> friendly = friendlyFlagError(root, e);
      std::string message = friendly ? friendly->message() : std::string(e.what());
      std::fprintf(stderr, "Error: %s\n", message.c_str());
      code = 1;
    }
  } catch (const std::exception& e) {
    // A subcommand's action that reports its failure by throwing.
    std::fprintf(stderr, "Error: %s\n", e.what());
    code = 1;
  }

  // Looked at only if the parse did not already fail, so a single run does not print two "Error: "
  // lines.
  if (code == 0 && !outcome().status) {
    if (!outcome().silenced) {
      std::fprintf(stderr, "Error: %s\n", outcome().status.error().message().c_str());
    }
    code = 1;
  }
  std::fflush(stdout);
  // Reached on success and on failure alike. A failed close is reported and turns even a
  // successful run into exit code 1.
  if (Status st = db::CloseAll(); !st) {
    std::fprintf(stderr, "%s", Sprintf("close session databases: %v\n", st.error()).c_str());
    code = 1;
  }
  return code;
}

}  // namespace quarn::cli
