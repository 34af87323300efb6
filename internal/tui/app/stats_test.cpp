/*
 * Tests the /stats commands of App: the overlay text built from the request database, the
 * dashboard server's start and stop, and the overlay's scrolling. The fixture points QUARN_DIR at
 * a temporary directory, so rows written by its insert helper land in the database that the App
 * under test opens. The peer takes the place of the program loop: it runs the command an App
 * handler returns, passes the resulting message back in, and gives the test whatever command
 * follows. Tests then check the printed messages and the state fields. A database must exist
 * before a start can succeed, so the tests insert a row first where they need one.
 */
#include "internal/tui/app/stats.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/dao/sessions_db.hpp"
#include "internal/dao/stats_dao.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/http.hpp"
#include "internal/util/sprintf.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tui::app {

class StatsTestPeer {
 public:
  explicit StatsTestPeer(App& app) : app_(app) {}
  // Runs the line and feeds the messages of its commands back, as the program would; the
  // serving command is handed out instead of run.
  term::Cmd Command(const std::string& line) { return Feed(app_.handleCommand(line)); }
  // Runs one step only: the command's message goes to handleStatsMsg and any follow-up is returned
  // unrun. That matters for the serving command, which would block the test if it were run here. A
  // message that handleStatsMsg does not take is dropped.
  term::Cmd Feed(term::Cmd cmd) {
    if (!cmd) return nullptr;
    term::Msg msg = cmd();
    term::Cmd next;
    if (app_.handleStatsMsg(msg, next)) return next;
    return nullptr;
  }
  // For messages a test made itself or collected on another thread; whether the message was
  // handled is not reported, only the follow-up command.
  term::Cmd Deliver(const term::Msg& msg) {
    term::Cmd next;
    app_.handleStatsMsg(msg, next);
    return next;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& m : app_.messages()) {
      // Styling adds escape codes and pads with spaces; both are removed so tests can compare
      // plain text exactly.
      std::string line = term::Strip(m);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }
  statsState& State() { return app_.stats_; }
  void Size(int w, int h) {
    app_.width_ = w;
    app_.height_ = h;
    app_.ready_ = true;
  }
  std::string Overlay() { return term::Strip(app_.renderStatsOverlay()); }
  // Only these two names set a type; another name would send a default key.
  void Key(const std::string& name) {
    term::Key k;
    if (name == "pgdown") k.type = term::KeyType::kPgDown;
    if (name == "esc") k.type = term::KeyType::kEsc;
    app_.handleStatsOverlayKey(k);
  }

 private:
  // Held by reference, so the App must outlive the peer.
  App& app_;
};

namespace {

namespace fs = std::filesystem;

// Gives each test its own configuration directory, and therefore its own empty starting point: no
// database exists until a test opens or inserts into one.
class StatsApp : public ::testing::Test {
 protected:
  StatsApp() : env_("QUARN_DIR", (tmp_ / "config").c_str()) {}
  std::string DBPath() const { return (tmp_ / "config/sessions/sessions.db").string(); }
  // Opens its own connection for each row and closes it on return. It returns void because the
  // ASSERT macros need that; a failed one leaves this helper, not the calling test.
  void Insert(const std::string& ts, const std::string& provider, const std::string& model,
              std::int64_t in, std::int64_t ms) {
    auto db = dao::OpenBunDatabase(DBPath());
    ASSERT_TRUE(db) << db.error().message();
    dao::StatsRecord r;
    r.Timestamp = ts;
    r.SessionID = "s1";
    r.Provider = provider;
    r.Protocol = "chat";
    r.Model = model;
    r.InputTokens = in;
    r.OutputTokens = 1;
    r.TotalTokens = in + 1;
    r.DurationMs = ms;
    ASSERT_TRUE(dao::StatsDAO::Insert(Context::Background(), *db, &r));
  }
  // Declared before env_ because env_ is built from its path; on teardown the variable is restored
  // first and the directory removed after.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv env_;
};

TEST_F(StatsApp, OverlayLinesSectionsCutsAndColumns) {
  const i18n::Translator tr("en");
  fs::create_directories(tmp_ / "config/sessions");
  // The handle is dropped at once. The open is done for the database file it leaves behind, with
  // tables that can be queried but hold no rows.
  ASSERT_TRUE(dao::OpenBunDatabase(DBPath()));
  auto db = stats::OpenStatsDB(DBPath());
  ASSERT_TRUE(db) << db.error().message();
  auto empty = buildStatsOverlayLines(tr, *db);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, (std::vector<std::string>{
                        "LoomCrafts Stats", "", "Requests:      0", "Input tokens:  0",
                        "Output tokens: 0", "Total tokens:  0", "", "By Provider", "  No data", "",
                        "By Model", "  No data", "", "", "Recent Requests", "  No data"}));

