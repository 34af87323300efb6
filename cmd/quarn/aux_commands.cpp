/*
 * Builds the auxiliary subcommands on a CLI11 tree and ties them to the functions that do the
 * work. The Add functions bind options to fields of one AuxState or of the caller's cliFlags, then
 * install callbacks that CLI11 runs once the words have been parsed. A callback hands the filled
 * fields on and turns a failed Status into an AuxCommandError, which leaves through the parse
 * call. Options and callbacks hold references, so both records must stay at their addresses for as
 * long as the tree can be parsed.
 */
#include "cmd/quarn/aux_commands.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "cmd/quarn/a2a_cmd.hpp"
#include "cmd/quarn/doctor.hpp"
#include "cmd/quarn/pure.hpp"
#include "cmd/quarn/serve_cmd.hpp"
#include "cmd/quarn/sessions_list.hpp"
#include "cmd/quarn/speedtest.hpp"
#include "cmd/quarn/stats_command.hpp"
#include "cmd/quarn/suggest.hpp"
#include "cmd/quarn/worktree_cmd.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/version/version.hpp"

namespace quarn::cli {
namespace {

// CLI11 callbacks return nothing, so an exception is how a failed action reaches the code that
// called parse. On failure control does not come back to the callback, so statements after this
// call run on success alone.
void RequireOK(const Status& st) {
  if (!st) throw AuxCommandError(st.error());
}

// The version is looked up on the first call and kept for the process; callers share a reference
// to that one string.
const std::string& Version() {
  static const std::string version = version::Current();
  return version;
}

// A space goes in only once some text has been written, so leading empty words leave no blank:
// {"", "a"} gives "a". An empty word further in still adds its separator: {"a", "", "b"} gives "a"
// and "b" with two spaces between them.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += " ";
    out += w;
  }
  return out;
}

// Options of the command-line record for every subcommand below; they live as long as the
// tree (owned by the root through this holder).
struct AuxState {
  // Actions read the runners from here when they run, not when the tree is built, so an unset
  // runner goes unnoticed until its command is used.
  CommandServices services;
  statsFlags stats;
  pureFlags pure;
  speedtestFlags speed;
  // Kept as text because the speedtest action parses it with ParseDuration; the default goes
  // through the same parsing as a value from the command line.
  std::string speedTimeout = "2m";
  std::vector<std::string> knowledgeBases;
  std::string knowledgeSessionDir;
  worktreeListFlags wtList;
  worktreeCreateFlags wtCreate;
  // Both are shared by worktree remove and worktree reset; worktree list and create keep their own
  // root in their flag records.
  std::string wtRoot, wtTarget;
  bool a2aInit = false, a2aForce = false;
  a2aStartFlags a2aStart;
  // Written by --auth-token of both a2a start and a2a send, which is why it lives outside
  // a2aStart; the start action copies it in.
  std::string a2aToken;
  std::string a2aTarget;
  // The words of the a2a send message, passed on as a list and not joined here, unlike the
  // systeminit guidance.
  std::vector<std::string> a2aWords;
  std::string a2aURL;
  std::string serveScope;
  bool serveForce = false;
  bool doctorJSON = false;
  std::vector<std::string> systemInitWords;
};

