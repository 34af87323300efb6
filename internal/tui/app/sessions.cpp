// The sessions of the project: /sessions and its subcommands, the sessions dialog, and the
// switch that makes another session current.
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/session/fork.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/side_views.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace ex = agentruntime::execution;
namespace hub = agentruntime::session;

std::string formatAgeWithTranslator(const i18n::Translator& tr, const Time& t, const Time& now) {
  using namespace std::chrono;
  const auto elapsed = duration_cast<seconds>(now - t);
  if (elapsed < minutes(1)) return tr.Text("sessions.age.just_now");
  if (elapsed < hours(1))
    return tr.Text("sessions.age.minutes",
                   static_cast<int64_t>(duration_cast<minutes>(elapsed).count()));
  const int64_t h = duration_cast<hours>(elapsed).count();
  if (elapsed < hours(24)) return tr.Text("sessions.age.hours", h);
  if (elapsed < hours(24 * 30)) return tr.Text("sessions.age.days", h / 24);
  return FormatRFC3339(t).substr(0, 10);
}

std::string sessionExecutionBadge(const i18n::Translator& tr,
                                  const ex::SessionExecutionSnapshot& s) {
  if (s.State == ex::kExecLocal) return tr.Text("sessions.state_running");
  if (s.State == ex::kExecExternal) return tr.Text("sessions.state_external");
  if (s.State == ex::kExecOrphaned) return tr.Text("sessions.state_orphaned");
  if (s.State == ex::kExecReserved) return tr.Text("sessions.state_reserved");
  if (s.State == ex::kExecDetachedRemote) return tr.Text("sessions.state_detached");
  if (s.State == ex::kExecRecoveryFailed) return tr.Text("sessions.state_recovery_failed");
  return "";
}

std::pair<int, int> sessionsDialogWindow(int count, int cursor, int visible) {
  if (count <= visible) return {0, count};
  int start = std::max(0, cursor - visible / 2);
  if (start + visible > count) start = count - visible;
  return {start, start + visible};
}

int sessionsDialogVisibleRows(int height) {
  if (height <= 0) return 10;
  return std::clamp(height - 10, 4, 10);
}

int sessionsDialogBoxWidth(int width) { return std::clamp(width - 4, 60, 110); }

Result<std::vector<session::SessionDetail>> App::listProjectSessions() const {
  return session::ListForDirDetailed(sessionsCwd(), getSessionDir());
}

std::map<std::string, ex::SessionExecutionSnapshot> App::sessionsExecutionStates(
    const std::vector<session::SessionDetail>& items) const {
  if (items.empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& item : items) ids.push_back(item.ID);
  return ex::InspectSessionExecutions(getSessionDir(), ids);
}

term::Cmd App::handleSessionsCommand(const std::vector<std::string>& words) {
  if (words.size() <= 1) return openSessionsDialog();
  const std::string sub = ToLowerASCII(words[1]);
  const std::string arg = words.size() > 2 ? words[2] : "";
  if (sub == "ls" || sub == "list") {
    sessionsList();
  } else if (sub == "set" || sub == "use" || sub == "switch") {
    if (arg.empty()) {
      addCommandError(textf("commands.usage", "/sessions set <id>"));
    } else {
      sessionsSet(arg);
    }
  } else if (sub == "del" || sub == "delete" || sub == "rm") {
    if (arg.empty()) {
      addCommandError(textf("commands.usage", "/sessions del <id>"));
    } else {
      sessionsDel(arg);
    }
  } else if (sub == "new" || sub == "clear") {
    sessionsClear();
  } else if (sub == "fork" || sub == "branch") {
    forkCurrentSession();
  } else {
    addCommandError(textf("sessions.unknown_subcommand", sub));
  }
  return nullptr;
}

void App::sessionsList() {
  auto listed = listProjectSessions();
  if (!listed) {
    addCommandError(textf("sessions.error_listing", listed.error().message()));
    return;
  }
  if (listed->empty()) {
    addCommandStatus(text("sessions.no_sessions"));
    return;
  }
  const auto states = sessionsExecutionStates(*listed);
  const std::string current = getCurrentSessionID();
  const Time now = Time::Now();
  std::string out = text("sessions.list_title") + "\n\n";
  for (const auto& s : *listed) {
    std::string badge;
    if (auto it = states.find(s.ID); it != states.end()) {
      if (std::string b = sessionExecutionBadge(translator_, it->second); !b.empty()) {
        badge = "  " + b;
      }
    }
    out += Sprintf("  [%s] %s  %d msgs  %s%s%s\n", s.ID == current ? "*" : " ", s.ID,
                   s.MessageCount, formatAgeWithTranslator(translator_, s.ModTime, now), badge,
                   s.Preview.empty() ? std::string() : " - " + renderutil::Sanitize(s.Preview));
  }
  out += "\n" + text("sessions.list_hint");
  addCommandStatus(out);
}

