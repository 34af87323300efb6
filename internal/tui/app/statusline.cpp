// The status line as the App runs it: refresh requests, the runner thread, results, the tick
// chain and /statusline.
#include "internal/tui/app/statusline.hpp"

#include <unistd.h>

#include "internal/config/settings_files.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/statusline/statusline.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::tui::app {

namespace {

// Falls back to "." when the directory cannot be read, which includes a path too long for the
// buffer, so callers never get an empty string.
std::string processWorkingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr || buf[0] == '\0') return ".";
  return buf;
}

// Writes only the fields that differ from empty, zero or false, so a block with nothing set
// becomes {}. A disabled block has no "enabled" key rather than a false one, and a refresh
// interval of 0 is left out in the same way.
ordered_json statusLineJSON(const config::StatusLineSettings& b) {
  ordered_json j = ordered_json::object();
  if (b.enabled) j["enabled"] = true;
  if (!b.type.empty()) j["type"] = b.type;
  if (!b.command.empty()) j["command"] = b.command;
  if (b.padding != 0) j["padding"] = b.padding;
  if (b.refreshInterval != 0) j["refreshInterval"] = b.refreshInterval;
  if (b.timeoutMs != 0) j["timeoutMs"] = b.timeoutMs;
  if (!b.fallback.empty()) j["fallback"] = b.fallback;
  return j;
}

std::string joinStatusLines(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Accepts 0 to 60 in plain digits. The two-character limit rules out overflow before any
// arithmetic: "100" fails on length, "-1" on the sign, and "61" on the final range check. A
// leading zero is fine, so "05" gives 5. On failure out is left untouched.
bool parseRefreshSeconds(const std::string& word, int& out) {
  if (word.empty() || word.size() > 2) return false;
  int v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 60) return false;
  out = v;
  return true;
}

}  // namespace

// Returns a copy, so a caller's block stays valid when applyStatusLineBlock replaces settings_.
// Without settings the defaults apply.
config::StatusLineSettings App::statusLineConfig() const {
  return settings_ ? settings_->statusLine : config::DefaultSettings().statusLine;
}

bool App::statusLineEnabled() const { return statusline::Enabled(statusLineConfig()); }

// Arms a single tick, not a repeating timer: the chain goes on because handleStatusLineMsg calls
// this again for each tick. An interval of zero gives no command, which makes the status line
// event-driven.
term::Cmd App::tickStatusLine() const {
  const auto every = statusline::RefreshInterval(statusLineConfig());
  if (every.count() <= 0) return nullptr;
  return term::Tick(every, [](term::TimePoint at) -> term::Msg { return statusLineTickMsg{at}; });
}

// Names the session and directory a run belongs to. The pair is stored in the request and compared
// again when the result arrives, so output made for another session or directory is not shown. The
// directory comes from the session header, then cwd_, then the process.
std::pair<std::string, std::string> App::statusLineScope() const {
  std::string id;
  std::string dir;
  std::optional<session::Header> header;
  if (session_) header = session_->GetHeader();
  if (header) {
    id = header->ID;
    dir = header->Cwd.empty() ? cwd_ : header->Cwd;
  } else {
    dir = cwd_;
  }
  if (id.empty()) id = getCurrentSessionID();
  if (dir.empty()) dir = processWorkingDir();
  return {id, dir};
}