// Server flags go into the caller's cliFlags, while the scope and --force of init-config go into
// AuxState. A front end that binds its root options to the same record shares values with serve: a
// model given before the word serve stays in force unless serve's own --model replaces it.
void AddServe(CLI::App& root, cliFlags& flags, AuxState& st) {
  CLI::App* serve = root.add_subcommand(
      "serve", "Run the unified OpenAI API, Web UI, and messaging channels");
  serve->footer(
      "Start Quarn as a unified server exposing OpenAI-compatible APIs, a Web UI, and optional "
      "Feishu/WeChat channels.");
  serve->add_option("--port", flags.servePort,
                    "Listen port or address (e.g. 8080, :8080, 0.0.0.0:8080)");
  serve->add_option("--config", flags.serveConfig, "Path to serve.json");
  serve->add_option("--web-ui-dir", flags.serveWebUIDir,
                    "Override embedded Serve Web UI assets with a built frontend directory");
  serve->add_flag("--unsafe", flags.serveUnsafe, "Disable auth and bind Serve to all interfaces");
  serve->add_option("--work-dir", flags.workDir, "Default working directory");
  serve->add_option("--provider,-p", flags.provider,
                    "Provider (openai, anthropic, or custom provider name)");
  serve->add_option("--model,-m", flags.model, "Model ID");
  serve->add_flag("--sandbox", flags.sandbox, "Enable sandbox (bwrap) for secure execution");
  serve->add_flag("--multi-agent", flags.multiAgent, "Enable multi-agent mode (sub-agent tools)");
  serve->add_flag("--delegate", flags.delegate,
                  "Enable delegation mode (blocking single sub-agent tool)");
  serve->add_flag("--workflows", flags.workflows, "Enable workflow mode (JavaScript workflow tools)");
  serve->add_flag("--web-search", flags.webSearch,
                  "Enable configured web search provider for serve sessions");
  serve->add_flag("--browser", flags.browser, "Enable browser automation tool");
  serve->add_flag("--artifact", flags.artifact, "Enable generated artifacts for WebUI/API sessions");
  serve->add_flag("--enable-a2a-master", flags.enableA2AMaster,
                  "Enable A2A master mode (dispatch tasks to remote agents)");
  serve->add_flag("--autopilot", flags.autopilotMode,
                  "Enable autopilot mode (yolo, no sandbox, sub-agents on)");
  serve->add_flag("--verbose", flags.verbose, "Verbose output");
  serve->add_flag("--debug", flags.debug, "Enable debug logging");
  serve->callback([serve, &flags, &st] {
    // CLI11 runs a parent's callback after that of the chosen child. Without this test, serve
    // init-config would write its template and then go on to start the server.
    if (!serve->get_subcommands().empty()) return;
    RequireOK(runServe(flags, Version(), st.services.Serve));
  });

  CLI::App* init = serve->add_subcommand("init-config", "Create serve.json config template");
  init->add_option("scope", st.serveScope, "global or project");
  init->add_flag("--force", st.serveForce, "Overwrite existing file");
  init->callback([&st] {
    std::vector<std::string> args;
    // The scope is optional. When it is left out, the list stays empty instead of holding an empty
    // string, so runServeInitConfig can tell "no scope" from a scope it has to check.
    if (!st.serveScope.empty()) args.push_back(st.serveScope);
    RequireOK(runServeInitConfig(std::cerr, args, st.serveForce));
  });
}