Result<session::SessionDetail> App::resolveSessionPrefix(const std::string& prefix) const {
  auto listed = listProjectSessions();
  if (!listed) return Fail(textf("sessions.error_listing", listed.error().message()));
  std::optional<session::SessionDetail> found;
  for (auto& s : *listed) {
    if (!s.ID.starts_with(prefix)) continue;
    if (found) return Fail(textf("sessions.ambiguous_id", prefix));
    found = std::move(s);
  }
  if (!found) return Fail(textf("sessions.no_match", prefix));
  return *found;
}

void App::sessionsSet(const std::string& id) {
  if (id == getCurrentSessionID()) {
    addCommandStatus(text("sessions.already_current"));
    return;
  }
  auto target = resolveSessionPrefix(id);
  if (!target) {
    addCommandError(target.error().message());
    return;
  }
  if (Status switched = switchToSession(*target); !switched) {
    addCommandError(switched.error().message());
    return;
  }
  addCommandStatus(textf("sessions.switched", target->ID, target->MessageCount));
}

Status App::deleteSessionByID(const std::string& id) {
  if (!sessionServices_) {
    sessionServices_ =
        runtime_ ? std::shared_ptr<const hub::RuntimeServices>(runtime_, &runtime_->Services())
                 : hub::ComposeRuntimeServices(settings_);
  }
  return hub::DeleteSession(*sessionServices_, getSessionDir(), id);
}

void App::sessionsDel(const std::string& id) {
  const std::string current = getCurrentSessionID();
  if (id == current) {
    addCommandError(text("sessions.cannot_delete_current"));
    return;
  }
  auto target = resolveSessionPrefix(id);
  if (!target) {
    addCommandError(target.error().message());
    return;
  }
  if (target->ID == current) {
    addCommandError(text("sessions.cannot_delete_current"));
    return;
  }
  if (Status deleted = deleteSessionByID(target->ID); !deleted) {
    addCommandError(textf("sessions.delete_failed", deleted.error().message()));
    return;
  }
  addCommandStatus(textf("sessions.deleted", target->ID));
}

void App::resetSessionViewState() {
  agentActivities_.clear();
  agentActivityOrder_.clear();
  {
    std::lock_guard lock(sessionMu_);
    historyLoaded_ = false;
    agentHistoryLoaded_ = false;
  }
  resetAgent("session changed");
  resetTranscriptState();
  contextUsage_.reset();
  totalInputTokens_ = 0;
  totalCacheRead_ = 0;
  totalCacheWrite_ = 0;
}

Status App::switchToSession(const session::SessionDetail& detail) {
  auto opened = session::OpenByID(sessionsCwd(), getSessionDir(), detail.ID);
  if (!opened) return Fail("Error opening session: " + opened.error().message());
  std::shared_ptr<session::Manager> manager(std::move(*opened));
  pastes_.Clear();
  discardPendingInput();
  closeBtw();
  invalidateStatusLineRequests();
  if (Status activated = activateSession(manager); !activated) {
    return Fail(Wrap(activated.error(), "activate session"));
  }
  resetSessionViewState();
  LoadHistoryMessages();
  printUnrenderedTranscript();
  followBackgroundRunsOfSession();
  return Ok();
}

void App::sessionsClear() {
  closeBtw();
  {
    std::lock_guard lock(sessionMu_);
    session_ = nullptr;
  }
  if (runtime_) {
    if (Status unbound = runtime_->UnbindSession(); !unbound) {
      addCommandError("unbind session runtime: " + unbound.error().message());
    }
  }
  {
    std::lock_guard lock(sessionMu_);
    historyLoaded_ = false;
    agentHistoryLoaded_ = false;
  }
  resetAgent("session changed");
  resetTranscriptState();
  contextUsage_.reset();
  totalInputTokens_ = 0;
  totalCacheRead_ = 0;
  totalCacheWrite_ = 0;
  addCommandStatus(text("sessions.new_on_next_message"));
}

