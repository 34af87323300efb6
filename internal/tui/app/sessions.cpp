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

// The age is cut to whole seconds and each unit rounds down: 59 seconds is "just now" and 90
// minutes is 1 hour. A time later than `now` gives a negative age and also falls into the first
// case.
std::string formatAgeWithTranslator(const i18n::Translator& tr, const Time& t, const Time& now) {
  using namespace std::chrono;
  const auto elapsed = duration_cast<seconds>(now - t);
  if (elapsed < minutes(1)) return tr.Text("sessions.age.just_now");
  if (elapsed < hours(1))
    return tr.Text("sessions.age.minutes",
                   static_cast<int64_t>(duration_cast<minutes>(elapsed).count()));
  const int64_t h = duration_cast<hours>(elapsed).count();
  if (elapsed < hours(24)) return tr.Text("sessions.age.hours", h);
  // Days come from the whole hours, so 50 hours give 50 / 24 = 2 days. From 30 days on, the first
  // ten characters of the RFC 3339 form are shown, which are the year, month and day.
  if (elapsed < hours(24 * 30)) return tr.Text("sessions.age.days", h / 24);
  return FormatRFC3339(t).substr(0, 10);
}

// An empty result means that the state has no badge. Callers test for it before they add the two
// separating spaces.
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

// Returns a half-open range of rows that keeps the cursor near the middle. With 30 rows and 10
// visible, cursor 20 gives 15 to 25. Cursor 28 would give 23 to 33, so the start is pulled back to
// 20 and the last page stays full.
std::pair<int, int> sessionsDialogWindow(int count, int cursor, int visible) {
  if (count <= visible) return {0, count};
  int start = std::max(0, cursor - visible / 2);
  if (start + visible > count) start = count - visible;
  return {start, start + visible};
}

// A height of 18 gives 8 rows and one of 12 gives the minimum of 4. The upper limit of 10 must
// stay within kSessionsDialogReach, or the window could reach rows that have not been read.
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

// The subcommand is matched in lower case, while the argument keeps its case because IDs are
// compared exactly. The dialog is the one branch that can return a command; the others finish
// their work here and report in the transcript.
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
    // The preview is stored session text, so it passes through Sanitize before it is put into
    // terminal output.
    out += Sprintf("  [%s] %s  %d msgs  %s%s%s\n", s.ID == current ? "*" : " ", s.ID,
                   s.MessageCount, formatAgeWithTranslator(translator_, s.ModTime, now), badge,
                   s.Preview.empty() ? std::string() : " - " + renderutil::Sanitize(s.Preview));
  }
  out += "\n" + text("sessions.list_hint");
  addCommandStatus(out);
}

// Accepts the start of an ID as long as exactly one session of the project matches. With "ab1" and
// "ab2", "ab1" resolves and "ab" is reported as ambiguous. The loop has to go on after the first
// match to notice a second one.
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
  // The services are set up at the first deletion and kept. With a runtime, the shared_ptr points
  // at the runtime's Services but shares ownership of the runtime itself, so the object they live
  // in is not destroyed while this pointer is held.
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
  // The first check catches the full ID before any listing; this one catches a prefix that
  // resolves to the current session. With current "abc123", the argument "abc" is stopped here.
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

// Runs after the new session is active and before its history is loaded: clearing the transcript
// later would drop what was just read. The lock covers just the two flags and is released before
// resetAgent.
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

// The target is opened before anything is dropped, so a session that cannot be opened leaves the
// current one and the pending input as they were. Of `detail`, just the ID is used here. A failed
// activation returns before the view is reset, but pastes and pending input are gone by then.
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

