/*
 * Turns one command line into a process and the process's output into an answer for the model.
 * Execute settles the deadline and the shell, lets the registry's sandbox wrap the command or
 * builds a direct one, and then either waits for the process or hands it to the job manager. Both
 * ways collect output in LimitedBuffers, which cap it as it arrives; only the foreground way goes
 * on to BuildText, which cuts again to fit the answer. What the sandbox set up for a command is
 * released after the process has ended or failed to start.
 */
#include "internal/tools/bash.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "internal/config/env.hpp"
#include "internal/platform/platform.hpp"
#include "internal/tools/args.hpp"
#include "internal/tools/jobs.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tools {
namespace {

constexpr std::string_view kValidShells[] = {"sh", "bash", "zsh", "fish", "dash", "ksh"};

// The 45 and 600 named here and in Description() repeat the numbers in BashDefaultTimeout; change
// them together.
constexpr std::string_view kBashParameters = R"json({
	"type": "object",
	"properties": {
		"command": {
			"type": "string",
			"description": "The shell command to execute"
		},
		"timeout": {
			"type": "integer",
			"description": "Timeout in seconds (default 45, max 600). Set to 0 for no tool-level deadline."
		},
		"async": {
			"type": "boolean",
			"description": "Run command in background (for long-running services like servers). Returns immediately with a job ID. Use 'jobs' tool to check status."
		}
	},
	"required": ["command"]
})json";

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Only a JSON boolean counts: the string "true" leaves the call in the foreground.
bool IsAsync(const ToolArgs& args) {
  auto it = args.find("async");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string TruncatedNote(size_t removed) { return Sprintf("\n... (truncated %d bytes)", removed); }

// One output stream as shown to the model: trailing newlines dropped, "(no output)" when
// empty, cut to `limit` bytes on a character boundary with a note of what was left out
// (bytes past the stream's cap included).
std::string ShowStream(std::string kept, size_t dropped, size_t limit) {
  // Newlines are trimmed only from a complete stream. Once bytes were dropped, the kept part ends
  // in mid-stream, and a newline there is ordinary content that the note's count would miss.
  if (dropped == 0) {
    while (!kept.empty() && kept.back() == '\n') kept.pop_back();
  }
  if (kept.empty() && dropped == 0) return "(no output)";
  if (kept.size() <= limit && dropped == 0) return kept;
  // With 100 kept ASCII bytes, 10 dropped ones and a limit of 60, 60 are shown and the note says
  // 50. A cut that would split a character shows a little less, and the note counts what was
  // really shown.
  std::string_view shown = TruncateUTF8(kept, std::min(limit, kept.size()));
  size_t removed = kept.size() - shown.size() + dropped;
  return std::string(shown) + TruncatedNote(removed);
}

// The twelve-line answer of a sync run. The two streams share what is left of the text
// budget after the fixed lines, each cut on its own, so the [stderr] and [exit_code] lines
// always survive long output.
std::string BuildText(std::string_view runtime, std::string_view command, std::string_view cwd,
                      const std::string& out, size_t out_dropped, const std::string& err,
                      size_t err_dropped, int64_t exit_code) {
  const std::string code = std::to_string(exit_code);
  auto assemble = [&](std::string_view o, std::string_view e) {
    std::string text;
    for (std::string_view part : {std::string_view("[runtime]"), runtime,
                                  std::string_view("[command]"), command,
                                  std::string_view("[cwd]"), cwd, std::string_view("[stdout]"), o,
                                  std::string_view("[stderr]"), e,
                                  std::string_view("[exit_code]"), std::string_view(code)}) {
      // An empty part still gets its newline, so a blank command leaves an empty line and the
      // labels keep their places.
      if (!text.empty()) text += '\n';
      text += part;
    }
    return text;
  };
  // SIZE_MAX turns off the cut, so these are the lengths the streams would have with no budget; a
  // note for bytes past the cap is already included.
  std::string full_out = ShowStream(out, out_dropped, SIZE_MAX);
  std::string full_err = ShowStream(err, err_dropped, SIZE_MAX);
  std::string text = assemble(full_out, full_err);
  if (text.size() > BashTool::kMaxText) {
    // Room for the streams, with space kept for a note after each.
    constexpr size_t kNoteRoom = 48;
    const size_t fixed = text.size() - full_out.size() - full_err.size();
    const size_t room =
        BashTool::kMaxText > fixed + 2 * kNoteRoom ? BashTool::kMaxText - fixed - 2 * kNoteRoom : 0;
    // With `fixed` at 104, `room` is 50000 - 104 - 96 = 49800 and each stream may have 24900
    // bytes. If stderr needs only 300, stdout gets the other 49500. Only one stream can be below
    // its share here, since the text is over budget.
    size_t out_share = room / 2, err_share = room - room / 2;
    if (full_out.size() < out_share) {
      err_share = room - full_out.size();
      out_share = full_out.size();
    } else if (full_err.size() < err_share) {
      out_share = room - full_err.size();
      err_share = full_err.size();
    }
    // Cuts the raw streams again instead of `full_out` and `full_err`, so that a note already in
    // those is neither cut through nor counted as output.
    text = assemble(ShowStream(out, out_dropped, out_share), ShowStream(err, err_dropped, err_share));
  }
  if (text.size() > BashTool::kMaxText) {
    // Only a command line longer than the budget gets here.
    std::string_view kept = TruncateUTF8(text, BashTool::kMaxText);
    size_t removed = text.size() - kept.size();
    text = std::string(kept) + TruncatedNote(removed);
  }
  return text;
}

// Used for sandboxed and direct commands alike. An unset `env` is first filled from this process's
// environment, because a list holding just the added variables would leave the command without
// PATH.
void ConfigureCommand(sandbox::PreparedCommand& cmd) {
  cmd.env = NonInteractiveEnv(cmd.env ? std::move(*cmd.env) : CurrentEnvironment());
  cmd.wait_delay = std::chrono::milliseconds(100);
}

}  // namespace