void App::forkCurrentSession() {
  if (Status ok = ensureSession(); !ok) {
    addCommandError("Error creating session: " + ok.error().message());
    return;
  }
  const std::string current = getCurrentSessionID();
  if (current.empty()) {
    addCommandError("No active session to fork");
    return;
  }
  session::ForkOptions options;
  options.SourceSessionID = current;
  options.RequestID = "tui-fork-" + GenerateID();
  auto forked = session::ForkSession(Context::Background(), getSessionDir(), options);
  if (!forked) {
    addCommandError("Session fork failed: " + forked.error().message());
    return;
  }
  auto opened = session::OpenByIDExact(getSessionDir(), forked->SessionID);
  if (!opened || !*opened || !(*opened)->GetHeader()) {
    addCommandError("Open forked session failed: " +
                    (opened ? std::string("no header") : opened.error().message()));
    return;
  }
  const session::Header header = *(*opened)->GetHeader();
  session::SessionDetail detail;
  detail.Path = (*opened)->GetFile();
  detail.ModTime = header.Timestamp;
  detail.Cwd = header.Cwd;
  detail.ParentSession = header.ParentSession;
  detail.ForkBoundarySeq = header.ForkBoundarySeq;
  detail.SeedLength = header.SeedLength;
  detail.ForkKind = header.ForkKind;
  detail.ID = forked->SessionID;
  detail.MessageCount = static_cast<int64_t>((*opened)->MessageCount());
  if (Status switched = switchToSession(detail); !switched) {
    addCommandError("Open forked session failed: " + switched.error().message());
    return;
  }
  addCommandStatus(textf("sessions.switched", detail.ID, detail.MessageCount));
}

// ---- the dialog ----

term::Cmd App::openSessionsDialog() {
  if (isThinking_) {
    addCommandError(text("sessions.cannot_switch_running"));
    return nullptr;
  }
  sessionsDialogState state;
  state.Open = true;
  state.Cwd = sessionsCwd();
  if (auto listed = listProjectSessions(); listed) {
    state.Items = std::move(*listed);
  } else {
    state.Error = textf("sessions.error_listing", listed.error().message());
  }
  const std::string current = getCurrentSessionID();
  for (std::size_t i = 0; i < state.Items.size(); ++i) {
    if (!current.empty() && state.Items[i].ID == current) state.Cursor = static_cast<int>(i);
  }
  std::vector<std::string> ids;
  ids.reserve(state.Items.size());
  for (const auto& item : state.Items) ids.push_back(item.ID);
  sessionsDialog_ = std::move(state);
  input_ = input_.Blur();
  scheduleRender();
  // One snapshot per opening; reading it is one query per session, so it runs off the update
  // thread and the dialog shows the list at once.
  if (ids.empty()) return nullptr;
  const uint64_t generation = ++sessionsDialogGeneration_;
  return [dir = getSessionDir(), ids = std::move(ids), generation]() -> term::Msg {
    return sessionsBadgesMsg{generation,
                             agentruntime::execution::InspectSessionExecutions(dir, ids)};
  };
}

bool App::handleSessionsBadges(const term::Msg& msg) {
  auto* badges = term::MsgAs<sessionsBadgesMsg>(msg);
  if (!badges) return false;
  if (sessionsDialog_.Open && badges->generation == sessionsDialogGeneration_) {
    sessionsDialog_.Execution = badges->execution;
    scheduleRender();
  }
  return true;
}

void App::closeSessionsDialog() {
  ++sessionsDialogGeneration_;
  sessionsDialog_ = {};
  input_ = input_.Focus();
  scheduleRender();
}

void App::moveSessionsCursor(int delta) {
  const int n = static_cast<int>(sessionsDialog_.Items.size());
  if (n == 0) return;
  int next = sessionsDialog_.Cursor + delta;
  if (next < 0) next = n - 1;
  if (next >= n) next = 0;
  sessionsDialog_.Cursor = next;
  scheduleRender();
}

void App::confirmSessionsDialog() {
  if (sessionsDialog_.Items.empty()) return;
  const session::SessionDetail selected =
      sessionsDialog_.Items[static_cast<std::size_t>(sessionsDialog_.Cursor)];
  if (selected.ID == getCurrentSessionID()) {
    closeSessionsDialog();
    addCommandStatus(text("sessions.already_current"));
    return;
  }
  if (Status switched = switchToSession(selected); !switched) {
    sessionsDialog_.Error = switched.error().message();
    scheduleRender();
    return;
  }
  closeSessionsDialog();
  addCommandStatus(textf("sessions.switched", selected.ID, selected.MessageCount));
}

