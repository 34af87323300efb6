// Extension methods of the editor server as an editor meets them: a `quarn/session/listAll`
// page of 50 over 5,000 stored sessions, beside the sqlite3 command-line tool selecting the
// same rows from the same database, and a 10 MiB attachment fetch with the server's peak
// resident memory against the file's size. Needs the built binary: QUARN_BINARY, else the
// release build's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/platform/platform.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/process.hpp"
#include "testsupport/temp_dir.hpp"

extern char** environ;

namespace {

namespace hub = quarn::agentruntime::session;
using ExtClock = std::chrono::steady_clock;

std::string extBenchBinary() {
  if (const char* b = std::getenv("QUARN_BINARY"); b && *b) return b;
  return (std::filesystem::path(QUARN_SOURCE_DIR) / "build/release/cmd/quarn/quarn").string();
}

double extMsSince(ExtClock::time_point start) {
  return std::chrono::duration<double, std::milli>(ExtClock::now() - start).count();
}

double extMedian(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// A configuration folder with a loopback provider that is never called, shared with this
// process through the environment.
struct extBenchHome {
  quarn::testsupport::TempDir tmp;
  extBenchHome() {
    tmp.Write("config/settings.json",
              R"({"defaultProvider":"loop","defaultModel":"m1","updateCheck":false,)"
              R"("providers":{"loop":{"api":"openai-chat","baseUrl":"http://127.0.0.1:9/v1",)"
              R"("apiKey":"sk-bench","models":[{"id":"m1"}]}}})");
    std::filesystem::create_directories(tmp.path() / "work");
    ::setenv("QUARN_DIR", (tmp.path() / "config").c_str(), 1);
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::setenv("LOOMCRAFTS_NO_UPDATE_CHECK", "1", 1);
    ::setenv("QUARN_RUNTIME_BUS_PORT", "59303", 1);
  }
  std::string work() const { return (tmp.path() / "work").string(); }
};

// A `quarn acp` child spoken to line by line.
class extBenchChild {
 public:
  explicit extBenchChild(const std::string& cwd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::string bin = extBenchBinary(), acp = "acp";
    char* argv[] = {bin.data(), acp.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~extBenchChild() {
    ::close(in_);
    std::string rest;
    while (readLine(rest)) {
    }
    ::close(out_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  // Sends one line; the first line that answers `id` ("" when the output ends).
  std::string call(const std::string& line, const std::string& id) {
    const std::string text = line + "\n";
    (void)::write(in_, text.data(), text.size());
    const std::string marker = "\"id\":" + id + ",";
    std::string got;
    while (readLine(got)) {
      if (got.find(marker) != std::string::npos) return got;
    }
    return "";
  }
  // A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
  long statusKB(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0)
        return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
  }

 private:
  bool readLine(std::string& line) {
    line.clear();
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

const std::string kExtInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})";

std::string extCursor(int index) {
  // "acp-v1:<index>" in URL-safe Base64 without padding, as the server writes it.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string in = "acp-v1:" + std::to_string(index);
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (i + 1 < in.size()) out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

// Pages at several depths of the catalogue; the median of the round trips.
void BM_AcpListAllPage(benchmark::State& state) {
  extBenchHome home;
  const std::string dir = quarn::platform::SessionDir();
  for (int i = 0; i < 5000; ++i) {
    auto m = quarn::session::Manager::New(home.work() + "/p" + std::to_string(i % 40), dir);
    if (!m->Init()) {
      state.SkipWithError("seeding the sessions failed");
      return;
    }
  }
  extBenchChild child(home.work());
  child.call(kExtInit, "1");
  std::vector<double> pages, cli;
  int rpc_id = 10;
  for (auto _ : state) {
    const int offset = (rpc_id * 50) % 5000;
    const std::string n = std::to_string(rpc_id++);
    auto start = ExtClock::now();
    const std::string page =
        child.call(R"({"jsonrpc":"2.0","id":)" + n +
                       R"(,"method":"quarn/session/listAll","params":{"cursor":")" +
                       extCursor(offset) + R"("}})",
                   n);
    const double ms = extMsSince(start);
    if (page.find("\"sessions\"") == std::string::npos) {
      state.SkipWithError(("listAll failed: " + page.substr(0, 300)).c_str());
      return;
    }
    state.SetIterationTime(ms / 1000);
    pages.push_back(ms);

    // The same 50 rows of the same ordering, selected by the command-line tool.
    quarn::ProcessOptions o;
    o.argv = {"sqlite3", dir + "/sessions.db",
              "SELECT s.id, s.cwd, s.timestamp, s.parent_session FROM sessions s ORDER BY "
              "s.timestamp DESC "
              "LIMIT 50 OFFSET " +
                  std::to_string(offset)};
    start = ExtClock::now();
    auto r = quarn::RunProcess(quarn::Context::Background(), o);
    cli.push_back(extMsSince(start));
    if (!r || r->exit_code != 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
  }
  state.counters["page_p50_ms"] = extMedian(pages);
  state.counters["sqlite3_cli_p50_ms"] = extMedian(cli);
}
BENCHMARK(BM_AcpListAllPage)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// One 10 MiB fetch per fresh server; the growth of its peak resident set over its resident
// set before the fetch, against the file's size.
void BM_AcpFetch10MiB(benchmark::State& state) {
  extBenchHome home;
  const std::string dir = quarn::platform::SessionDir();
  auto m = quarn::session::Manager::New(home.work(), dir);
  if (!m->Init()) {
    state.SkipWithError("session failed");
    return;
  }
  const std::string sid = m->GetHeader()->ID;
  const std::string data(10485760, 'x');
  hub::artifactSource source;
  source.Kind = "file";
  source.Filename = "big.bin";
  source.MediaType = "application/octet-stream";
  source.Size = static_cast<int64_t>(data.size());
  source.Opener = [&](const quarn::Context&) -> quarn::Result<hub::OpenedSource> {
    hub::OpenedSource out;
    out.Reader = hub::NewStringReader(data);
    out.Size = static_cast<int64_t>(data.size());
    return out;
  };
  auto service = hub::NewAttachmentService(dir, hub::kMaxImageBytes, hub::kMaxFileBytes,
                                           hub::kAttachmentRetention);
  auto stored = (*service)->acceptArtifact(quarn::Context::Background(), sid, "", source);
  if (!stored) {
    state.SkipWithError(stored.error().message().c_str());
    return;
  }
  double ratio_max = 0, ms_total = 0;
  for (auto _ : state) {
    extBenchChild child(home.work());
    child.call(kExtInit, "1");
    const long before = child.statusKB("VmRSS");
    const auto start = ExtClock::now();
    const std::string got = child.call(
        R"({"jsonrpc":"2.0","id":2,"method":"quarn/attachment/fetch","params":{"sessionId":")" +
            sid + R"(","attachmentId":")" + stored->ID + R"("}})",
        "2");
    const double ms = extMsSince(start);
    const long peak = child.statusKB("VmHWM");
    if (got.find("contentBase64") == std::string::npos) {
      state.SkipWithError(("fetch failed: " + got.substr(0, 300)).c_str());
      return;
    }
    state.SetIterationTime(ms / 1000);
    ms_total += ms;
    ratio_max = std::max(ratio_max, static_cast<double>(peak - before) * 1024 / data.size());
  }
  state.counters["fetch_ms"] = ms_total / static_cast<double>(state.iterations());
  state.counters["peak_growth_over_file"] = ratio_max;
}
BENCHMARK(BM_AcpFetch10MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