  // Seven providers and twelve requests: five of each section, ten requests.
  for (int i = 0; i < 12; ++i) {
    // The remainder by 7 gives providers p0 to p6, with p0 to p4 used twice. Minutes rise with i,
    // so i = 11 is the newest row, with 111 input tokens. The durations cover the three formats:
    // 1534 gives 1.5s, 999 stays 999ms, and 0 gives a dash.
    Insert(Sprintf("2024-05-01T13:%02d:00Z", i), "p" + std::to_string(i % 7),
           i == 0 ? "" : "m" + std::to_string(i % 7), 100 + i,
           i == 11   ? 1534
           : i == 10 ? 999
                     : 0);
  }
  auto lines = buildStatsOverlayLines(tr, *db);
  ASSERT_TRUE(lines) << lines.error().message();
  const auto& l = *lines;
  EXPECT_EQ(l[2], "Requests:      12");
  ASSERT_EQ(l[7], "By Provider");
  EXPECT_TRUE(l[8].starts_with("  p")) << l[8];
  EXPECT_NE(l[8].find(" (chat)  req:"), std::string::npos) << l[8];
  EXPECT_EQ(l[13], "");
  EXPECT_EQ(l[14], "By Model");
  EXPECT_EQ(l[20], "");
  EXPECT_EQ(l[21], "");
  EXPECT_EQ(l[22], "Recent Requests");
  // 23 lines up to and including the Recent Requests heading, then ten requests: the two oldest of
  // the twelve are cut.
  ASSERT_EQ(l.size(), 33u);
  // Newest first; the duration column.
  EXPECT_TRUE(l[23].ends_with("in:111 out:1  1.5s")) << l[23];
  EXPECT_TRUE(l[24].ends_with("in:110 out:1  999ms")) << l[24];
  EXPECT_TRUE(l[25].ends_with("in:109 out:1  -")) << l[25];
  EXPECT_EQ(formatStatsOverlayTime(Time()), "-");
  EXPECT_EQ(emptyStatsLabel("  "), "-");

  // A broken table: the error names the query.
  {
    // The table is dropped through a second connection while db stays open, so the next build
    // fails at its first query.
    auto raw = dao::OpenBunDatabase(DBPath());
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Exec(Context::Background(), "DROP TABLE request_stats"));
  }
  auto broken = buildStatsOverlayLines(tr, *db);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("query summary: ")) << broken.error().message();
}

