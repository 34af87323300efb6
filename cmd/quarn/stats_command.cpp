/*
 * Reports usage statistics either as a text table or through a local web dashboard. Both ways
 * start by opening the database, from the given path or from the session directory in the
 * settings. The text report runs its queries first and then lays the results out in one table; the
 * dashboard binds its address, tries to open a browser on it and serves until stopped. The browser
 * is launched through a double fork, with a pipe that tells the parent whether the program really
 * started.
 */
#include "cmd/quarn/stats_command.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "cmd/quarn/aux_commands_table.hpp"
#include "internal/stats/dashboard_server.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cli {
namespace {

// Blank text becomes "-" so that a column never looks empty. Other text is returned untrimmed: " a
// " keeps its spaces.
std::string Cell(std::string_view text) {
  return TrimSpace(text).empty() ? std::string("-") : std::string(text);
}

// Prints the first five rows in the order given. Nothing is sorted here, so the query behind the
// rows decides which ones appear.
void PrintAggregates(TabWriter& table, std::string_view title, std::string_view first,
                     const std::vector<StatsAggregate>& rows, bool providers) {
  table.Write("\n" + std::string(title) + "\n");
  if (rows.empty()) {
    table.Write("  No data\n");
    return;
  }
  table.Write(std::string(first) + "\tRequests\tInput\tOutput\tTotal\n");
  std::size_t n = 0;
  for (const auto& row : rows) {
    if (n++ >= 5) break;
    std::string label;
    if (providers) {
      // A vendor used over two protocols gives two rows, such as "openai (chat)" and "openai
      // (responses)"; without a protocol the vendor stands alone.
      label = row.Protocol.empty() ? row.Vendor : row.Vendor + " (" + row.Protocol + ")";
    } else {
      label = row.Model.empty() ? row.Label : row.Model;
    }
    table.Write(Sprintf("%s\t%d\t%d\t%d\t%d\n", Cell(label), row.Requests, row.InputTokens,
                        row.OutputTokens, row.TotalTokens));
  }
}

}  // namespace

std::string formatStatsTime(const Time& t) {
  if (t.IsZero()) return "-";
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The format yields 19 characters for a four-digit year, which leaves ample room for the
  // terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string formatStatsDuration(std::int64_t ms) {
  if (ms <= 0) return "-";
  if (ms < 1000) return Sprintf("%dms", ms);
  // Seconds are the largest unit: 61000 gives "61.0s".
  return Sprintf("%.1fs", static_cast<double>(ms) / 1000.0);
}

Result<StatsDB> openStatsDB(const statsFlags& flags) {
  std::string path = flags.dbPath;
  // Settings are read only when no path was given, so an explicit database works even if the
  // settings cannot be loaded.
  if (path.empty()) {
    auto loaded = config::LoadSettingsWithMeta();
    if (!loaded) return Fail(Wrap(loaded.error(), "load settings"));
    path = JoinPath(loaded->settings.GetSessionDir(), "sessions.db");
  }
  auto db = OpenStatsDB(path);
  if (!db) return Fail(Wrap(db.error(), "open stats database"));
  return db;
}

std::string printStatsCLI(const StatsSummary& summary, const std::vector<StatsAggregate>& providers,
                          const std::vector<StatsAggregate>& models, const StatsRecentPage& recent) {
  // Tabs end the cells. The text gathers in the table and comes out as a whole at Flush.
  TabWriter table(0, 2);
  table.Write("LoomCrafts Stats\n\n");
  table.Write(Sprintf("Requests:\t%d\n", summary.TotalRequests));
  table.Write(Sprintf("Input tokens:\t%d\n", summary.InputTokens));
  table.Write(Sprintf("Output tokens:\t%d\n", summary.OutputTokens));
  table.Write(Sprintf("Total tokens:\t%d\n", summary.TotalTokens));
  PrintAggregates(table, "By Provider", "Provider", providers, true);
  PrintAggregates(table, "By Model", "Model", models, false);
  table.Write("\nRecent Requests\n");
  if (recent.Items.empty()) {
    table.Write("  No data\n");
  } else {
    table.Write("Time\tProvider\tProtocol\tModel\tInput\tOutput\tDuration\n");
    for (const auto& e : recent.Items) {
      table.Write(Sprintf("%s\t%s\t%s\t%s\t%d\t%d\t%s\n", formatStatsTime(e.Timestamp),
                          Cell(e.Vendor), Cell(e.Protocol), Cell(e.Model), e.InputTokens,
                          e.OutputTokens, formatStatsDuration(e.DurationMs)));
    }
  }
  return table.Flush();
}