// The parent command has work of its own only for --init-a2a-config; everything else is done by
// its children. The children bind to AuxState alone, so none of the root's cliFlags values reach
// an A2A command.
void AddA2A(CLI::App& root, AuxState& st) {
  CLI::App* a2a = root.add_subcommand("a2a", "Run the A2A (Agent-to-Agent) server");
  a2a->footer(
      "Start LoomCrafts A2A Server — a JSON-RPC 2.0 endpoint for other agents to send tasks.");
  a2a->add_flag("--init-a2a-config", st.a2aInit, "Create a2a.json config template");
  a2a->add_flag("--force", st.a2aForce, "Force overwrite existing files (used with --init-a2a-config)");
  a2a->callback([a2a, &st] {
    // After a child such as a2a start has run, the parent must do nothing more. As a result
    // --init-a2a-config has no effect when it is combined with a child command.
    if (!a2a->get_subcommands().empty()) return;
    // A bare a2a is not an error: it prints its help on stdout and the parse ends normally.
    if (!st.a2aInit) {
      std::cout << a2a->help();
      return;
    }
    auto path = InitA2AConfig(st.a2aForce, std::cerr);
    if (!path) throw AuxCommandError(path.error());
    // The notice goes to stderr, which leaves stdout free of anything but command output.
    std::cerr << Sprintf("Created a2a config: %s\n", *path);
  });

  CLI::App* start = a2a->add_subcommand("start", "Start the A2A server");
  start->add_option("--port", st.a2aStart.port, "Listen port (default: 8093)");
  start->add_option("--work-dir", st.a2aStart.workDir, "Default working directory");
  start->add_option("--provider,-p", st.a2aStart.provider, "Default provider name");
  start->add_option("--model,-m", st.a2aStart.model, "Default model ID");
  start->add_flag("--sandbox", st.a2aStart.sandbox, "Enable sandbox mode (bwrap)");
  start->add_option("--auth-token", st.a2aToken, "Bearer token for authentication");
  start->callback([&st] {
    // The token is merged into a copy, so the parsed values in the shared state stay as CLI11
    // stored them.
    a2aStartFlags flags = st.a2aStart;
    flags.authToken = st.a2aToken;
    RequireOK(runA2AStart(flags, Version()));
  });

  a2a->add_subcommand("stop", "Stop the A2A server")->callback([] {
    RequireOK(runA2AStop(std::cerr));
  });
  a2a->add_subcommand("status", "Show A2A server status")->callback([] {
    RequireOK(runA2AStatus(std::cerr));
  });
  a2a->add_subcommand("card", "Show or generate the Agent Card")->callback([] {
    // The one a2a action without a RequireOK: nothing is taken from this call that could report a
    // failure.
    runA2ACard(std::cout, Version());
  });

  CLI::App* send = a2a->add_subcommand("send", "Send a message to an A2A server");
  // The option is bound to a vector, so an unquoted message may span several words. Being
  // required, it makes the parse fail before the action runs when no word is given.
  send->add_option("message", st.a2aWords, "Message text")->required();
  send->add_option("--target", st.a2aTarget,
                   "A2A server base URL (default: http://localhost:8093)");
  send->add_option("--auth-token", st.a2aToken, "Bearer token");
  send->callback([&st] {
    // A background context carries no deadline and no cancellation, so nothing on this side cuts
    // the request short.
    RequireOK(runA2ASend(Context::Background(), std::cout, st.a2aWords, st.a2aTarget, st.a2aToken));
  });

  CLI::App* discover = a2a->add_subcommand("discover", "Discover an A2A server's Agent Card");
  discover->add_option("url", st.a2aURL, "A2A server base URL")->required();
  discover->callback(
      [&st] { RequireOK(runA2ADiscover(Context::Background(), std::cout, st.a2aURL)); });
}

// The JSON switch is only passed along; runDoctor writes to stdout in both forms. A failed Status
// from it becomes an exception like that of the other commands.
void AddDoctor(CLI::App& root, AuxState& st) {
  CLI::App* doctor =
      root.add_subcommand("doctor", "Check environment, configuration, and provider status");
  doctor->footer(
      "Diagnose your Quarn environment: OS info, config files, providers, models, sandbox, MCP, "
      "and more.");
  doctor->add_flag("--json", st.doctorJSON, "Print one machine-readable JSON diagnosis");
  doctor->callback([&st] { RequireOK(runDoctor(std::cout, st.doctorJSON, Version())); });
}