// Collects the data handed to the status line command as its payload. Since the request hash is
// taken over the marshalled payload, a field added here that changes often also makes unforced
// requests run more often.
statusline::Payload App::buildStatusLinePayload() const {
  statusline::Payload p;
  std::optional<session::Header> header;
  if (session_) header = session_->GetHeader();
  p.SessionID = header ? header->ID : "";
  if (p.SessionID.empty()) p.SessionID = getCurrentSessionID();
  p.Cwd = header && !header->Cwd.empty() ? header->Cwd : ".";
  // A header directory of "." is treated like a missing one and replaced by the process directory.
  if (p.Cwd == ".") p.Cwd = processWorkingDir();
  if (opts_.model) p.Model = statusline::ModelInfo{opts_.model->ID, opts_.model->Name};
  p.Workspace = statusline::Workspace{p.Cwd, p.Cwd};
  p.Version = opts_.version;
  const std::string theme = settings_ ? std::string(TrimSpace(settings_->theme)) : "";
  p.OutputStyle = statusline::OutputStyle{theme.empty() ? "default" : theme};
  if (settings_ && !TrimSpace(settings_->defaultThinkingLevel).empty()) {
    p.Effort = statusline::Effort{std::string(TrimSpace(settings_->defaultThinkingLevel))};
  }
  statusline::CostInfo cost;
  cost.TotalCostUSD = totalCostUSD_;
  cost.TotalAPIDurationMs = lastDuration_.count();
  // With a session the total duration is its age, which grows between calls; without one the last
  // request's duration stands in.
  if (header && !header->Timestamp.IsZero()) {
    cost.TotalDurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Time::Now() - header->Timestamp)
            .count();
  } else {
    cost.TotalDurationMs = lastDuration_.count();
  }
  p.Cost = cost;
  statusline::ContextWindow cw;
  // A window size reported with the usage wins over the model's configured one.
  if (contextUsage_ && contextUsage_->ContextWindow >= 1) {
    cw.ContextWindowSize = contextUsage_->ContextWindow;
  } else if (opts_.model) {
    cw.ContextWindowSize = opts_.model->ContextWindow;
  }
  cw.TotalInputTokens = totalInputTokens_;
  // Percentages are set only when the usage is known. A used value of 30 gives 70 remaining.
  if (contextUsage_ && contextUsage_->Percent) {
    cw.UsedPercentage = *contextUsage_->Percent;
    cw.RemainingPercentage = 100 - *contextUsage_->Percent;
  }
  p.ContextWindow = cw;
  return p;
}

// Entry point for a refresh. It starts a run, parks the request or drops it, and returns a command
// only when a spacing timer has to be armed; a run started directly reports back through a message
// instead. Force skips the hash checks and the spacing, but not the wait for a run in progress.
term::Cmd App::requestStatusLineRefresh(bool force) {
  auto& sl = statusLine_;
  // The width is part of both the hash and the run, so nothing can start before the first window
  // size.
  if (!statusLineEnabled() || width_ <= 0 || !ready_) return nullptr;
  auto payload = statusline::MarshalPayload(buildStatusLinePayload());
  if (!payload) {
    // Clearing the output brings the built-in footer back.
    sl.output.clear();
    sl.lastError = payload.error().message();
    return nullptr;
  }
  auto [id, dir] = statusLineScope();
  // The braces matter: initialisers in a braced list are evaluated left to right, so the hash
  // reads the payload before it is moved into the request two fields later. Reordering the fields
  // would hash a moved-from string.
  statusLineRequest req{statusline::Hash(*payload, width_, statusLineConfig().command),
                        force,
                        std::move(*payload),
                        width_,
                        sl.generation,
                        std::move(id),
                        std::move(dir)};
  // There is one waiting slot, so a newer request replaces the older one. No command is needed,
  // because handleStatusLineRendered picks the slot up when the run ends.
  if (sl.inFlight) {
    sl.pending = std::move(req);
    return nullptr;
  }
  // lastAttempt is set at the start of a run whatever its outcome, so a failing command is not
  // retried on every frame with unchanged input.
  if (!force && req.hash == sl.lastAttempt) return nullptr;
  // Covers the case where the last attempt differs from what is shown. If A is shown and the
  // result of B was discarded for its scope, a new request for A needs no run.
  if (!force && !sl.output.empty() && req.hash == sl.lastSuccess) return nullptr;
  return startStatusLineSpaced(std::move(req));
}

// Starts the request now or leaves it in the pending slot until the spacing has passed. Called
// only when no run is in flight.
term::Cmd App::startStatusLineSpaced(statusLineRequest req) {
  auto& sl = statusLine_;
  const auto since = std::chrono::steady_clock::now() - sl.lastStart;
  if (!req.force && since < kStatusLineSpacing) {
    // Every frame can change the payload (the session's age is in it): unforced runs wait
    // their turn in the pending slot instead of starting a shell per frame.
    sl.pending = std::move(req);
    // One timer is enough: it starts whatever request is in the slot when it fires.
    if (sl.spacingArmed) return nullptr;
    sl.spacingArmed = true;
    // The generation is captured by value, so a timer that outlives an invalidation can be
    // recognised and ignored.
    const std::uint64_t gen = sl.generation;
    // Waits only for the rest of the spacing: a run started 50 ms ago leaves 150 ms of the 200.
    return term::Tick(kStatusLineSpacing - since,
                      [gen](term::TimePoint) -> term::Msg { return statusLinePendingMsg{gen}; });
  }
  startStatusLineRequest(std::move(req));
  return nullptr;
}