Status runStatsCLI(std::ostream& out, const statsFlags& flags) {
  auto db = QUARN_TRY(openStatsDB(flags));
  // A default query sets no dates or filters, so the totals cover the whole database.
  StatsQuery all;
  auto summary = QUARN_TRY_WRAP(db.Summary(all), "query summary");
  auto providers = QUARN_TRY_WRAP(db.ByProvider(all), "query providers");
  auto models = QUARN_TRY_WRAP(db.ByModel(all), "query models");
  auto recent = QUARN_TRY_WRAP(db.RecentFiltered(all, 1, 10), "query recent requests");
  // All four queries have succeeded by now; a failed one returns earlier and leaves `out`
  // untouched.
  out << printStatsCLI(summary, providers, models, recent);
  // Pushes buffered text out first, so that a failed write shows in the stream state tested below.
  out.flush();
  db.Close();
  if (!out) return Fail("write stats report: output failed");
  return Ok();
}

// Starts `program` as a grandchild in a session of its own and reaps the intermediate
// child at once: the opener (and the browser it may become) outlives this process without
// a zombie or a thread left behind.
static Status startDetachedOpener(const std::string& program, const std::vector<std::string>& argv) {
  // Built before the fork, because a child forked from a threaded process should not allocate
  // memory before exec. The pointers borrow from `argv`, and execv needs the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  // Close-on-exec makes the pipe a success signal: a working execv closes the last write end and
  // the parent reads end of file, while a failed one leaves time to send errno.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(ErrnoError("start", argv[0], errno));
  pid_t child = ::fork();
  if (child < 0) {
    // Saved at once, since the close calls may change errno.
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return Fail(ErrnoError("start", argv[0], e));
  }
  if (child == 0) {
    ::close(pipefd[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // The opener gets /dev/null for its standard streams, so its output does not land in the
      // user's terminal.
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execv(program.c_str(), args.data());
      // Reached only if execv failed. `_exit` then ends the process without flushing stdio buffers
      // or running exit handlers copied from the parent.
      int e = errno;
      (void)!::write(pipefd[1], &e, sizeof e);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  ::close(pipefd[1]);
  int status = 0;
  // Repeats the wait when a signal interrupts it. The child exits right after its fork, so this is
  // short.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  // Waits until the grandchild has either become the opener (0 bytes) or sent its errno. The
  // parent closed its own write end above; otherwise end of file would never come.
  ssize_t n = ::read(pipefd[0], &exec_errno, sizeof exec_errno);
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    return Fail(ErrnoError("exec", program, exec_errno));
  }
  // Exit status 1 means that the second fork failed, in which case nothing was written to the
  // pipe.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail("start " + argv[0] + ": fork failed");
  return Ok();
}

Status openURLInDefaultBrowser(std::string_view url) {
  const char* path_env = std::getenv("PATH");
  const std::string path_list = path_env ? path_env : "";
  const std::vector<std::vector<std::string>> openers = {
      {"xdg-open", std::string(url)},
      {"gio", "open", std::string(url)},
      {"sensible-browser", std::string(url)}};
  // Only a missing program moves on to the next one. The first one found is final, even if
  // starting it fails. The URL is an argument of its own and passes through no shell, so it needs
  // no quoting.
  for (const auto& argv : openers) {
    auto program = LookPath(argv[0], path_list);
    if (!program) continue;
    return startDetachedOpener(*program, argv);
  }
  return Fail("no browser opener found");
}

Status runStatsServer(const statsFlags& flags, std::ostream& err,
                      const std::function<void(const std::string&)>& on_listening,
                      const Context& stop) {
  auto db = QUARN_TRY(openStatsDB(flags));
  DashboardServer server(db, flags.addr);
  // Binding comes first because the URL needs the real address: with port 0 the system picks the
  // port only now. A browser that connects before Serve runs waits in the socket's queue.
  if (Status st = server.Listen(); !st) return Fail(Wrap(st.error(), "listen stats server"));
  const std::string url = "http://" + server.Address();
  if (!flags.noBrowserOpen) {
    if (Status opened = openURLInDefaultBrowser(url); !opened) {
      err << "stats dashboard: could not open browser: " << opened.error().message() << "\n"
          << "stats dashboard: open " << url << " manually\n";
      err.flush();
    }
  }
  if (on_listening) on_listening(url);
  // Registered after the callback, which may itself have cancelled `stop`; the server must then
  // still end. `reg` is declared after `server` and so is destroyed before it.
  auto reg = stop.OnCancel([&server] { server.Shutdown(); });
  Status served = server.Serve();
  db.Close();
  return served;
}

}  // namespace quarn::cli