// Collects free words as guidance and hands them to a runner supplied by the caller. Provider and
// model are not passed separately: they are written into cliFlags, which the runner receives
// whole.
void AddSystemInit(CLI::App& root, cliFlags& flags, AuxState& st) {
  CLI::App* init = root.add_subcommand("systeminit", "Generate a project AGENTS.md for AI agents");
  init->footer(
      "Analyze the current project and write an AGENTS.md guide. Non-interactive; in the TUI use "
      "the /systeminit command for an interactive, question-driven setup.\n\nOptional trailing "
      "text is passed as extra guidance, e.g. `loomcrafts systeminit write AGENTS.md in "
      "English`.");
  init->add_option("--provider,-p", flags.provider,
                   "Provider (openai, anthropic, or custom provider name)");
  init->add_option("--model,-m", flags.model, "Model ID");
  // Being bound to a vector, this positional takes any number of words, and none at all is
  // accepted; the runner then gets an empty guidance string.
  init->add_option("guidance", st.systemInitWords, "Extra guidance");
  init->callback([&st, &flags] {
    const SystemInitRunner& runner = st.services.SystemInit;
    // Calling an empty std::function would throw std::bad_function_call, whose text says nothing
    // about the command, so the unset runner is caught here with a message that names it.
    if (!runner) throw AuxCommandError(Error("systeminit: no print-mode run was given"));
    RequireOK(runner(JoinWords(st.systemInitWords), flags));
  });
}

// One command with two outlets: --cli prints to stdout and returns, otherwise the web server is
// started with stderr for its messages. Both get the same flag record, so --db applies either way.
void AddStats(CLI::App& root, AuxState& st) {
  CLI::App* stats = root.add_subcommand("stats", "Show usage statistics");
  stats->footer(
      "Show usage statistics (tokens and requests) in a web dashboard or directly in the CLI.");
  stats->add_option("--addr", st.stats.addr, "Listen address for the stats web server");
  stats->add_option("--db", st.stats.dbPath,
                    "Path to sessions.db (default: <config-dir>/sessions/sessions.db)");
  stats->add_flag("--cli", st.stats.cli,
                  "Print stats in the terminal instead of starting the web server");
  stats->add_flag("--no-browser-open", st.stats.noBrowserOpen,
                  "Do not open the stats dashboard in the default browser");
  stats->allow_extras();  // positional words are ignored, unknown flags are not
  stats->callback([stats, &st] {
    // Because extras are allowed, a mistyped flag such as --bogus passes the parse and lands among
    // the leftovers. It has to be refused before either branch below, or the command would start
    // with the flag silently dropped.
    refuseLeftoverFlags(*stats);
    if (st.stats.cli) {
      RequireOK(runStatsCLI(std::cout, st.stats));
    } else {
      RequireOK(runStatsServer(st.stats, std::cerr));
    }
  });
}

void AddPure(CLI::App& root, AuxState& st) {
  CLI::App* pure =
      root.add_subcommand("pure", "Archive the sessions database and start a brand-new empty one");
  pure->footer(
      "Move the shared sessions.db (and its SQLite sidecars) aside and create a fresh, empty "
      "database in its place.\nNothing is deleted: the previous files are renamed next to the new "
      "database as sessions.db.pure-<timestamp>.bak[.<suffix>].\n\nOnly sessions.db is archived. "
      "Everything else in the session directory stays where it is, and it stays there for "
      "different\nreasons: channel directories are separate session roots with their own "
      "sessions.db, each knowledge-base file is that base's\nown authoritative store, and "
      "attachment storage is content the archived database used to describe. Of those, only "
      "unreferenced\nattachment storage is reclaimable, which the Runtime does automatically once "
      "it is past the attachment retention window;\n--prune-unreferenced runs that pass "
      "immediately. Nothing is ever deleted while it could still be inside that window.\n\nStop "
      "every other quarn process first; a database moved while another process still holds it "
      "open keeps being written there.");
  pure->add_option("--session-dir", st.pure.sessionDir,
                   "Session directory to reset (default: the configured session directory)");
  pure->add_flag("--force", st.pure.force,
                 "Reset even while another quarn process holds an active session run");
  pure->add_flag("--prune-unreferenced", st.pure.pruneUnreferenced,
                 "Also reclaim attachment storage no longer referenced by any row and already "
                 "past the retention window");
  // Nothing is checked here: an unset --session-dir reaches runPure as the field's initial value,
  // and choosing the configured directory is left to it.
  pure->callback([&st] { RequireOK(runPure(std::cout, std::cerr, st.pure)); });
}