// Launches the runner thread and records the attempt. The thread gets copies of all it needs and
// never touches statusLine_; its result comes back as a message.
void App::startStatusLineRequest(statusLineRequest req) {
  auto& sl = statusLine_;
  // Checked again because a waiting request can reach this point after the settings have changed.
  if (!statusLineEnabled()) return;
  sl.inFlight = true;
  sl.lastAttempt = req.hash;
  sl.lastStart = std::chrono::steady_clock::now();
  const config::StatusLineSettings block = statusLineConfig();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), statusline::Timeout(block));
  // Kept so that invalidateStatusLineRequests, or the destructor of the state, can end the run
  // early.
  sl.cancel = cancel;
  // The previous runner has sent its result or was cancelled: it ends at once.
  if (sl.runner.joinable()) sl.runner.join();
  // Shares ownership of the settings, so they stay alive for the thread even when a /statusline
  // command swaps settings_ meanwhile.
  std::shared_ptr<const config::Settings> settings = settings_;
  sl.runner = std::jthread([this, ctx, cancel, settings, block, req = std::move(req)] {
    statusline::RunResult r = statusline::Run(ctx, settings.get(), req.payload, req.width, block);
    std::string err;
    if (r.err) {
      // Joins the error with the command's own text when there is some, as in "exit status 2:
      // boom".
      err = r.errText.empty() ? r.err->message() : r.err->message() + ": " + r.errText;
    } else if (r.output.empty()) {
      // A run that succeeds but prints nothing counts as a failure, so the user can see why the
      // built-in footer is showing.
      err = "empty status line output";
    }
    {
      // program_ is shared with this thread, so both the check and the send happen under the lock.
      std::lock_guard lock(printMu_);
      if (program_) {
        program_->Send(statusLineRenderedMsg{req.hash, std::move(r.output), std::move(err),
                                             req.generation, req.sessionID, req.workingDir});
      }
    }
    cancel();
  });
}

term::Cmd App::handleStatusLineRendered(const statusLineRenderedMsg& msg) {
  auto& sl = statusLine_;
  // A stale result must not clear inFlight, because a newer run may own that flag by now.
  if (msg.generation != sl.generation) return nullptr;
  // Every result of this generation ends the run, so a scope that moved under it (the first
  // prompt creating the session) cannot leave the status line stuck.
  sl.inFlight = false;
  sl.cancel = CancelFunc();
  auto [id, dir] = statusLineScope();
  // On a scope mismatch the previous output stays as it was; only the run is closed.
  if (msg.sessionID == id && msg.workingDir == dir) {
    if (!msg.errText.empty() || msg.output.empty()) {
      // An empty output makes renderFooter fall back to the built-in footer, while the error is
      // kept for /statusline status.
      sl.output.clear();
      sl.lastError = msg.errText;
    } else {
      sl.output = msg.output;
      sl.lastError.clear();
      sl.lastSuccess = msg.requestHash;
    }
  }
  term::Cmd spaced;
  if (sl.pending) {
    statusLineRequest next = std::move(*sl.pending);
    // The slot is emptied before the restart, since startStatusLineSpaced may put the same request
    // back into it.
    sl.pending.reset();
    // An unforced request whose hash matches what is already shown has nothing new to produce and
    // is dropped.
    if (next.force || sl.output.empty() || next.hash != sl.lastSuccess) {
      next.generation = sl.generation;
      // A run is quicker than the spacing: the waiting request keeps to it too.
      spaced = startStatusLineSpaced(std::move(next));
    }
  }
  scheduleRender();
  return spaced;
}