void LimitedBuffer::Write(std::string_view data) {
  // The comparison matters after Bytes() has appended its note: `buf_` is then longer than the
  // cap, and a plain subtraction would wrap around to a huge room.
  size_t room = buf_.size() < max_size_ ? max_size_ - buf_.size() : 0;
  size_t take = std::min(room, data.size());
  buf_.append(data.substr(0, take));
  dropped_ += data.size() - take;
}

std::string LimitedBuffer::Bytes() {
  // The note becomes part of the buffer and the count goes back to zero, so a second call returns
  // the same text without a second note. From then on kept() includes the note as well.
  if (dropped_ > 0) {
    buf_ += TruncatedNote(dropped_);
    dropped_ = 0;
  }
  return buf_;
}

std::chrono::seconds BashDefaultTimeout(const ToolArgs& args) {
  std::optional<double> timeout;
  if (auto it = args.find("timeout"); it != args.end() && it->is_number()) {
    timeout = it->get<double>();
  }
  auto clamp = [](double v) {
    // The cap comes before the cast, so a huge number cannot overflow the integer. 12.9 becomes
    // 12, and 0.5 becomes 0, which means no deadline.
    return std::chrono::seconds(static_cast<int64_t>(std::trunc(std::min(v, 600.0))));
  };
  if (IsAsync(args)) {
    // Only an absent value means no deadline for an async call; a negative one falls back to 45,
    // as in the foreground.
    if (!timeout) return std::chrono::seconds(0);
    if (*timeout < 0) return std::chrono::seconds(45);
    return clamp(*timeout);
  }
  if (timeout && *timeout >= 0) return clamp(*timeout);
  return std::chrono::seconds(45);
}

std::vector<std::string> NonInteractiveEnv(std::vector<std::string> env) {
  // `true` is the program that prints nothing and exits at once, so a request for a password gets
  // an empty answer instead of waiting for someone to type.
  static constexpr std::pair<std::string_view, std::string_view> kVars[] = {
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_ASKPASS", "true"},
      {"SSH_ASKPASS", "true"},
      {"SSH_ASKPASS_REQUIRE", "never"},
      {"SUDO_ASKPASS", "true"}};
  for (const auto& [name, value] : kVars) {
    // The "=" keeps names apart that begin alike: an existing SSH_ASKPASS_REQUIRE does not pass
    // for SSH_ASKPASS.
    const std::string prefix = std::string(name) + "=";
    bool present = std::any_of(env.begin(), env.end(),
                               [&](const std::string& e) { return e.starts_with(prefix); });
    if (!present) env.push_back(prefix + std::string(value));
  }
  return env;
}

std::string RuntimeForShell(std::string_view shell) {
  std::string lower(shell);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // These searches cover the whole path in lower case, so /opt/powershell/pwsh is labelled
  // "powershell". The fallback takes the base name from the original spelling.
  if (lower.find("busybox") != std::string::npos) return "busybox";
  if (lower.find("powershell") != std::string::npos) return "powershell";
  if (lower.find("cmd") != std::string::npos) return "cmd";
  return Base(shell);
}