// Gathers the benchmark settings as CLI11 stores them and validates only the timeout in the
// action; limits on the other numbers, such as --runs, are left to runSpeedtest.
void AddSpeedtest(CLI::App& root, AuxState& st) {
  CLI::App* speed = root.add_subcommand("speedtest", "Benchmark configured providers and models");
  speed->footer(
      "Run a text-only streaming benchmark three times against configured provider/model pairs, "
      "average successful runs, and sort by output tokens per second.");
  // --provider and --vendor share one value; the later one on the command line counts.
  speed->add_option_function<std::string>(
           "--provider,-p", [&st](const std::string& v) { st.speed.provider = v; },
           "Only test models from one provider")
      ->trigger_on_parse();
  speed->add_option_function<std::string>(
           "--vendor", [&st](const std::string& v) { st.speed.provider = v; },
           "Alias for --provider; only test models from one vendor")
      ->trigger_on_parse();
  speed->add_option("--model,-m", st.speed.model, "Only test one model ID");
  speed->add_option("--prompt", st.speed.prompt, "Text prompt used for every test");
  speed->add_option("--max-tokens", st.speed.maxTokens, "Maximum output tokens per test request");
  speed->add_option("--timeout", st.speedTimeout, "Per-model timeout");
  speed->add_option("--concurrency", st.speed.concurrency, "Number of models to test in parallel");
  speed->add_option("--runs", st.speed.runs,
                    "Number of runs per model (successful runs are averaged)");
  speed->add_option("--thinking,-t", st.speed.thinking,
                    "Thinking level (off, minimal, low, medium, high, xhigh, max)");
  speed->callback([&st] {
    // The text is parsed only now, so a bad duration is reported by the action and not by CLI11.
    // For "soon" the message quotes the value and the flag, then appends the parser's own text.
    auto timeout = ParseDuration(st.speedTimeout);
    if (!timeout) {
      throw AuxCommandError(Error(Sprintf("invalid argument: invalid argument %q for %q flag: %s",
                                          st.speedTimeout, "--timeout",
                                          timeout.error().message())));
    }
    speedtestFlags flags = st.speed;
    // The parsed duration is set on a copy, so this is the value that counts whatever the timeout
    // field of st.speed held before.
    flags.timeout = *timeout;
    RequireOK(runSpeedtest(std::cout, std::cerr, flags));
  });
}

// The group itself does nothing but print its help when no child was chosen; the work is in its
// serve child, which is separate from the top-level serve command.
void AddKnowledgeMCP(CLI::App& root, AuxState& st) {
  CLI::App* group =
      root.add_subcommand("knowledge-mcp", "Expose managed knowledge bases as MCP tools");
  group->callback([group] {
    if (group->get_subcommands().empty()) std::cout << group->help();
  });
  CLI::App* serve =
      group->add_subcommand("serve", "Serve configured knowledge bases over the MCP stdio transport");
  // expected(1) makes one occurrence take exactly one word, so later words are not swallowed by
  // the vector. TakeAll keeps all occurrences instead of rejecting a repeat: "--knowledge-base a
  // --knowledge-base b" yields the list a, b.
  serve->add_option("--knowledge-base", st.knowledgeBases,
                    "Knowledge base ID enabled for this MCP server (repeatable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  serve->add_option("--session-dir", st.knowledgeSessionDir,
                    "Session storage directory (defaults to settings.json)");
  serve->callback([&st] {
    // The stdio transport carries protocol messages on stdout, so nothing else may be printed
    // there while this runs. Failures leave as exceptions, which keeps their text out of the
    // stream.
    RequireOK(runKnowledgeMCPServe(st.knowledgeBases, st.knowledgeSessionDir, std::cin, std::cout,
                                   st.services.KnowledgeMCP));
  });
}