// Abandons everything in progress and forgets what was shown; called after each settings change.
// Raising the generation makes late results and timers harmless, so nothing here waits for the
// runner: the next start joins it. lastStart is kept, so unforced runs still respect the spacing.
void App::invalidateStatusLineRequests() {
  auto& sl = statusLine_;
  ++sl.generation;
  if (sl.cancel) sl.cancel();
  sl.cancel = CancelFunc();
  sl.inFlight = false;
  sl.pending.reset();
  // A timer of the old generation is ignored when it fires: it holds the slot no longer.
  sl.spacingArmed = false;
  sl.output.clear();
  sl.lastError.clear();
  // With both hashes empty, the same input may run again under the new settings.
  sl.lastSuccess.clear();
  sl.lastAttempt.clear();
}

// Returns true when the message belongs to the status line, even if it leads to no work; out then
// holds the follow-up command or null.
bool App::handleStatusLineMsg(const term::Msg& msg, term::Cmd& out) {
  if (auto* done = term::MsgAs<statusLineRenderedMsg>(msg)) {
    out = handleStatusLineRendered(*done);
    return true;
  }
  if (term::MsgAs<statusLineTickMsg>(msg)) {
    // No further tick is armed while disabled, which ends the chain.
    if (!statusLineEnabled()) {
      out = nullptr;
      return true;
    }
    // Forced, because the point of the interval is to rerun the command even when the payload is
    // unchanged.
    out = term::Batch({requestStatusLineRefresh(true), tickStatusLine()});
    return true;
  }
  if (auto* waited = term::MsgAs<statusLinePendingMsg>(msg)) {
    auto& sl = statusLine_;
    out = nullptr;
    if (waited->generation != sl.generation) return true;
    sl.spacingArmed = false;
    // With a run in flight the request stays in the slot, and the result handler deals with it.
    if (sl.inFlight || !sl.pending) return true;
    statusLineRequest next = std::move(*sl.pending);
    sl.pending.reset();
    next.generation = sl.generation;
    // A forced run may have started meanwhile: the spacing counts from it.
    out = startStatusLineSpaced(std::move(next));
    return true;
  }
  return false;
}

term::Cmd App::statusLineOnWindowSize() {
  if (!statusLineEnabled()) return nullptr;
  term::Cmd tick;
  // Every resize comes through here; the flag keeps each one from starting another tick chain.
  if (!statusLine_.intervalInit) {
    statusLine_.intervalInit = true;
    tick = tickStatusLine();
  }
  return term::Batch({tick, requestStatusLineRefresh(true)});
}

std::string App::renderFooter() const {
  if (statusLineEnabled() && !TrimSpace(statusLine_.output).empty()) {
    std::string out = statusLine_.output;
    // Padding is added as newlines below the output; zero or a negative value adds none.
    for (std::int64_t i = 0; i < statusLineConfig().padding; ++i) out += "\n";
    return out;
  }
  return renderBuiltinFooter();
}

// /statusline

void App::applyStatusLineBlock(const std::string& scope, const config::StatusLineSettings& block) {
  // Settings are replaced, not edited in place, because a runner thread may still be reading the
  // old object.
  auto next = settings_ ? std::make_shared<config::Settings>(*settings_)
                        : std::make_shared<config::Settings>(config::DefaultSettings());
  // What runs comes from the global settings only: a project block never changes it.
  const std::string command = next->statusLine.command;
  next->statusLine = block;
  if (scope != "global") next->statusLine.command = command;
  settings_ = std::move(next);
}

Result<config::StatusLineSettings> App::loadStatusLineSettings(const std::string& scope) const {
  // Reads the file of one scope instead of the settings in force, so that saving the block again
  // does not copy values from the other scope. A scope other than "global" means project.
  auto loaded =
      scope == "global" ? config::LoadGlobalSettingsSparse() : config::LoadProjectSettingsSparse();
  if (!loaded) return std::unexpected(loaded.error());
  return loaded->statusLine;
}

Status App::saveStatusLineSettings(const std::string& scope,
                                   const config::StatusLineSettings& block) const {
  // The patch carries the statusLine key alone, so no other setting is part of the write.
  config::SettingsPatch patch;
  patch["statusLine"] = statusLineJSON(block);
  return scope == "global" ? config::SaveGlobalSettingsPatch(patch)
                           : config::SaveProjectSettingsPatch(patch);
}

