// /stats: the dashboard server inside the running UI and the statistics overlay. Opening,
// listening, serving, stopping and querying run in commands; their messages come back here.
#include "internal/tui/app/stats.hpp"

#include <ctime>

#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

using namespace std::chrono_literals;

// Unix seconds are converted to the machine's local time zone. The result has minute precision and
// is 16 characters long for a four-digit year, which fits the buffer along with its terminator.
std::string formatStatsOverlayTime(const Time& t) {
  if (t.IsZero()) return "-";
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Seconds are the largest unit, so 999 gives "999ms", 1000 gives "1.0s" and 90000 gives "90.0s".
// The cast to double comes before the division; an integer division would turn 1500 into 1 and
// lose the half second.
std::string formatStatsOverlayDuration(std::int64_t ms) {
  if (ms <= 0) return "-";
  if (ms < 1000) return Sprintf("%dms", ms);
  return Sprintf("%.1fs", static_cast<double>(ms) / 1000);
}

// Trimming only decides whether the text counts as blank. Other text is returned as it came, with
// its outer spaces.
std::string emptyStatsLabel(std::string_view text) {
  return TrimSpace(text).empty() ? "-" : std::string(text);
}

namespace {

// Appends one titled section and ends it with a blank line, whether or not there were rows. Rows
// are taken in the order given and cut off after `limit`, so any ranking has to come from the
// query. `label` supplies the name column, which lets providers and models share this layout.
void appendStatsAggregateLines(
    std::vector<std::string>& lines, const std::string& title,
    const std::vector<stats::StatsAggregate>& rows, std::size_t limit,
    const std::function<std::string(const stats::StatsAggregate&)>& label) {
  lines.push_back(title);
  if (rows.empty()) {
    lines.push_back("  No data");
    lines.push_back("");
    return;
  }
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) {
    const auto& r = rows[i];
    lines.push_back(Sprintf("  %s  req:%d  in:%d  out:%d  total:%d", label(r), r.Requests,
                            r.InputTokens, r.OutputTokens, r.TotalTokens));
  }
  lines.push_back("");
}

}  // namespace

// All four queries run before the first line is built, so a failure returns just the wrapped error
// and never a half-filled overlay. `db` is only read here; opening and closing it is up to the
// caller.
Result<std::vector<std::string>> buildStatsOverlayLines(const i18n::Translator& tr,
                                                        const stats::StatsDB& db) {
  const stats::StatsQuery all;
  auto summary = db.Summary(all);
  if (!summary) return std::unexpected(Wrap(summary.error(), "query summary"));
  auto providers = db.ByProvider(all);
  if (!providers) return std::unexpected(Wrap(providers.error(), "query providers"));
  auto models = db.ByModel(all);
  if (!models) return std::unexpected(Wrap(models.error(), "query models"));
  auto recent = db.Recent(1, 10);
  if (!recent) return std::unexpected(Wrap(recent.error(), "query recent requests"));

  std::vector<std::string> lines = {tr.Text("stats.title"), ""};
  lines.push_back(tr.Text("stats.requests", summary->TotalRequests));
  lines.push_back(tr.Text("stats.input_tokens", summary->InputTokens));
  lines.push_back(tr.Text("stats.output_tokens", summary->OutputTokens));
  lines.push_back(tr.Text("stats.total_tokens", summary->TotalTokens));
  lines.push_back("");
  appendStatsAggregateLines(
      lines, tr.Text("stats.by_provider"), *providers, 5, [](const stats::StatsAggregate& r) {
        // Vendor "acme" with protocol "chat" shows as "acme (chat)"; without a protocol the vendor
        // stands alone, or "-" if it is blank.
        return emptyStatsLabel(r.Protocol.empty() ? r.Vendor
                                                  : Sprintf("%s (%s)", r.Vendor, r.Protocol));
      });
  appendStatsAggregateLines(lines, tr.Text("stats.by_model"), *models, 5,
                            [](const stats::StatsAggregate& r) {
                              // The label steps in for a missing model name, and "-" for a blank
                              // label.
                              return r.Model.empty() ? emptyStatsLabel(r.Label) : r.Model;
                            });
  lines.push_back("");
  lines.push_back(tr.Text("stats.recent_requests"));
  if (recent->Items.empty()) lines.push_back(tr.Text("stats.no_rows"));
  for (const auto& e : recent->Items) {
    lines.push_back(Sprintf("  %s  %s  %s  in:%d out:%d  %s", formatStatsOverlayTime(e.Timestamp),
                            emptyStatsLabel(e.Vendor), emptyStatsLabel(e.Model), e.InputTokens,
                            e.OutputTokens, formatStatsOverlayDuration(e.DurationMs)));
  }
  return lines;
}