bool IsValidShell(std::string_view path) {
  std::string base = Base(path);
  // The name is judged as given, while stat follows links: a link called `sh` passes when it leads
  // to an existing non-directory.
  if (std::find(std::begin(kValidShells), std::end(kValidShells), base) == std::end(kValidShells)) {
    return false;
  }
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

BashTool::BashTool(Registry& registry, std::shared_ptr<JobManager> jobs)
    : registry_(registry), jobs_(std::move(jobs)) {}

std::string BashTool::Description() const {
  return "Execute a bash command. Use this for short commands, validation, and builds. The "
         "command runs in the current working directory. Sync runs default to 45s, max 600s. "
         "For long-running services like servers and watchers, use async=true.";
}

std::string BashTool::Parameters() const { return std::string(kBashParameters); }

std::vector<std::string> BashTool::PromptGuidelines() const {
  return {"Prefer read/ls/grep/find tools over bash for file inspection and exploration",
          "Use bash for short commands, validation, and builds; use async=true for long-running "
          "services like servers, watchers, and dev servers",
          "For network probes and commands that may hang, set timeout explicitly",
          "Examples that often need explicit timeout: curl, wget, npm install, go test, docker "
          "logs"};
}

std::string BashTool::PromptSnippet() const {
  return "Execute shell commands when dedicated tools are insufficient";
}

std::optional<std::chrono::nanoseconds> BashTool::ExecutionTimeout(const ToolArgs& args) const {
  return BashDefaultTimeout(args);
}

EnvMap BashTool::ExecutionEnvVars() const {
  auto vars = registry_.EnvVars();
  // Variables from the env file are written last and win over the registry's. The file is loaded
  // on each call, so edits reach the next command.
  for (auto& [name, value] : config::LoadEnv().Vars) vars[name] = value;
  return vars;
}

Result<ToolResult> BashTool::Execute(const Context& ctx, const ToolArgs& args) {
  auto command_arg = args.find("command");
  // Looks at the text before trimming: "" is refused, while "   " passes and runs as an empty
  // command.
  if (command_arg == args.end() || !command_arg->is_string() ||
      command_arg->get_ref<const std::string&>().empty()) {
    return Fail("command is required");
  }
  const bool async = IsAsync(args);
  std::string command = TrimSpace(command_arg->get_ref<const std::string&>());
  bool background = async;
  // "server &" becomes the job "server". With the `&` left in, the shell would exit at once and
  // the job would seem finished while the server ran on.
  if (!async && command.ends_with('&')) {
    command.pop_back();
    command = TrimSpace(command);
    background = true;
  }
  const std::chrono::seconds deadline = BashDefaultTimeout(args);

  // A background job outlives the call, the turn and the run; only `kill` ends it.
  Context run_ctx = ctx;
  CancelFunc cancel;
  if (background) {
    std::tie(run_ctx, cancel) = Context::WithCancel(Context::Background());
  } else if (deadline.count() > 0) {
    std::tie(run_ctx, cancel) = Context::WithTimeout(ctx, deadline);
  }
  // `cancel` is empty for a foreground run with no deadline, which uses the caller's context as it
  // is.
  auto cancel_run = [&] {
    if (cancel) cancel();
  };

  std::string shell = platform::DefaultShell();
  if (std::string env_shell = Getenv("SHELL"); !env_shell.empty() && IsValidShell(env_shell)) {
    shell = env_shell;
  }
  const std::string work_dir = registry_.GetWorkDir();

  sandbox::PreparedCommand cmd;
  sandbox::CommandCleanupProvider* cleanup = nullptr;  // kept alive by `box`
  // This reference is held for the whole call, so replacing the registry's sandbox meanwhile
  // cannot destroy the one that `cleanup` points into.
  auto box = registry_.GetSandbox();
  if (box && box->IsAvailable()) {
    sandbox::ExecOpts opts;
    opts.EnvVars = ExecutionEnvVars();
    opts.WorkDir = work_dir;
    opts.Timeout = deadline;
    auto extra = registry_.GetAdditionalDirectories();
    if (box->Level() == sandbox::Level::kStrict) {
      opts.ReadOnlyPaths = std::move(extra);
    } else {
      opts.WritablePaths = std::move(extra);
    }
    // Asks the caller's `ctx`, not `run_ctx`: a background run's context starts from Background()
    // and does not carry the grant. A sandbox without this ability refuses the command, so it
    // never runs with less access than was asked for.
    if (sandbox::GitAccessFromContext(ctx)) {
      auto* git = dynamic_cast<sandbox::GitAccessSandbox*>(box.get());
      if (!git) {
        cancel_run();
        return Fail("sandbox backend cannot grant one-shot Git access");
      }
      cmd = git->WrapCommandWithGitAccess(run_ctx, shell, command, opts);
    } else {
      cmd = box->WrapCommand(run_ctx, shell, command, opts);
    }
    ConfigureCommand(cmd);
    cleanup = dynamic_cast<sandbox::CommandCleanupProvider*>(box.get());
  } else if (box && box->Level() == sandbox::Level::kStrict) {
    // A strict sandbox that cannot start never runs the command unconfined.
    cancel_run();
    auto* provider = dynamic_cast<sandbox::AvailabilityErrorProvider*>(box.get());
    auto why = provider ? provider->AvailabilityError() : std::nullopt;
    if (why) return Fail(Errorf("sandbox strict not available: %w", *why));
    return Fail("sandbox strict not available");
  } else {
    // Reached when the registry has no sandbox, or has an unavailable one whose level is not
    // strict.
    auto env = sandbox::ReplaceEnv(CurrentEnvironment(), ExecutionEnvVars());
    cmd.ctx = run_ctx;
    cmd.path = shell;
    cmd.args = platform::ShellArgs(shell, command);
    cmd.dir = work_dir;
    cmd.env = std::move(env);
    ConfigureCommand(cmd);
  }
  const std::string runtime = RuntimeForShell(shell);

  if (background) {
    // Shared ownership, because the output callbacks and the waiter go on using the buffers after
    // Execute has returned.
    auto out = std::make_shared<LimitedBuffer>(kBackgroundStreamCap);
    auto err = std::make_shared<LimitedBuffer>(kBackgroundStreamCap);
    ProcessStreams streams;
    streams.on_stdout = [out](std::string_view chunk) { out->Write(chunk); };
    streams.on_stderr = [err](std::string_view chunk) { err->Write(chunk); };
    auto process = Process::Start(cmd.ctx, cmd.ToProcessOptions(), std::move(streams));
    if (!process) {
      if (cleanup) cleanup->CleanupCommand(cmd);
      cancel_run();
      return Fail(process.error());
    }
    // The job receives `cancel` and this path does not call it: cancelling `run_ctx` here would
    // end the process just started.
    auto job = jobs_->AddJob(std::move(*process), command, cancel);
    std::function<void()> done_cleanup;
    if (cleanup) {
      // Owns a copy of the command and a reference to the sandbox, since both locals are gone when
      // the job ends and `cleanup` is only a plain pointer into the sandbox.
      done_cleanup = [cleanup, box, held = std::make_shared<sandbox::PreparedCommand>(cmd)] {
        cleanup->CleanupCommand(*held);
      };
    }
    // The buffers are read only after Wait returns, and the sandbox cleanup comes last. When Wait
    // itself fails, `state` stays empty and the job carries that error.
    jobs_->StartWaiter(job, [job, out, err, done_cleanup] {
      auto status = job->process().Wait();
      std::optional<Error> failure;
      std::optional<ExitStatus> state;
      if (status) {
        state = *status;
        failure = ExitError(*status);
      } else {
        failure = status.error();
      }
      job->MarkDone(out->Bytes(), err->Bytes(), std::move(failure), state);
      if (done_cleanup) done_cleanup();
    });
    ToolResult result;
    result.Text = Sprintf(
        "[runtime]\n%s\n[command]\n%s\nUse 'jobs' tool to check status or 'kill' to stop.",
        runtime, command);
    return result;
  }

  LimitedBuffer out(kSyncStreamCap), err(kSyncStreamCap);
  ProcessStreams streams;
  // Capturing locals by reference works here because Wait returns before this call does.
  streams.on_stdout = [&out](std::string_view chunk) { out.Write(chunk); };
  streams.on_stderr = [&err](std::string_view chunk) { err.Write(chunk); };
  Result<ExitStatus> status = [&]() -> Result<ExitStatus> {
    auto process = Process::Start(cmd.ctx, cmd.ToProcessOptions(), std::move(streams));
    if (!process) return Fail(process.error());
    return (*process)->Wait();
  }();
  if (cleanup) cleanup->CleanupCommand(cmd);
  cancel_run();
  // Nothing ran, so the launch error goes back alone, without the labelled text.
  if (!status && IsError(status.error(), kLaunchFailed)) return Fail(status.error());
  const int64_t exit_code = status ? ExitCodeOf(*status) : 0;
  // Uses kept() and dropped(), not Bytes(), so that BuildText can add both losses into one note.
  std::string text = BuildText(runtime, command, work_dir, out.kept(), out.dropped(), err.kept(),
                               err.dropped(), exit_code);
  // Only a failed wait is an error. A command that exits non-zero, or is killed at its deadline,
  // is an ordinary result whose [exit_code] line tells the story.
  if (!status) return Fail(Errorf("command failed: %w\n%s", status.error(), text));
  ToolResult result;
  result.Text = std::move(text);
  return result;
}

}  // namespace quarn::tools