void App::showStatusLineStatus() {
  const config::StatusLineSettings b = statusLineConfig();
  if (!b.enabled) {
    addCommandStatus("Status line: OFF\nFooter: builtin");
    return;
  }
  std::vector<std::string> lines = {
      "Status line: ON", "  Type: " + b.type, "  Command: " + std::string(TrimSpace(b.command)),
      Sprintf("  Timeout: %dms", b.timeoutMs > 0 ? b.timeoutMs : 800)};
  lines.push_back(b.refreshInterval > 0 ? Sprintf("  Refresh: %ds", b.refreshInterval)
                                        : std::string("  Refresh: event-driven"));
  // A run in progress is reported first, even if earlier output is still on screen.
  if (statusLine_.inFlight) {
    lines.push_back("  Render: running");
  } else if (!TrimSpace(statusLine_.output).empty()) {
    lines.push_back("  Render: external footer active");
  } else {
    lines.push_back("  Render: builtin footer fallback");
  }
  if (!statusLine_.lastError.empty()) lines.push_back("  Last error: " + statusLine_.lastError);
  addCommandStatus(joinStatusLines(lines, "\n"));
}

// Loads, changes, saves and only then applies the block, so a failed load or save leaves the
// running settings as they were. Turning on fills in missing fields but keeps those already set.
void App::toggleStatusLine(bool on, const std::string& scope) {
  auto loaded = loadStatusLineSettings(scope);
  if (!loaded) {
    addCommandError(Sprintf("Failed to load %s settings: %s", scope, loaded.error().message()));
    return;
  }
  config::StatusLineSettings b = *loaded;
  if (on) {
    if (b.type.empty()) b.type = "command";
    // A project file never names what runs.
    if (scope == "global" && TrimSpace(b.command).empty()) b.command = "ccstatusline";
    if (b.timeoutMs == 0) b.timeoutMs = 800;
    if (b.fallback.empty()) b.fallback = "builtin";
  }
  b.enabled = on;
  if (Status saved = saveStatusLineSettings(scope, b); !saved) {
    addCommandError(Sprintf("Failed to save %s settings: %s", scope, saved.error().message()));
    return;
  }
  applyStatusLineBlock(scope, b);
  // Has to come before the new request: with the old run still marked in flight, that request
  // would only be parked.
  invalidateStatusLineRequests();
  // This method returns nothing, so the command is left in a member for handleStatusLineCommand to
  // return.
  if (on && ready_ && width_ > 0) pendingStatusLineCmd_ = requestStatusLineRefresh(true);
  scheduleRender();
  addCommandStatus(Sprintf("Status line: %s (%s settings)", on ? "ON" : "OFF", scope));
}

void App::setStatusLineCommand(const std::vector<std::string>& w) {
  const std::string usage = textf("commands.usage", "/statusline command <cmd> [project|global]");
  if (w.size() < 3) {
    addCommandError(usage);
    return;
  }
  std::size_t end = w.size();
  const std::string last = ToLowerASCII(w.back());
  // A trailing scope word is removed, not saved: "echo hi project" stores "echo hi". When the
  // scope is the only word, the command is empty and the usage line is shown.
  if (last == "project" || last == "global") --end;
  std::vector<std::string> parts(w.begin() + 2, w.begin() + static_cast<std::ptrdiff_t>(end));
  const std::string command(TrimSpace(joinStatusLines(parts, " ")));
  if (command.empty()) {
    addCommandError(usage);
    return;
  }
  // The command always goes to the global file: a project cannot choose what runs.
  const std::string scope = "global";
  auto loaded = loadStatusLineSettings(scope);
  if (!loaded) {
    addCommandError(Sprintf("Failed to load %s settings: %s", scope, loaded.error().message()));
    return;
  }
  config::StatusLineSettings b = *loaded;
  b.type = "command";
  b.command = command;
  if (b.timeoutMs == 0) b.timeoutMs = 800;
  if (b.fallback.empty()) b.fallback = "builtin";
  if (Status saved = saveStatusLineSettings(scope, b); !saved) {
    addCommandError(Sprintf("Failed to save %s settings: %s", scope, saved.error().message()));
    return;
  }
  applyStatusLineBlock(scope, b);
  invalidateStatusLineRequests();
  // Setting a command does not turn the status line on; it refreshes only if already enabled.
  if (statusLineEnabled() && ready_ && width_ > 0) {
    pendingStatusLineCmd_ = requestStatusLineRefresh(true);
  }
  scheduleRender();
  addCommandStatus(Sprintf("Status line command updated (%s settings): %s", scope, command));
}

