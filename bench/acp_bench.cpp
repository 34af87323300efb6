// The editor server as an editor meets it: the time from spawning `quarn acp` to the answer
// of `initialize`, beside the whole run of `quarn --version` in the same process, and the peak
// resident memory of a server that reads one 10 MiB line (GNU time). Needs the built binary:
// QUARN_BINARY, else the release build's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/acp_child.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

using quarn::bench::QuarnBinary;

// A configuration folder with a keyed loopback provider, so start-up warns about nothing.
struct acpBenchHome {
  quarn::testsupport::TempDir tmp;
  acpBenchHome() {
    tmp.Write("config/settings.json",
              R"({"defaultProvider":"loop","defaultModel":"m1","updateCheck":false,)"
              R"("providers":{"loop":{"api":"openai-chat","baseUrl":"http://127.0.0.1:9/v1",)"
              R"("apiKey":"sk-bench","models":[{"id":"m1"}]}}})");
    std::filesystem::create_directories(tmp.path() / "work");
  }
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) out.emplace_back(*e);
    out.push_back("QUARN_DIR=" + (tmp.path() / "config").string());
    out.push_back("HOME=" + tmp.path().string());
    out.push_back("LOOMCRAFTS_NO_UPDATE_CHECK=1");
    out.push_back("QUARN_RUNTIME_BUS_PORT=59301");
    return out;
  }
  std::string work() const { return (tmp.path() / "work").string(); }
};

// Spawns `argv` in `cwd`; stdin from `in_fd`, stdout to `out_fd`, stderr to /dev/null.
pid_t spawnWith(const std::vector<std::string>& args, const std::string& cwd,
                const std::vector<std::string>& env, int in_fd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Milliseconds from the spawn to the first line feed on stdout (the whole run for
// --version); the server's stdin closes after that, so it shuts down.
double timeToFirstLine(const std::vector<std::string>& args, const acpBenchHome& home,
                       const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = spawnWith(args, home.work(), home.env(), in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty()) (void)::write(in[1], input.data(), input.size());
  char buf[65536];
  double ms = -1;
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    if (std::string_view(buf, static_cast<size_t>(n)).find('\n') != std::string_view::npos) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count();
      break;
    }
  }
  ::close(in[1]);
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (ms < 0) {
    ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  return ms;
}

const std::string kInitializeLine =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})"
    "\n";

void BM_AcpSpawnToInitialize(benchmark::State& state) {
  acpBenchHome home;
  double acp_total = 0, version_total = 0;
  for (auto _ : state) {
    const double acp = timeToFirstLine({QuarnBinary(), "acp"}, home, kInitializeLine);
    const double version = timeToFirstLine({QuarnBinary(), "--version"}, home, "");
    state.SetIterationTime(acp / 1000);
    acp_total += acp;
    version_total += version;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["acp_ms"] = acp_total / n;
  state.counters["version_ms"] = version_total / n;
  state.counters["ratio"] = acp_total / version_total;
}
BENCHMARK(BM_AcpSpawnToInitialize)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Peak resident set of a server that reads initialize and one line of 10 MiB (counted with
// its line feed), in MiB, through GNU time.
void BM_AcpLargeLinePeakRSS(benchmark::State& state) {
  acpBenchHome home;
  const std::filesystem::path gnu_time = "/usr/bin/time";
  if (!std::filesystem::exists(gnu_time)) {
    state.SkipWithError("GNU time is not installed");
    return;
  }
  constexpr size_t kLine = 10485760;
  const std::string head =
      R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"text","text":")";
  const std::string tail = "\"}]}}\n";
  const auto input_path = home.tmp.path() / "input.ndjson";
  {
    std::ofstream f(input_path, std::ios::binary);
    f << kInitializeLine << head << std::string(kLine - head.size() - tail.size(), 'x') << tail;
  }
  const auto report = home.tmp.path() / "time.txt";
  double peak_mib = 0;
  for (auto _ : state) {
    int in = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = spawnWith({gnu_time.string(), "-v", "-o", report.string(), QuarnBinary(), "acp"},
                          home.work(), home.env(), in, out);
    ::close(in);
    ::close(out);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    std::ifstream r(report);
    std::string line;
    while (std::getline(r, line)) {
      const std::string key = "Maximum resident set size (kbytes): ";
      if (auto at = line.find(key); at != std::string::npos) {
        peak_mib = std::stod(line.substr(at + key.size())) / 1024;
      }
    }
  }
  state.counters["peak_MiB"] = peak_mib;
  state.counters["line_MiB"] = static_cast<double>(kLine) / (1 << 20);
  state.counters["ratio"] = peak_mib * (1 << 20) / static_cast<double>(kLine);
}
BENCHMARK(BM_AcpLargeLinePeakRSS)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