// w[0] is the command word itself, so fewer than two words means no subcommand was given. That
// shows the usage as a plain status, while an unknown subcommand shows it as an error. A null
// return means there is nothing to run.
term::Cmd App::handleStatsCommand(const std::vector<std::string>& w) {
  const std::string usage = textf("commands.usage", "/stats server|stop-server|tui");
  if (w.size() < 2) {
    addCommandStatus(usage);
    return nullptr;
  }
  if (w[1] == "server") return startStatsServer();
  if (w[1] == "stop-server") return stopStatsServer();
  if (w[1] == "tui") return openStatsOverlay();
  addCommandError(usage);
  return nullptr;
}

term::Cmd App::startStatsServer() {
  if (stats_.server) {
    addCommandStatus(textf("stats.server.already_running", stats_.url));
    return nullptr;
  }
  addCommandStatus(text("stats.server.starting"));
  // The address is copied into the command, which therefore needs no access to the App while it
  // runs.
  const std::string addr = opts_.statsAddr.empty() ? kStatsServerAddr : opts_.statsAddr;
  return [addr]() -> term::Msg {
    auto db = stats::OpenDefaultStatsDB();
    if (!db) return statsServerStartFailedMsg{db.error()};
    // The server is built on *shared_db, so the database gets its shared owner first. The started
    // message then carries both, and the App holds and drops them together.
    auto shared_db = std::make_shared<stats::StatsDB>(std::move(*db));
    auto server = std::make_shared<stats::DashboardServer>(*shared_db, addr);
    // Listening here, before the started message, turns a failure to listen into a start failure.
    // Address() is read only once listening has succeeded. Serving begins later, in the command
    // that handleStatsMsg returns.
    if (Status st = server->Listen(); !st) return statsServerStartFailedMsg{st.error()};
    return statsServerStartedMsg{server, shared_db, "http://" + server->Address()};
  };
}

term::Cmd App::stopStatsServer() {
  if (!stats_.server) {
    addCommandStatus(text("stats.server.not_running"));
    return nullptr;
  }
  addCommandStatus(text("stats.server.stopping"));
  // The command holds its own reference, so the server outlives a reset of stats_ that happens
  // before the command has finished.
  auto server = stats_.server;
  return [server]() -> term::Msg {
    server->Shutdown(3s);
    return statsServerStoppedMsg{std::nullopt, true};
  };
}

// The overlay opens at once with a loading line, and the statsOverlayLoadedMsg replaces it. The
// translator is copied so that the command can build its lines without the App.
term::Cmd App::openStatsOverlay() {
  stats_.overlayOpen = true;
  stats_.overlayScroll = 0;
  stats_.overlayLines = {text("stats.loading")};
  const i18n::Translator tr = translator_;
  return [tr]() -> term::Msg {
    auto db = stats::OpenDefaultStatsDB();
    if (!db) return statsOverlayLoadedMsg{{}, db.error()};
    auto lines = buildStatsOverlayLines(tr, *db);
    // Closing comes before the error check so that both outcomes release the database; the lines
    // are already plain strings by then.
    db->Close();
    if (!lines) return statsOverlayLoadedMsg{{}, lines.error()};
    return statsOverlayLoadedMsg{std::move(*lines), std::nullopt};
  };
}

// A requested stop can bring two messages, one from the stop command and one from the serving
// command as it ends. The first without an error reports the stop and clears the state; the next
// finds no server and stays silent. An error on a requested stop keeps the server in place, while
// an error from serving drops it.
void App::handleStatsServerStopped(const std::optional<Error>& err, bool requested) {
  if (err) {
    addCommandError(textf("stats.server.stop_failed", err->message()));
    if (requested) return;
  } else if (stats_.server) {
    addCommandStatus(text("stats.server.stopped"));
  }
  stats_.server = nullptr;
  stats_.db = nullptr;
  stats_.url.clear();
}