// Detaches the current session without creating another; the view is emptied and the status tells
// that a new one comes with the next message. The lock is released before the runtime is unbound.
void App::sessionsClear() {
  closeBtw();
  {
    std::lock_guard lock(sessionMu_);
    session_ = nullptr;
  }
  if (runtime_) {
    // A failed unbind is reported but does not stop the reset, since session_ is already null and
    // the old transcript must not stay on screen.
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
  // Makes sure there is a session to fork from, so the command also works before the first
  // message. The ID is still checked below, because an empty one cannot name a source.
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
  // A freshly generated ID marks each command as a request of its own, so forking the same session
  // twice does not repeat a request ID.
  options.RequestID = "tui-fork-" + GenerateID();
  auto forked = session::ForkSession(Context::Background(), getSessionDir(), options);
  if (!forked) {
    addCommandError("Session fork failed: " + forked.error().message());
    return;
  }
  auto opened = session::OpenByIDExact(getSessionDir(), forked->SessionID);
  // The order matters: the result must hold a value before the manager is looked at, and the
  // manager must exist before its header is asked for. The header is dereferenced right after. The
  // message reads the error just when the open itself failed.
  if (!opened || !*opened || !(*opened)->GetHeader()) {
    addCommandError("Open forked session failed: " +
                    (opened ? std::string("no header") : opened.error().message()));
    return;
  }
  const session::Header header = *(*opened)->GetHeader();
  // The detail is filled in by hand from the header, as the new session was opened directly and
  // not picked from a listing. The switch needs its ID and the final status its message count.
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

namespace {
// Rows read from the database at a time, and how many rows on either side of the cursor are
// kept read (more than the dialog ever shows).
constexpr int kSessionsDialogPage = 50;
// With 10 visible rows, a cursor on the first row needs the 9 rows after it, which 12 covers. The
// reach must also stay below half a page: a page holds 25 rows before the cursor and 24 after it,
// so a fresh read satisfies keepSessionsCursorRead for the next moves.
constexpr int kSessionsDialogReach = 12;
}  // namespace

// The span points at the dialog's own Cwd string and copies nothing, so Cwd has to be set before a
// filter is used, as openSessionsDialog does.
session::SessionListFilter App::sessionsDialogFilter() const {
  return {.cwds = std::span<const std::string>(&sessionsDialog_.Cwd, 1)};
}

// Reads one page centred on `around` and kept inside the listing: with 300 rows, row 100 starts
// the page at 75 and row 290 starts it at 250. Errors go to d.Error, and First and Items change
// only after both queries succeeded, so a failed read keeps the previous rows.
term::Cmd App::readSessionsDialogRows(int around) {
  auto& d = sessionsDialog_;
  const int start =
      std::clamp(around - kSessionsDialogPage / 2, 0, std::max(0, d.Total - kSessionsDialogPage));
  auto page =
      session::ListPageBrief(getSessionDir(), sessionsDialogFilter(), start, kSessionsDialogPage);
  if (!page) {
    d.Error = textf("sessions.error_listing", page.error().message());
    return nullptr;
  }
  if (Status filled = session::FillDetails(page->Sessions); !filled) {
    d.Error = textf("sessions.error_listing", filled.error().message());
    return nullptr;
  }
  d.First = start;
  d.Items = std::move(page->Sessions);
  // Sessions may have come or gone since the count; the page's end is the listing's end.
  const int read_end = start + static_cast<int>(d.Items.size());
  // Without more rows, the page's end is the exact count: a start of 10 with 45 rows makes it 55.
  // If rows follow beyond the old count, at least one more is known to exist, so 50 rows read from
  // 0 against a count of 40 make it 51.
  if (!page->More || read_end > d.Total) d.Total = page->More ? read_end + 1 : read_end;
  // The listing shrank to before this page. If an empty page at 250 sets the count to 250, the
  // next read is around row 249 and starts at 200, so the start moves back until rows are found or
  // it reaches 0.
  if (d.Items.empty() && start > 0) return readSessionsDialogRows(d.Total - 1);
  d.Cursor = std::clamp(d.Cursor, 0, std::max(0, d.Total - 1));
  // The badges of these rows: a query per session, so off the update thread; the rows are
  // drawn at once and the badges join them.
  std::vector<std::string> ids;
  // Snapshots fetched for earlier pages stay in d.Execution, so just the rows without one are
  // asked for.
  for (const auto& item : d.Items) {
    if (!d.Execution.contains(item.ID)) ids.push_back(item.ID);
  }
  if (ids.empty()) return nullptr;
  // The command takes copies and does not capture `this`, because it runs off the update thread
  // while the dialog may change or close. The generation lets handleSessionsBadges recognise an
  // answer that comes too late.
  return [dir = getSessionDir(), ids = std::move(ids),
          generation = sessionsDialogGeneration_]() -> term::Msg {
    return sessionsBadgesMsg{generation, ex::InspectSessionExecutions(dir, ids)};
  };
}

// Reads a new page as soon as the rows within reach of the cursor are not all held. With rows 0 to
// 49 of 300 read, cursor 37 needs rows up to 49 and nothing happens; cursor 38 needs row 50 and
// loads 13 to 62. The limits at 0 and Total avoid needless reads at the ends of the list.
term::Cmd App::keepSessionsCursorRead() {
  const auto& d = sessionsDialog_;
  const int want_first = std::max(0, d.Cursor - kSessionsDialogReach);
  const int want_end = std::min(d.Total, d.Cursor + kSessionsDialogReach + 1);
  const int read_end = d.First + static_cast<int>(d.Items.size());
  if (want_first >= d.First && want_end <= read_end) return nullptr;
  return readSessionsDialogRows(d.Cursor);
}

// Turns a position in the whole listing into one in the read page: with First at 75, row 80 is
// Items[5]. The result is null for a row that is not read, and the pointer is good only until
// Items changes.
const session::SessionDetail* App::sessionsDialogRow(int row) const {
  const auto& d = sessionsDialog_;
  const int at = row - d.First;
  if (at < 0 || at >= static_cast<int>(d.Items.size())) return nullptr;
  return &d.Items[static_cast<std::size_t>(at)];
}

term::Cmd App::openSessionsDialog() {
  if (isThinking_) {
    addCommandError(text("sessions.cannot_switch_running"));
    return nullptr;
  }
  // A new generation makes badge answers still under way for an earlier dialog stale, and the
  // fresh state drops its rows, error and snapshots.
  ++sessionsDialogGeneration_;
  sessionsDialogState state;
  state.Open = true;
  state.Cwd = sessionsCwd();
  sessionsDialog_ = std::move(state);
  input_ = input_.Blur();
  scheduleRender();
  // Only the rows around the cursor are read: the count, the current session's row, and a
  // page there.
  auto& d = sessionsDialog_;
  const auto filter = sessionsDialogFilter();
  auto total = session::CountIn(getSessionDir(), filter);
  if (!total) {
    d.Error = textf("sessions.error_listing", total.error().message());
    return nullptr;
  }
  d.Total = static_cast<int>(*total);
  if (const std::string current = getCurrentSessionID(); !current.empty() && d.Total > 0) {
    auto row = session::RowIn(getSessionDir(), filter, current);
    if (!row) {
      d.Error = textf("sessions.error_listing", row.error().message());
      d.Total = 0;
      return nullptr;
    }
    // The current session may not be part of this project's listing; the cursor then starts at the
    // first row.
    d.Cursor = row->has_value() ? static_cast<int>(**row) : 0;
  }
  if (d.Total == 0) return nullptr;
  term::Cmd badges = readSessionsDialogRows(d.Cursor);
  // The read reports failure through d.Error and not through its return value. The count is reset
  // along with the rows, so the dialog shows the error without a cursor on rows it does not hold.
  if (!d.Error.empty()) {
    d.Items.clear();
    d.Total = 0;
    d.Cursor = 0;
  }
  return badges;
}

// Returns true for a late answer as well: the message is consumed and just its content is dropped.
// Snapshots are merged by ID, so badges of other pages remain.
bool App::handleSessionsBadges(const term::Msg& msg) {
  auto* badges = term::MsgAs<sessionsBadgesMsg>(msg);
  if (!badges) return false;
  if (sessionsDialog_.Open && badges->generation == sessionsDialogGeneration_) {
    for (const auto& [id, state] : badges->execution) sessionsDialog_.Execution[id] = state;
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

// Steps past either end wrap around: with 5 rows, up from row 0 goes to row 4. Such a jump can
// land far from the read page, hence the check for a new read after the move.
term::Cmd App::moveSessionsCursor(int delta) {
  const int n = sessionsDialog_.Total;
  if (n == 0) return nullptr;
  int next = sessionsDialog_.Cursor + delta;
  if (next < 0) next = n - 1;
  if (next >= n) next = 0;
  sessionsDialog_.Cursor = next;
  scheduleRender();
  return keepSessionsCursorRead();
}

void App::confirmSessionsDialog() {
  const session::SessionDetail* row = sessionsDialogRow(sessionsDialog_.Cursor);
  if (!row) return;
  // A copy is needed because closing the dialog replaces its state and destroys the row, while the
  // status line still uses its ID and count.
  const session::SessionDetail selected = *row;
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

term::Cmd App::deleteSelectedSessionDialog() {
  auto& d = sessionsDialog_;
  const session::SessionDetail* row = sessionsDialogRow(d.Cursor);
  if (!row) return nullptr;
  // The ID is copied out because the erase below destroys the row it comes from.
  const std::string id = row->ID;
  term::Cmd badges;
  if (id == getCurrentSessionID()) {
    d.Error = text("sessions.cannot_delete_current");
  } else if (Status deleted = deleteSessionByID(id); !deleted) {
    d.Error = textf("sessions.delete_failed", deleted.error().message());
  } else {
    // The cursor counts in the whole listing and the erase works in the page, hence the
    // subtraction of First. The cursor then stands on the following row, or moves up if the last
    // one went: of 3 rows with the cursor at 2, 2 remain and it goes to 1.
    d.Items.erase(d.Items.begin() + (d.Cursor - d.First));
    d.Total = std::max(0, d.Total - 1);
    if (d.Cursor >= d.Total) d.Cursor = std::max(0, d.Total - 1);
    // The old error is cleared before the read, so that an error from the read itself stays
    // visible.
    d.Error.clear();
    badges = keepSessionsCursorRead();
    d.Message = textf("sessions.deleted", id);
  }
  scheduleRender();
  return badges;
}

term::Cmd App::handleSessionsKey(const term::Key& key, bool& handled) {
  handled = false;
  if (!sessionsDialog_.Open) return nullptr;
  // While the dialog is open it claims every key, including those it has no action for, so none of
  // them reaches the input behind it.
  handled = true;
  std::string name = key.String();
  // Lower-casing a single typed character makes Q, D and N work like q, d and n. Alt combinations
  // keep their own name and match none of these letters.
  if (key.type == term::KeyType::kRunes && key.runes.size() == 1 && !key.alt) {
    name = ToLowerASCII(name);
  }
  if (name == "esc" || name == "ctrl+c" || name == "q") {
    closeSessionsDialog();
  } else if (name == "enter") {
    confirmSessionsDialog();
  } else if (name == "up") {
    return moveSessionsCursor(-1);
  } else if (name == "down") {
    return moveSessionsCursor(1);
  } else if (name == "d") {
    return deleteSelectedSessionDialog();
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
  const int count = d.Total;
  if (count == 0) {
    lines.push_back(text("sessions.no_sessions"));
  } else {
    const std::string current = getCurrentSessionID();
    const Time now = Time::Now();
    // The window is computed from the full count, not from the rows held, so the range line stays
    // right even if a row is missing from the page and skipped below.
    const auto [first, end] = sessionsDialogWindow(count, d.Cursor, visible);
    const term::Style selected = term::Style().Foreground(86).Bold();
    for (int i = first; i < end; ++i) {
      const session::SessionDetail* read = sessionsDialogRow(i);
      if (!read) continue;
      const auto& s = *read;
      std::string badge;
      if (auto it = d.Execution.find(s.ID); it != d.Execution.end()) {
        if (std::string b = sessionExecutionBadge(translator_, it->second); !b.empty()) {
          badge = "  " + b;
        }
      }
      std::string preview;
      if (!s.Preview.empty()) {
        preview = renderutil::Sanitize(s.Preview);
        // Line breaks become spaces so that a session takes one line and the box keeps its height.
        for (char& c : preview) {
          if (c == '\n') c = ' ';
        }
        preview = " - " + preview;
      }
      std::string row =
          Sprintf("%s%s%s  %d msgs  %s%s%s", i == d.Cursor ? "› " : "  ",
                  s.ID == current ? "* " : "  ", s.ID, s.MessageCount,
                  formatAgeWithTranslator(translator_, s.ModTime, now), badge, preview);
      // The row is cut by display width and before it is styled, so the cut cannot fall inside the
      // escape codes of the highlight.
      if (term::StringWidth(row) > content_width) row = term::Truncate(row, content_width, "…");
      lines.push_back(i == d.Cursor ? selected.Render(row) : row);
    }
    if (count > visible) {
      // The window counts from 0 and excludes its end, so only the first number needs the added 1:
      // 15 to 25 is shown as 16 to 25.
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
