/*
 * Prepares the input of the user's status line command, runs the command and turns the outcome
 * into a RunResult. MarshalPayload builds the JSON text, which a caller passes to Run as the
 * command's stdin; Hash reduces the same text, the width and the command to one comparable key.
 * Run takes its limit from Timeout but does not consult Enabled, so that check belongs to the
 * caller. Nothing is kept between calls.
 */
#include "internal/tui/statusline/statusline.hpp"

#include <algorithm>

#include "internal/platform/platform.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::statusline {

// The command is tested after trimming because Run trims it too: "  " would otherwise start a
// shell with nothing to do.
bool Enabled(const config::StatusLineSettings& block) {
  return block.enabled && ToLowerASCII(TrimSpace(block.type)) == "command" &&
         !TrimSpace(block.command).empty();
}

// The NUL bytes mark where the width and the command end. Width 8 with command "0" and width 80
// with an empty command would both begin "80" without them. They are pushed as single characters
// because appending the literal "\0" as a C string would add nothing.
std::string Hash(std::string_view payload, int width, std::string_view command) {
  std::string data = std::to_string(width);
  data.push_back('\0');
  data.append(command);
  data.push_back('\0');
  data.append(payload);
  return Sha256Hex(data);
}

namespace {

void putText(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}
// Only zero is dropped; a negative number is still written. A reader cannot tell a zero from a
// value that was not known.
void putInt(ordered_json& j, const char* key, std::int64_t value) {
  if (value != 0) j[key] = value;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these statements is the order of the keys.
// Moving one changes the text, and with it any Hash taken over it.
Result<std::string> MarshalPayload(const Payload& p) {
  ordered_json j = ordered_json::object();
  putText(j, "hook_event_name", p.HookEventName);
  putText(j, "session_id", p.SessionID);
  putText(j, "cwd", p.Cwd);
  if (p.Model) {
    ordered_json m = ordered_json::object();
    putText(m, "id", p.Model->ID);
    putText(m, "display_name", p.Model->DisplayName);
    j["model"] = std::move(m);
  }
  if (p.Workspace) {
    ordered_json w = ordered_json::object();
    putText(w, "current_dir", p.Workspace->CurrentDir);
    putText(w, "project_dir", p.Workspace->ProjectDir);
    j["workspace"] = std::move(w);
  }
  putText(j, "version", p.Version);
  if (p.OutputStyle) {
    ordered_json o = ordered_json::object();
    putText(o, "name", p.OutputStyle->Name);
    j["output_style"] = std::move(o);
  }
  if (p.Effort) {
    ordered_json e = ordered_json::object();
    putText(e, "level", p.Effort->Level);
    j["effort"] = std::move(e);
  }
  if (p.Cost) {
    ordered_json c = ordered_json::object();
    // The cost is a double and needs its own test: through putInt, 0.5 would be cut to 0 and
    // vanish.
    if (p.Cost->TotalCostUSD != 0) c["total_cost_usd"] = p.Cost->TotalCostUSD;
    putInt(c, "total_duration_ms", p.Cost->TotalDurationMs);
    putInt(c, "total_api_duration_ms", p.Cost->TotalAPIDurationMs);
    putInt(c, "total_lines_added", p.Cost->TotalLinesAdded);
    putInt(c, "total_lines_removed", p.Cost->TotalLinesRemoved);
    j["cost"] = std::move(c);
  }
  if (p.ContextWindow) {
    const auto& cw = *p.ContextWindow;
    ordered_json c = ordered_json::object();
    putInt(c, "context_window_size", cw.ContextWindowSize);
    putInt(c, "total_input_tokens", cw.TotalInputTokens);
    putInt(c, "total_output_tokens", cw.TotalOutputTokens);
    if (cw.Current) {
      ordered_json u = ordered_json::object();
      putInt(u, "input_tokens", cw.Current->InputTokens);
      putInt(u, "output_tokens", cw.Current->OutputTokens);
      putInt(u, "cache_creation_input_tokens", cw.Current->CacheCreationInputTokens);
      putInt(u, "cache_read_input_tokens", cw.Current->CacheReadInputTokens);
      c["current_usage"] = std::move(u);
    }
    // The percentages are optionals, so presence decides and not the value: a known 0 is written
    // as 0.0, unlike the zero counts above.
    if (cw.UsedPercentage) c["used_percentage"] = *cw.UsedPercentage;
    if (cw.RemainingPercentage) c["remaining_percentage"] = *cw.RemainingPercentage;
    j["context_window"] = std::move(c);
  }
  // dump() throws when a string is not valid UTF-8, which a directory name can be. The exception
  // ends here and becomes an ordinary error result.
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("marshal status line payload: ") + e.what()));
  }
}

std::chrono::milliseconds Timeout(const config::StatusLineSettings& block) {
  return std::chrono::milliseconds(block.timeoutMs > 0 ? block.timeoutMs : 800);
}

std::chrono::seconds RefreshInterval(const config::StatusLineSettings& block) {
  if (block.refreshInterval <= 0) return std::chrono::seconds(0);
  // The explicit template argument gives both operands of std::min one type. A setting of 90
  // becomes 60, and 5 stays 5.
  return std::chrono::seconds(std::min<std::int64_t>(block.refreshInterval, 60));
}

RunResult Run(const Context& ctx, const config::Settings* settings, std::string_view payload,
              int width, const config::StatusLineSettings& block) {
  // Declared outside the branch because `settings` may point at it until the function returns.
  config::Settings defaults;
  if (settings == nullptr) {
    defaults = config::DefaultSettings();
    settings = &defaults;
  }
  const std::string shell = settings->GetShell();
  std::string command(TrimSpace(block.command));
  // Both parts are trimmed and joined by one space, so prefix " echo pre " and command " post "
  // give "echo pre post".
  if (std::string_view prefix = TrimSpace(settings->shellCommandPrefix); !prefix.empty()) {
    command = std::string(prefix) + " " + command;
  }
  ProcessOptions opts;
  opts.argv.push_back(shell);
  for (auto& a : platform::ShellArgs(shell, command)) opts.argv.push_back(std::move(a));
  opts.stdin_data = std::string(payload);
  opts.extra_env.push_back(Sprintf("CCSTATUSLINE_WIDTH=%d", width));
  opts.timeout = Timeout(block);
  opts.max_stdout = kOutputLimit;
  opts.max_stderr = kOutputLimit;

  RunResult out;
  auto ran = RunProcess(ctx, opts);
  if (!ran) {
    out.err = ran.error();
    return out;
  }
  // Only line ends at the very end are removed; inner line breaks and all blanks are part of what
  // the command drew.
  std::string& text = ran->stdout_data;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  out.output = std::move(text);
  // Both texts are stored before the outcome is judged, so a failing command still hands over what
  // it printed.
  out.errText = std::string(TrimSpace(ran->stderr_data));
  // The most specific cause comes first. A time-out or a cancellation kills the process, so
  // testing the signal earlier could hide the real reason.
  if (ran->timed_out) {
    // Asks Timeout again and not the raw setting, so an unset limit is reported as 800ms and not
    // as 0ms.
    out.err = Error(Sprintf("status line command timed out after %dms",
                            static_cast<long long>(Timeout(block).count())));
  } else if (ran->canceled) {
    out.err = Error(kCanceled);
  } else if (ran->signaled) {
    out.err = Error(Sprintf("signal: %d", ran->signal));
  } else if (ran->exit_code != 0) {
    out.err = Error(Sprintf("exit status %d", ran->exit_code));
  }
  return out;
}

}  // namespace quarn::tui::statusline