TEST_F(StatsApp, ServerStartsServesAndStopsOnce) {
  AppOptions opts;
  // Port 0 lets the system pick a free port, so the test cannot collide with another listener; the
  // real port is read from the state's url.
  opts.statsAddr = "127.0.0.1:0";
  App app(opts);
  StatsTestPeer peer(app);

  // No database yet: the start fails and says why.
  EXPECT_FALSE(peer.Command("/stats server"));
  EXPECT_FALSE(peer.State().server);
  ASSERT_EQ(peer.Messages().size(), 2u);
  EXPECT_EQ(peer.Messages()[0], "Starting stats server...");
  EXPECT_TRUE(peer.Messages()[1].starts_with("Failed to start stats server: database not found"))
      << peer.Messages()[1];

  Insert("2024-05-01T13:05:00Z", "openai", "gpt", 10, 850);
  term::Cmd serve = peer.Command("/stats server");
  ASSERT_TRUE(serve);
  const std::string url = peer.State().url;
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_EQ(peer.Messages().back(), "Stats server running: " + url);
  term::Msg served;
  // Serving blocks until the server stops, so it needs its own thread while the test sends
  // requests.
  std::jthread serving([&] { served = serve(); });

  HttpRequest req;
  req.url = url + "/api/summary";
  auto got = HttpClient::Default().Do(Context::Background(), req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_NE(got->body.find("\"totalRequests\":1"), std::string::npos) << got->body;

  EXPECT_FALSE(peer.Command("/stats server"));
  EXPECT_EQ(peer.Messages().back(), "Stats server already running: " + url);

  // Both the stop command and the ended serving command report; one line is printed.
  const std::size_t before = peer.Messages().size();
  EXPECT_FALSE(peer.Command("/stats stop-server"));
  // The join must come before served is read, since the other thread writes it.
  serving.join();
  EXPECT_FALSE(peer.Deliver(served));
  const auto all = peer.Messages();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"Stopping stats server...", "Stats server stopped."}));
  EXPECT_FALSE(peer.State().server);
  EXPECT_FALSE(peer.Command("/stats stop-server"));
  EXPECT_EQ(peer.Messages().back(), "Stats server is not running.");
  EXPECT_FALSE(peer.Command("/stats"));
  EXPECT_EQ(peer.Messages().back(), "Usage: /stats server|stop-server|tui");
  // Subcommands are matched with case, so a capital letter gets the usage line.
  EXPECT_FALSE(peer.Command("/stats Server"));
  EXPECT_EQ(peer.Messages().back(), "Usage: /stats server|stop-server|tui");
}

TEST_F(StatsApp, TheDefaultAddressAndATakenPort) {
  // With a database present the start gets past the database check and fails on the port instead.
  Insert("2024-05-01T13:05:00Z", "openai", "gpt", 10, 850);
  // Hold 7878 ourselves when it is free, so the UI's start meets a taken port either way.
  auto db = stats::OpenStatsDB(DBPath());
  ASSERT_TRUE(db);
  stats::DashboardServer holder(*db, "127.0.0.1:7878");
  const bool held = static_cast<bool>(holder.Listen());
  // No statsAddr is set, so the start uses the default address, which the error has to name.
  App app(AppOptions{});
  StatsTestPeer peer(app);
  EXPECT_FALSE(peer.Command("/stats server"));
  EXPECT_TRUE(peer.Messages().back().starts_with("Failed to start stats server: "))
      << peer.Messages().back();
  EXPECT_NE(peer.Messages().back().find("127.0.0.1:7878"), std::string::npos)
      << peer.Messages().back();
  EXPECT_FALSE(peer.State().server);
  if (held) holder.Shutdown();
}

TEST_F(StatsApp, OverlayScrollsAndClamps) {
  App app(AppOptions{});
  StatsTestPeer peer(app);
  peer.Size(80, 10);
  EXPECT_FALSE(peer.Command("/stats tui"));
  EXPECT_TRUE(peer.State().overlayOpen);
  // Loading failed (no database): one error line.
  ASSERT_EQ(peer.State().overlayLines.size(), 1u);
  EXPECT_TRUE(peer.State().overlayLines[0].starts_with("Error: database not found"));

  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back("line " + std::to_string(i));
  // Delivers a loaded result by hand, replacing the error line without needing a database.
  peer.Deliver(statsOverlayLoadedMsg{lines, std::nullopt});
  peer.Key("pgdown");
  peer.Key("pgdown");
  // The key handler lets the offset run past the end; it is rendering that limits it.
  EXPECT_EQ(peer.State().overlayScroll, 20);
  // Rendering writes the limited offset back: 20 lines less 3 visible rows gives 17. The call
  // therefore has to precede the check below.
  const std::string box = peer.Overlay();
  // Height 10 with the two-line footer leaves three rows: the last three lines.
  EXPECT_EQ(peer.State().overlayScroll, 17);
  EXPECT_NE(box.find("line 17"), std::string::npos) << box;
  EXPECT_NE(box.find("line 19"), std::string::npos) << box;
  EXPECT_EQ(box.find("line 16"), std::string::npos) << box;
  EXPECT_NE(box.find("Stats  Up/Down:scroll  PgUp/PgDn:page  Esc:close"), std::string::npos);
  peer.Key("esc");
  EXPECT_FALSE(peer.State().overlayOpen);
  EXPECT_TRUE(peer.State().overlayLines.empty());
}

}  // namespace
}  // namespace quarn::tui::app