void App::deleteSelectedSessionDialog() {
  auto& d = sessionsDialog_;
  if (d.Items.empty()) return;
  const std::size_t at = static_cast<std::size_t>(d.Cursor);
  const std::string id = d.Items[at].ID;
  if (id == getCurrentSessionID()) {
    d.Error = text("sessions.cannot_delete_current");
  } else if (Status deleted = deleteSessionByID(id); !deleted) {
    d.Error = textf("sessions.delete_failed", deleted.error().message());
  } else {
    d.Items.erase(d.Items.begin() + static_cast<std::ptrdiff_t>(at));
    if (d.Cursor >= static_cast<int>(d.Items.size())) {
      d.Cursor = d.Items.empty() ? 0 : static_cast<int>(d.Items.size()) - 1;
    }
    d.Message = textf("sessions.deleted", id);
    d.Error.clear();
  }
  scheduleRender();
}

term::Cmd App::handleSessionsKey(const term::Key& key, bool& handled) {
  handled = false;
  if (!sessionsDialog_.Open) return nullptr;
  handled = true;
  std::string name = key.String();
  if (key.type == term::KeyType::kRunes && key.runes.size() == 1 && !key.alt) {
    name = ToLowerASCII(name);
  }
  if (name == "esc" || name == "ctrl+c" || name == "q") {
    closeSessionsDialog();
  } else if (name == "enter") {
    confirmSessionsDialog();
  } else if (name == "up") {
    moveSessionsCursor(-1);
  } else if (name == "down") {
    moveSessionsCursor(1);
  } else if (name == "d") {
    deleteSelectedSessionDialog();
  } else if (name == "n") {
    closeSessionsDialog();
    sessionsClear();
  }
  return nullptr;
}

std::string App::renderSessionsDialog() const {
  const auto& d = sessionsDialog_;
  if (!d.Open) return "";
  const Styles& st = styles();
  const int box_width = sessionsDialogBoxWidth(width_);
  const int content_width = box_width - 4;
  const int visible = sessionsDialogVisibleRows(height_);
  std::vector<std::string> lines;
  lines.push_back(text("sessions.title"));
  lines.push_back(st.dim.Render(term::Truncate(d.Cwd, content_width, "…")));
  lines.emplace_back();
  const int count = static_cast<int>(d.Items.size());
  if (count == 0) {
    lines.push_back(text("sessions.no_sessions"));
  } else {
    const std::string current = getCurrentSessionID();
    const Time now = Time::Now();
    const auto [first, end] = sessionsDialogWindow(count, d.Cursor, visible);
    const term::Style selected = term::Style().Foreground(86).Bold();
    for (int i = first; i < end; ++i) {
      const auto& s = d.Items[static_cast<std::size_t>(i)];
      std::string badge;
      if (auto it = d.Execution.find(s.ID); it != d.Execution.end()) {
        if (std::string b = sessionExecutionBadge(translator_, it->second); !b.empty()) {
          badge = "  " + b;
        }
      }
      std::string preview;
      if (!s.Preview.empty()) {
        preview = renderutil::Sanitize(s.Preview);
        for (char& c : preview) {
          if (c == '\n') c = ' ';
        }
        preview = " - " + preview;
      }
      std::string row =
          Sprintf("%s%s%s  %d msgs  %s%s%s", i == d.Cursor ? "› " : "  ",
                  s.ID == current ? "* " : "  ", s.ID, s.MessageCount,
                  formatAgeWithTranslator(translator_, s.ModTime, now), badge, preview);
      if (term::StringWidth(row) > content_width) row = term::Truncate(row, content_width, "…");
      lines.push_back(i == d.Cursor ? selected.Render(row) : row);
    }
    if (count > visible) {
      lines.push_back(st.dim.Render(textf("sessions.showing_range", static_cast<int64_t>(first + 1),
                                          static_cast<int64_t>(end), static_cast<int64_t>(count))));
    }
  }
  if (!d.Message.empty()) lines.push_back(st.dim.Render(d.Message));
  if (!d.Error.empty()) lines.push_back(st.error.Render(d.Error));
  lines.push_back(text("sessions.dialog_hint"));
  return st.dialogBox.Width(box_width).Render(joinViewLines(lines));
}

}  // namespace quarn::tui::app
