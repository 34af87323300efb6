/*
 * Sets up the terminal app from its options and runs its timer thread and its print thread. Stored
 * history goes from the session through historyLine to queuePrint, and the print thread hands the
 * waiting lines to the program in batches. Only the ids of printed messages are kept, so a later
 * pass reads the texts from the session log again. Separate mutexes guard the timer, the print
 * queue and the session pointer, and the destructor stops both threads before the members go.
 */
#include "internal/tui/app/app.hpp"

#include <unistd.h>

#include <cstdio>

#include "internal/tui/app/styles.hpp"
#include "internal/tui/commands/handlers.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tui::app {

namespace {

std::string processCwd() {
  char buf[4096];
  // Fails when the directory is gone or its path does not fit the buffer; the relative "." then
  // stands in.
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

std::string workingDirOf(const std::shared_ptr<session::Manager>& manager) {
  if (manager) {
    // The directory recorded in the session comes before that of the process, so a resumed session
    // keeps its own.
    if (auto header = manager->GetHeader(); header && !header->Cwd.empty()) return header->Cwd;
  }
  return processCwd();
}

constexpr std::chrono::milliseconds kRenderInterval{16};

}  // namespace

App::App(AppOptions options)
    : opts_(std::move(options)),
      input_(components::editor::Model::New(80)),
      timer_(components::stopwatch::Model::New(std::chrono::seconds(1))),
      suggest_(components::suggest::Model::New(80)) {
  // From here on the settings are never null, which the lines below rely on.
  settings_ = opts_.settings ? opts_.settings : std::make_shared<const config::Settings>();
  auto [configured, ok] = i18n::ParseConfigured(settings_->tuilang);
  if (!ok) {
    std::fprintf(stderr, "%s",
                 Sprintf("Warning: invalid tuilang %q; using auto\n", settings_->tuilang).c_str());
  }
  const i18n::Zone local = zone();
  const Time now = Time::Now();
  std::string language = i18n::Resolve(configured, now, &local);
  translator_ = i18n::Translator(language == "zh" ? "zh" : "en");
  tuiLangConfigured_ = configured;
  tuiLangOffset_ = i18n::UTCOffset(now, &local);
  tuiLangScope_ = commands::configuredTUILangScope();
  commands::registerBuiltinCommands(dispatcher_);
  skillhub::registerSkillHubCommand(dispatcher_, *this, skillHub_);
  registerSideCommands();

  input_ = input_.SetPlaceholder(text("input.placeholder")).SetMaxLines(5).Focus();
  // The option beats the setting, and "yolo" applies only when both are empty.
  mode_ = !opts_.mode.empty()               ? opts_.mode
          : !settings_->defaultMode.empty() ? settings_->defaultMode
                                            : "yolo";
  allow_ = opts_.allow ? opts_.allow : std::shared_ptr<config::AllowConfig>(config::LoadAllow());
  providerName_ = !opts_.providerName.empty() ? opts_.providerName
                  : opts_.provider            ? opts_.provider->Name()
                                              : "";
  session_ = opts_.session;
  cwd_ = workingDirOf(session_);
  ruleContent_ = opts_.ruleContent;
  skills_.baseExtraContext = opts_.extraContext;
  skills_.workflows = opts_.workflows;
  commands::rebuildExtraContext(skills_);
  // Set before the input queue and the throttle are built, as both read the time through it. They
  // call it anew each time instead of keeping a copy.
  clock_ = [] { return std::chrono::steady_clock::now(); };
  inputQueue_ = std::make_unique<InputQueue>([this] { return clock_(); });
  resetCommandSuggestions();
  throttle_ = std::make_unique<RenderThrottle>(
      kRenderInterval, [this] { return clock_(); },
      [this](std::chrono::nanoseconds after, std::function<void()> fn) {
        std::lock_guard lock(timerMu_);
        // There is one slot: a new request replaces the pending one. The due time comes from the
        // real clock, not from clock_, because the thread really sleeps until then.
        timerDue_ = std::chrono::steady_clock::now() + after;
        timerFn_ = std::move(fn);
        timerCond_.notify_all();
      });
  timerThread_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(timerMu_);
    while (!stop.stop_requested()) {
      if (!timerDue_) {
        timerCond_.wait(lock, stop, [this] { return timerDue_.has_value(); });
        continue;
      }
      const auto due = *timerDue_;
      // True means the due time was changed during the wait, so the loop starts over with the new
      // one. False means the time has come or a stop was requested, which the next check tells
      // apart.
      if (timerCond_.wait_until(lock, stop, due, [this, due] { return timerDue_ != due; })) {
        continue;
      }
      if (stop.stop_requested()) return;
      // The slot is emptied before the callback runs, so a request made by the callback is kept
      // for the next round.
      timerDue_.reset();
      auto fn = std::move(timerFn_);
      timerFn_ = nullptr;
      // Scheduling takes this mutex too; a callback that schedules again while it was held would
      // block itself.
      lock.unlock();
      if (fn) fn();
      lock.lock();
    }
  });
}