// Returns true when the message belonged to the statistics. `out` carries a follow-up command, set
// only after a successful start, and is null otherwise.
bool App::handleStatsMsg(const term::Msg& msg, term::Cmd& out) {
  out = nullptr;
  if (auto* started = term::MsgAs<statsServerStartedMsg>(msg)) {
    stats_.server = started->server;
    stats_.db = started->db;
    stats_.url = started->url;
    addCommandStatus(textf("stats.server.running", stats_.url));
    auto server = started->server;
    out = [server]() -> term::Msg {
      Status served = server->Serve();
      return statsServerStoppedMsg{served ? std::nullopt : std::optional<Error>(served.error()),
                                   false};
    };
    return true;
  }
  if (auto* failed = term::MsgAs<statsServerStartFailedMsg>(msg)) {
    addCommandError(textf("stats.start_failed", failed->err.message()));
    return true;
  }
  if (auto* stopped = term::MsgAs<statsServerStoppedMsg>(msg)) {
    handleStatsServerStopped(stopped->err, stopped->requested);
    return true;
  }
  if (auto* loaded = term::MsgAs<statsOverlayLoadedMsg>(msg)) {
    if (loaded->err) {
      stats_.overlayLines = {text("transcript.error_prefix") + loaded->err->message()};
    } else if (loaded->lines.empty()) {
      stats_.overlayLines = {text("stats.no_data")};
      stats_.overlayScroll = 0;
    } else {
      stats_.overlayLines = loaded->lines;
      stats_.overlayScroll = 0;
    }
    scheduleRender();
    return true;
  }
  return false;
}

// False means the overlay is closed and the key is free for others. While it is open every key is
// consumed, and those without a function skip the redraw.
bool App::handleStatsOverlayKey(const term::Key& key) {
  if (!stats_.overlayOpen) return false;
  const std::string name = key.String();
  if (name == "esc" || name == "q") {
    stats_.overlayOpen = false;
    stats_.overlayLines.clear();
    stats_.overlayScroll = 0;
  } else if (name == "up") {
    stats_.overlayScroll = std::max(0, stats_.overlayScroll - 1);
  } else if (name == "down") {
    // No upper limit is applied here, because the last valid offset depends on the window height;
    // renderStatsOverlay pulls the value back.
    stats_.overlayScroll += 1;
  } else if (name == "pgup") {
    stats_.overlayScroll = std::max(0, stats_.overlayScroll - 10);
  } else if (name == "pgdown") {
    stats_.overlayScroll += 10;
  } else {
    return true;
  }
  scheduleRender();
  return true;
}

std::string App::renderStatsOverlay() {
  int footer_height = 0;
  if (height_ > 0) {
    const std::string footer = renderFooter();
    footer_height = 1;
    for (char c : footer) footer_height += c == '\n';
  }
  std::vector<std::string> lines = stats_.overlayLines;
  if (lines.empty()) lines = {text("stats.loading")};
  // With a height of 30 and a two-line footer, 23 lines are visible. A small or still unknown
  // height falls back to 3.
  const int visible = std::max(height_ - footer_height - 5, 3);
  const int largest = std::max(static_cast<int>(lines.size()) - visible, 0);
  // The clamped offset is stored back, not just used for drawing. Otherwise paging past the end
  // would leave a surplus that "up" had to work off before the text moved.
  if (stats_.overlayScroll > largest) stats_.overlayScroll = largest;
  std::string window;
  for (int i = stats_.overlayScroll;
       i < static_cast<int>(lines.size()) && i < stats_.overlayScroll + visible; ++i) {
    // Testing the index as well as the window keeps a blank first line: after it the window is
    // still empty, yet the next line needs its break.
    if (!window.empty() || i > stats_.overlayScroll) window += "\n";
    window += lines[static_cast<std::size_t>(i)];
  }
  if (window.empty()) window = " ";
  const std::string heading = styles().dim.Render(text("stats.footer"));
  const int box_width = std::max(width_ - 4, 20);
  std::string rule;
  // The rule matches the heading's width in terminal columns, not bytes, and stays inside the
  // box's padding of one column on each side.
  const int rule_len = std::min(box_width - 2, term::StringWidth(text("stats.footer")));
  for (int i = 0; i < rule_len; ++i) rule += "─";
  return styles()
      .overlayBox.Padding(0, 1)
      .Width(box_width)
      .Height(visible + 3)
      .Render(heading + "\n" + rule + "\n" + window);
}

// Shuts the server down directly within the call, unlike stopStatsServer, so no stopped message
// comes from here and stats_ stays as it is.
void App::stopStatsServerForQuit() {
  // Quitting waits for running commands: the serving one ends only with the server.
  if (stats_.server) stats_.server->Shutdown(3s);
}

}  // namespace quarn::tui::app
