/*
 * Runs the configured scripts around a tool call and turns the pre hook's output into a decision.
 * Both hooks build a JSON payload and hand it to runScript, the one path to a child process;
 * PreToolCall waits for the output and parses it, while PostToolCall leaves the run to a detached
 * thread. EvaluatePreToolCall sits on top of PreToolCall and turns a reported error into a block.
 * The count in PostState is shared by copies of a Manager and ties PostToolCall to WaitPostHooks.
 */
#include "internal/serve/hooks/hooks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/util/log.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::hooks {

// Post hooks run detached from the tool call; the count lets owners (and tests) wait for them.
struct Manager::PostState {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Zero means that no post hook is pending.
  int running = 0;
};

// A zero or negative time-out falls back to kDefaultTimeout, so 0 ms means 10 s and not an
// unlimited run.
Manager::Manager(std::string pre_tool_call, std::string post_tool_call,
                 std::chrono::milliseconds timeout)
    : preToolCall_(std::move(pre_tool_call)),
      postToolCall_(std::move(post_tool_call)),
      timeout_(timeout.count() > 0 ? timeout : kDefaultTimeout),
      post_(std::make_shared<PostState>()) {}

namespace {

ordered_json hookArgs(const ordered_json* args) {
  if (args != nullptr && args->is_object()) return *args;
  return nullptr;
}

std::string lowerASCII(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

Result<std::string> Manager::runScript(const Context& ctx, const std::string& path,
                                       const ordered_json& payload) const {
  struct stat st {};
  // Any stat failure ends here, so a bad path gets its own message before a process is started.
  if (::stat(path.c_str(), &st) != 0) return Fail(Sprintf("hook script not found: %s", path));
  std::string input;
  // An exception from serialising becomes an error result; escaping on the post hook's thread, it
  // would terminate the program.
  try {
    input = WriteJSON(payload);
  } catch (const std::exception& e) {
    return Fail(Sprintf("marshal hook input: %s", e.what()));
  }
  ProcessOptions options;
  options.argv = {path};
  options.stdin_data = std::move(input);
  options.timeout = timeout_;
  // A grandchild that keeps stdout open must not stretch the limit.
  options.wait_delay = std::chrono::milliseconds(200);
  auto result = QUARN_TRY(RunProcess(ctx, options));
  if (!result.signaled && !result.timed_out && !result.canceled && result.exit_code == 0) {
    return std::move(result.stdout_data);
  }
  // An exit code means nothing for a process that was killed or cut short, so those endings report
  // -1.
  int code = (result.signaled || result.timed_out || result.canceled) ? -1 : result.exit_code;
  return Fail(Sprintf("hook script exited with code %d: %s", code, result.stderr_data));
}

PreToolCallAnswer Manager::PreToolCall(const Context& ctx, const std::string& tool,
                                       const ordered_json* args, const std::string& platform,
                                       const std::string& user_id) const {
  PreToolCallAnswer answer;
  if (!HasPreHook()) return answer;
  ordered_json payload = ordered_json::object();
  payload["hook"] = "pre_tool_call";
  payload["tool"] = tool;
  payload["args"] = hookArgs(args);
  payload["platform"] = platform;
  payload["user_id"] = user_id;
  auto out = runScript(ctx, preToolCall_, payload);
  if (!out) {
    answer.error = Wrap(out.error(), "pre_tool_call hook error");
    return answer;
  }
  // Empty output does not parse and so counts as an error, not as consent; a script that agrees
  // must print at least {}.
  auto parsed = ParseJSON(*out);
  if (!parsed || !parsed->is_object()) {
    Error cause = parsed ? Error(Sprintf("expected a JSON object, got %s", JSONTypeName(*parsed)))
                         : parsed.error();
    answer.error = Wrap(cause, "pre_tool_call hook: invalid JSON response");
    return answer;
  }
  std::string action;
  std::string reason;
  // An absent or null action stays empty and means allow further down, while a number or other
  // type is an error.
  if (const auto* a = FindKeyFold(*parsed, "action"); a != nullptr && !a->is_null()) {
    if (!a->is_string()) {
      answer.error =
          Wrap(json_detail::TypeError("string", *a), "pre_tool_call hook: invalid JSON response");
      return answer;
    }
    action = a->get<std::string>();
  }
  // A reason of the wrong type is dropped without failing the answer, since the action alone
  // decides.
  if (const auto* r = FindKeyFold(*parsed, "reason"); r != nullptr && r->is_string()) {
    reason = r->get<std::string>();
  }
  // Only the copy is lowered, so the unknown action message still quotes the script's spelling.
  std::string lowered = lowerASCII(action);
  if (lowered.empty() || lowered == "allow") return answer;
  if (lowered == "block") {
    answer.allowed = false;
    answer.reason = std::move(reason);
    return answer;
  }
  answer.error = Errorf("pre_tool_call hook: unknown action %q", action);
  return answer;
}

void Manager::PostToolCall(const Context& ctx, const std::string& tool, const ordered_json* args,
                           const std::string& result, const std::string& error_text,
                           const std::string& platform, const std::string& user_id) const {
  if (!HasPostHook()) return;
  ordered_json payload = ordered_json::object();
  payload["hook"] = "post_tool_call";
  payload["tool"] = tool;
  payload["args"] = hookArgs(args);
  payload["result"] = result;
  if (!error_text.empty()) payload["error"] = error_text;
  payload["platform"] = platform;
  payload["user_id"] = user_id;
  {
    // Counted on the calling thread: if the new thread did it, a WaitPostHooks right after this
    // call could still see 0 and return too early.
    std::lock_guard lock(post_->mu);
    ++post_->running;
  }
  // Detached on purpose: the tool call must not wait, and RunProcess bounds the thread by the
  // time-out. The shared state outlives the manager for as long as the thread needs it.
  std::thread([self = *this, ctx, payload = std::move(payload)] {
    (void)self.runScript(ctx, self.postToolCall_, payload);
    // self is a copy but shares post_, so waiters on the original manager see this decrement. A
    // failed script is counted down too.
    std::lock_guard lock(self.post_->mu);
    --self.post_->running;
    self.post_->cv.notify_all();
  }).detach();
}

void Manager::WaitPostHooks() const {
  std::unique_lock lock(post_->mu);
  // The predicate is tested before sleeping, so with nothing running this returns at once, and
  // again after each wake-up, because one hook of several ending also notifies.
  post_->cv.wait(lock, [&] { return post_->running == 0; });
}

PreToolVerdict EvaluatePreToolCall(const Manager* manager, const Context& ctx,
                                   const std::string& tool, const ordered_json* args,
                                   const std::string& platform, const std::string& user_id) {
  PreToolVerdict verdict;
  if (manager == nullptr || !manager->HasPreHook()) return verdict;
  PreToolCallAnswer answer = manager->PreToolCall(ctx, tool, args, platform, user_id);
  // The error must be tested before allowed, because a failed answer still has allowed set to
  // true.
  if (answer.error) {
    log::Warn("channels", Sprintf("pre_tool_call hook failed for %s: %v", tool, *answer.error));
    verdict.block = true;
    verdict.reason =
        Sprintf("Tool execution blocked: pre_tool_call hook failed: %v", *answer.error);
    return verdict;
  }
  if (!answer.allowed) {
    verdict.block = true;
    verdict.reason = answer.reason.empty() ? kBlockedDefaultReason : answer.reason;
  }
  return verdict;
}

}  // namespace quarn::serve::hooks