App::~App() {
  // A supervisor pass still running is cancelled and joined before anything it reads goes.
  abortActiveESMAgent();
  esmThreads_.clear();
  closeBtw();
  // The print loop hands over what is still queued before it ends, so the join below comes after
  // the last lines.
  stopPrintLoop();
  if (printThread_.joinable()) printThread_.join();
  timerThread_.request_stop();
  if (timerThread_.joinable()) timerThread_.join();
  if (agent_) agent_->Abort();
  retireEventStream();
}

std::string App::text(std::string_view id) const { return translator_.Text(id); }

void App::SetRuntime(std::shared_ptr<agentruntime::session::SessionRuntime> runtime) {
  if (!runtime) return;
  runtime_ = runtime;
  // Empty parts of the runtime leave the present values in place.
  if (auto manager = runtime->Manager()) session_ = manager;
  if (auto extra = runtime->ExtraContext(); !extra.empty()) skills_.baseExtraContext = extra;
  if (auto rule = runtime->RuleContent(); !rule.empty()) ruleContent_ = rule;
  if (auto mgr = runtime->SkillsMgr(); mgr && mgr != runtimeSkillsMgr_) {
    runtimeSkillsMgr_ = mgr;
    skills_.skillsMgr = std::move(mgr);
  }
  commands::markBuiltinActiveSkills(skills_);
  // Comes last because it builds on the skill data set above.
  commands::rebuildExtraContext(skills_);
}

void App::SetProgram(term::Program* program) {
  std::lock_guard lock(printMu_);
  program_ = program;
  // A later call only swaps the program. The running loop picks up the pointer with its next
  // batch.
  if (printThread_.joinable()) return;
  printThread_ = std::jthread([this] {
    for (;;) {
      std::unique_lock lock(printMu_);
      printCond_.wait(lock, [this] { return !printEnds_.empty() || printStop_; });
      if (printEnds_.empty()) return;  // stopped and drained
      // Everything waiting goes over in one hand-over: each Println waits for the update
      // loop, which draws a frame after it, so a long history line by line would cost a
      // frame per entry.
      std::string lines = std::move(printBuffer_);
      // A moved-from string has no promised content, so it is emptied before the next lines are
      // added.
      printBuffer_.clear();
      printEnds_.clear();
      term::Program* program = program_;
      // Println waits for the update loop. With the mutex still held, an update that queues a line
      // would wait for this thread in turn, and neither could go on.
      lock.unlock();
      if (program) program->Println(std::move(lines));
    }
  });
}

void App::stopPrintLoop() {
  std::lock_guard lock(printMu_);
  printStop_ = true;
  printCond_.notify_all();
}

void App::DetachProgram() {
  stopPrintLoop();
  // Joined before the mutex is taken, since the loop needs it to finish. The pointer is cleared
  // only afterwards, so the last lines still reach the program.
  if (printThread_.joinable()) printThread_.join();
  std::lock_guard lock(printMu_);
  program_ = nullptr;
}

void App::queuePrint(std::string line) {
  std::lock_guard lock(printMu_);
  // After a stop nothing may be left to print them, so new lines are dropped.
  if (printStop_) return;
  // One growing buffer rather than a string per entry: a long history is copied once.
  if (!printEnds_.empty()) printBuffer_ += '\n';
  printBuffer_ += line;
  // The end offsets also show that something waits: an empty line adds no byte but still counts.
  // Queuing "ab" and "c" gives "ab\nc" with the ends 2 and 4.
  printEnds_.push_back(printBuffer_.size());
  printCond_.notify_all();
}

