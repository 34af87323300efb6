/*
 * Holds the parts of command preparation that need no confinement, the Git access flag carried in
 * a context, and the one-line sandbox description. NoneSandbox fills a PreparedCommand with the
 * shell, its arguments and the merged environment, and ToProcessOptions later flattens that into
 * the form used to start a process.
 */
#include "internal/sandbox/sandbox.hpp"

#include "internal/platform/platform.hpp"
#include "internal/sandbox/bwrap.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::sandbox {
namespace {

const ContextKey<bool> kGitAccessKey{"sandbox.git-access"};

}  // namespace

// The program path becomes argv[0], so args must hold only what follows it.
ProcessOptions PreparedCommand::ToProcessOptions() const {
  ProcessOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(path);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = env;
  options.cwd = dir;
  options.wait_delay = wait_delay;
  return options;
}

// Matching on the name plus "=" keeps HOME from replacing HOMEDIR=/x. The list is taken by value,
// so the caller's copy stays unchanged; names not found are appended in sorted order, as the map
// yields them.
std::vector<std::string> ReplaceEnv(std::vector<std::string> env,
                                    const std::map<std::string, std::string, std::less<>>& vars) {
  for (const auto& [name, value] : vars) {
    const std::string prefix = name + "=";
    bool replaced = false;
    for (auto& entry : env) {
      if (entry.starts_with(prefix)) {
        entry = prefix + value;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(prefix + value);
  }
  return env;
}

PreparedCommand NoneSandbox::WrapCommand(const Context& ctx, std::string_view shell,
                                         std::string_view command, const ExecOpts& opts) {
  PreparedCommand cmd;
  cmd.ctx = ctx;
  cmd.path = std::string(shell);
  cmd.args = platform::ShellArgs(shell, command);
  cmd.dir = opts.WorkDir;
  cmd.env = ReplaceEnv(CurrentEnvironment(), opts.EnvVars);
  return cmd;
}

std::shared_ptr<Sandbox> NewNoneSandbox() { return std::make_shared<NoneSandbox>(); }

Context ContextWithGitAccess(const Context& ctx, bool allowed) {
  return Context::WithValue(ctx, kGitAccessKey, allowed);
}

// A null pointer means the flag was not set, which counts as no access.
bool GitAccessFromContext(const Context& ctx) {
  const bool* allowed = ctx.Value(kGitAccessKey);
  return allowed && *allowed;
}

std::string FormatSandboxInfo(Sandbox* sandbox) {
  if (!sandbox || sandbox->Level() == Level::kNone) return "🔓 No sandbox";
  const char* mark = sandbox->IsAvailable() ? "✓" : "✗";
  // The network is kept out unless the policy allows it; say which.
  const auto* bwrap = dynamic_cast<const BwrapSandbox*>(sandbox);
  // Only a BwrapSandbox whose policy forbids the network is shown as cut off; another sandbox type
  // is reported with the host network.
  const char* network = bwrap && !bwrap->Policy().AllowNetwork ? "no network" : "host network";
  switch (sandbox->Level()) {
    case Level::kStrict:
      return Sprintf("🔒 Strict sandbox [%s: %s] - read-only project, %s", sandbox->Name(), mark,
                     network);
    case Level::kStandard:
      return Sprintf("🔒 Standard sandbox [%s: %s] - read-write project, %s", sandbox->Name(),
                     mark, network);
    case Level::kNone:
      break;
  }
  return "🔓 No sandbox";
}

}  // namespace quarn::sandbox