void App::setStatusLineRefresh(const std::vector<std::string>& w) {
  if (w.size() < 3) {
    addCommandError(textf("commands.usage", "/statusline refresh <sec> [project|global]"));
    return;
  }
  std::string scope = "project";
  // A last word that is not a scope is ignored, so "refresh 5 junk" saves 5 to the project
  // settings.
  if (w.size() > 3) {
    const std::string last = ToLowerASCII(w.back());
    if (last == "project" || last == "global") scope = last;
  }
  int seconds = 0;
  if (!parseRefreshSeconds(w[2], seconds)) {
    addCommandError(textf("commands.usage", "/statusline refresh <0-60> [project|global]"));
    return;
  }
  auto loaded = loadStatusLineSettings(scope);
  if (!loaded) {
    addCommandError(Sprintf("Failed to load %s settings: %s", scope, loaded.error().message()));
    return;
  }
  config::StatusLineSettings b = *loaded;
  b.refreshInterval = seconds;
  if (Status saved = saveStatusLineSettings(scope, b); !saved) {
    addCommandError(Sprintf("Failed to save %s settings: %s", scope, saved.error().message()));
    return;
  }
  applyStatusLineBlock(scope, b);
  invalidateStatusLineRequests();
  statusLine_.intervalInit = false;
  // Sending a tick, rather than requesting a refresh, does two things through handleStatusLineMsg:
  // it runs the command now and arms the next tick with the new interval.
  if (statusLineEnabled() && seconds > 0) {
    std::lock_guard lock(printMu_);
    if (program_) program_->Send(statusLineTickMsg{std::chrono::steady_clock::now()});
  }
  scheduleRender();
  addCommandStatus(seconds > 0
                       ? Sprintf("Status line refresh updated (%s settings): %ds", scope, seconds)
                       : Sprintf("Status line refresh updated (%s settings): event-driven", scope));
}

// Word 0 is the command itself, word 1 the subcommand. Subcommand and scope are lowercased, so "ON
// Global" works, and a missing subcommand means status.
term::Cmd App::handleStatusLineCommand(const std::vector<std::string>& w) {
  pendingStatusLineCmd_ = nullptr;
  const std::string sub = w.size() > 1 ? ToLowerASCII(w[1]) : "status";
  if (sub == "status") {
    showStatusLineStatus();
  } else if (sub == "on" || sub == "off") {
    const std::string scope = w.size() > 2 ? ToLowerASCII(w[2]) : "project";
    if (scope != "project" && scope != "global") {
      addCommandError(textf("commands.usage", "/statusline [status|on|off] [project|global]"));
    } else {
      toggleStatusLine(sub == "on", scope);
    }
  } else if (sub == "command") {
    setStatusLineCommand(w);
  } else if (sub == "refresh") {
    setStatusLineRefresh(w);
  } else {
    addCommandError(textf("commands.usage", "/statusline [status|on|off|command|refresh] ..."));
  }
  // Hands over the command left by a subcommand and clears the member, so it cannot be returned
  // twice.
  return std::exchange(pendingStatusLineCmd_, nullptr);
}

// The handlers capture this, so they are valid only as long as the App. Each returns its command
// to the dispatcher instead of running it.
void App::registerSideCommands() {
  using words = std::vector<std::string>;
  dispatcher_.Add("/statusline", [this](commands::Host&, const std::string&, const words& w) {
    return handleStatusLineCommand(w);
  });
  dispatcher_.Add("/stats", [this](commands::Host&, const std::string&, const words& w) {
    return handleStatsCommand(w);
  });
  dispatcher_.Add("/paste-image", [this](commands::Host&, const std::string&, const words&) {
    return handlePasteImageCommand();
  });
}

}  // namespace quarn::tui::app