void App::ShowNotice(const std::string& notice) {
  if (notice.empty()) return;
  std::lock_guard lock(printMu_);
  // Sent under the mutex, so DetachProgram cannot clear the pointer between the check and the
  // call.
  if (program_) program_->Send(noticeMsg{notice});
}

void App::ShowUpdateNotice(const std::string& notice) {
  if (notice.empty()) return;
  std::lock_guard lock(printMu_);
  if (program_) program_->Send(updateNoticeMsg{notice});
}

std::string App::currentCwd() const {
  if (session_) {
    if (auto header = session_->GetHeader(); header && !header->Cwd.empty()) return header->Cwd;
  }
  return cwd_.empty() ? "." : cwd_;
}

// The transcript line of a stored message into `line`: the user's own words and the assistant's
// text. False for what the transcript leaves out (tool results, injected context, an answer
// without text).
bool App::historyLine(std::string& line, const provider::Message& m,
                      const historyPrefixes& prefixes) {
  if (m.Role == "user" && !m.SystemInjected) {
    line.assign(prefixes.you);
    renderutil::SanitizeInto(line, m.Content);
    return true;
  }
  if (m.Role != "assistant") return false;
  // The plain content wins; the text blocks are joined only when it is empty.
  if (!m.Content.empty()) {
    line.assign(prefixes.assistant);
    renderutil::SanitizeInto(line, m.Content);
    return true;
  }
  std::string body;
  for (const auto& block : m.Contents) {
    if (block.Type == "text") body += block.Text;
  }
  if (body.empty()) return false;
  line.assign(prefixes.assistant);
  renderutil::SanitizeInto(line, body);
  return true;
}

App::historyPrefixes App::historyLinePrefixes() const {
  return {styles().user.Render(text("transcript.you_prefix")),
          styles().assistant.Render(text("transcript.assistant_prefix"))};
}

void App::LoadHistoryMessages() {
  // What stands before the history (the header) goes out first: the history is printed here.
  printUnrenderedTranscript();
  std::lock_guard lock(sessionMu_);
  if (!session_) return;
  const historyPrefixes prefixes = historyLinePrefixes();
  historyIDs_.clear();
  // One scratch line for all; the print loop copies each.
  std::string line;
  session_->VisitMessages([&](std::string_view id, const provider::Message& m) {
    // Set for any stored message, even one that gives no line.
    historyLoaded_ = true;
    if (!historyLine(line, m, prefixes)) return;
    queuePrint(line);
    // Only printed messages are noted, which keeps the ids in step with the lines on screen.
    historyIDs_.push_back(id);
  });
  if (historyIDs_.empty()) return;
  // One empty entry stands for the whole history in the transcript. Its index is the size before
  // the entry is added.
  historyIndex_ = static_cast<int64_t>(messages_.size());
  messages_.emplace_back();
  // Printed above: the transcript goes on after it.
  if (printedMessageIdx_.size() < messages_.size()) printedMessageIdx_.resize(messages_.size());
  printedMessageIdx_[static_cast<std::size_t>(historyIndex_)] = true;
}

void App::forEachHistoryLine(const std::function<void(std::string_view)>& fn) {
  std::shared_ptr<session::Manager> session;
  {
    std::lock_guard lock(sessionMu_);
    // The copied pointer keeps the session alive during the visit, so the mutex need not be held
    // while the callbacks run.
    session = session_;
  }
  if (!session || historyIDs_.empty()) return;
  const historyPrefixes prefixes = historyLinePrefixes();
  // The history's entries stand in the log in the order their lines were printed.
  std::size_t next = 0;
  std::string line;
  session->VisitLoggedMessages([&](std::string_view id, const provider::Message& m) {
    // Walks both sequences in step and passes over log entries that were not printed. With ids a,
    // c and a log of a, b, c, entry b is skipped and the walk ends at 2.
    if (next == historyIDs_.size() || id != historyIDs_[next]) return;
    ++next;
    if (historyLine(line, m, prefixes)) fn(line);
  });
}

}  // namespace quarn::tui::app