void AddWorktree(CLI::App& root, AuxState& st) {
  CLI::App* wt = root.add_subcommand("worktree", "Manage isolated git worktrees");
  wt->footer(
      "Create, list, reset and remove isolated git worktrees used as session working "
      "directories.");
  wt->callback([wt] {
    // This callback also runs after a child's action, so without the test the help text would
    // follow the output of worktree list, including its JSON form.
    if (wt->get_subcommands().empty()) std::cout << wt->help();
  });
  CLI::App* list = wt->add_subcommand("list", "List managed worktrees");
  list->add_option("--repo", st.wtList.repo, "Repository directory (default: current directory)");
  list->add_option("--project", st.wtList.project, "Filter by project id");
  list->add_option("--root", st.wtList.root, "Override the worktree root directory");
  list->add_flag("--json", st.wtList.json, "Print machine-readable JSON");
  // The four worktree actions share one shape: a background context, stdout for the result, and
  // the fields filled by their own options.
  list->callback(
      [&st] { RequireOK(runWorktreeList(Context::Background(), std::cout, st.wtList)); });

  CLI::App* create = wt->add_subcommand("create", "Create a managed worktree");
  create->add_option("--repo", st.wtCreate.repo, "Repository directory (default: current directory)");
  create->add_option("--name", st.wtCreate.name, "Worktree name (default: derived from the repository)");
  create->add_flag("--detach", st.wtCreate.detach, "Create a detached worktree instead of a branch");
  create->add_option("--start", st.wtCreate.start,
                     "Startup command stored for the worktree (executed in a later phase)");
  create->add_option("--project", st.wtCreate.project, "Associate the worktree with a project id");
  create->add_option("--root", st.wtCreate.root, "Override the worktree root directory");
  create->add_flag("--json", st.wtCreate.json, "Print machine-readable JSON");
  create->callback(
      [&st] { RequireOK(runWorktreeCreate(Context::Background(), std::cout, st.wtCreate)); });

  CLI::App* remove = wt->add_subcommand("remove", "Remove a managed worktree");
  // A missing target fails the parse, so the remove action is not reached without one; reset
  // relies on the same rule.
  remove->add_option("target", st.wtTarget, "<id|directory>")->required();
  remove->add_option("--root", st.wtRoot, "Override the worktree root directory");
  remove->callback([&st] {
    RequireOK(runWorktreeRemove(Context::Background(), std::cout, st.wtRoot, st.wtTarget));
  });
  CLI::App* reset = wt->add_subcommand("reset", "Reset a managed worktree to the default branch");
  reset->add_option("target", st.wtTarget, "<id|directory>")->required();
  reset->add_option("--root", st.wtRoot, "Override the worktree root directory");
  reset->callback([&st] {
    RequireOK(runWorktreeReset(Context::Background(), std::cout, st.wtRoot, st.wtTarget));
  });
}

}  // namespace

// Ties the listing to stdout and returns the Status instead of throwing, because the root command
// reports results by value and not through AuxCommandError.
Status printRecentSessions(std::int64_t limit, std::string_view cwd_filter) {
  return listRecentSessions(std::cout, limit, cwd_filter);
}

void AddAuxiliaryCommands(CLI::App& root, cliFlags& flags, CommandServices services) {
  // The state lives as long as the process's tree: one tree per process.
  static std::vector<std::unique_ptr<AuxState>> states;
  // The vector holds pointers, so when it grows only the pointers move and the AuxState objects
  // keep their addresses. Storing the objects directly would break the references held by trees
  // built earlier in the process. Each call adds a fresh state, so values parsed by one tree do
  // not show up in another.
  states.push_back(std::make_unique<AuxState>());
  AuxState& st = *states.back();
  // The services argument was taken by value, so moving from it leaves the caller's own copy
  // untouched.
  st.services = std::move(services);
  AddServe(root, flags, st);
  AddA2A(root, st);
  AddDoctor(root, st);
  AddSystemInit(root, flags, st);
  AddStats(root, st);
  AddPure(root, st);
  AddSpeedtest(root, st);
  AddKnowledgeMCP(root, st);
  AddWorktree(root, st);
}

}  // namespace quarn::cli
