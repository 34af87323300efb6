// The executable as a user meets it: whole-process start of --version and --help, and a
// print run against a loopback chat-completions server (time to the first byte on stdout,
// peak resident memory). Needs the built binary: QUARN_BINARY, else the release build's.
// scripts/bench-startup measures the same from outside, without building anything.
//
// BM_CliPrintRun also prints a phase table: one more run with --debug, whose timing line
// says when each start-up phase ended (on the monotonic clock this process shares), so that
// a slower start shows where the time went.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/util/json.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

extern char** environ;

namespace {

std::string binaryPath() {
  if (const char* b = std::getenv("QUARN_BINARY"); b && *b) return b;
  return (std::filesystem::path(QUARN_SOURCE_DIR) / "build/release/cmd/quarn/quarn").string();
}

struct childRun {
  double start_ms = 0;  // the spawn, on the steady clock
  double first_byte_ms = 0;
  double total_ms = 0;
  int status = -1;
};

// Runs the binary with `args` in `cwd` and `env` added, stdin from /dev/null; the first-byte
// time is when stdout first holds `marker` (any byte when empty). `prefix` goes before the
// binary on the command line; stderr goes to `stderr_path` when given.
childRun runChild(const std::vector<std::string>& args, const std::string& cwd,
                  const std::vector<std::string>& env_extra, const std::string& marker = "",
                  const std::vector<std::string>& prefix = {},
                  const std::string& stderr_path = "") {
  childRun r;
  int out[2];
  if (::pipe(out) != 0) return r;
  std::vector<std::string> storage = prefix;
  storage.push_back(binaryPath());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) env_storage.emplace_back(*e);
  env_storage.insert(env_storage.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path.empty() ? "/dev/null" : stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const auto start = std::chrono::steady_clock::now();
  r.start_ms = std::chrono::duration<double, std::milli>(start.time_since_epoch()).count();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return r;
  }
  char buf[4096];
  bool first = true;
  std::string seen;
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    if (first && seen.find(marker) != std::string::npos) {
      r.first_byte_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      first = false;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.total_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The binary's peak resident set in MB through GNU time, 0 without it. The kernel's figure
// for a child spawned from this process would include this process's own pages (they count
// until the exec), so a small forking program measures instead.
double peakRssMB(const std::vector<std::string>& args, const std::string& cwd,
                 const std::vector<std::string>& env_extra) {
  const std::filesystem::path gnu_time = "/usr/bin/time";
  if (!std::filesystem::exists(gnu_time)) return 0;
  quarn::testsupport::TempDir tmp;
  const std::string report = (tmp / "rss").string();
  runChild(args, cwd, env_extra, "", {gnu_time.string(), "-f", "%M", "-o", report});
  std::ifstream in(report);
  long kb = 0;
  in >> kb;
  return static_cast<double>(kb) / 1024.0;
}

void BM_CliStart(benchmark::State& state, std::vector<std::string> args) {
  if (!std::filesystem::exists(binaryPath())) {
    state.SkipWithError("quarn binary not built (set QUARN_BINARY)");
    return;
  }
  for (auto _ : state) {
    childRun r = runChild(args, "", {});
    if (r.status != 0) {
      state.SkipWithError("quarn exited with an error");
      return;
    }
    state.SetIterationTime(r.total_ms / 1000.0);
  }
  state.counters["peak_rss_MB"] = peakRssMB(args, "", {});
}
BENCHMARK_CAPTURE(BM_CliStart, version, std::vector<std::string>{"--version"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CliStart, help, std::vector<std::string>{"--help"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The phases of one print run, from the "[DEBUG] timing: main@<ms> <phase> <ms> ..." line the
// binary writes with --debug: the process start up to static initialisation, each marked
// phase, then the first text byte and the exit as seen from here.
void printPhaseTable(const childRun& run, const std::string& stderr_text) {
  size_t at = stderr_text.find("timing: main@");
  if (at == std::string::npos) {
    std::fprintf(stderr, "BM_CliPrintRun: no timing line in the --debug run\n");
    return;
  }
  std::istringstream line(stderr_text.substr(at + 13, stderr_text.find('\n', at) - at - 13));
  double main_at = 0;
  line >> main_at;
  std::vector<std::pair<std::string, double>> phases = {{"process start", main_at - run.start_ms}};
  double end = main_at;
  std::string name;
  for (double ms; line >> name >> ms;) {
    phases.emplace_back(name, ms);
    end += ms;
  }
  const double end_rel = end - run.start_ms;
  std::fprintf(stderr, "\nBM_CliPrintRun phases of one --debug run (ms):\n");
  double at_ms = 0;
  for (const auto& [phase, ms] : phases) {
    at_ms += ms;
    std::fprintf(stderr, "  %-14s %7.2f   (ends at %7.2f)\n", phase.c_str(), ms, at_ms);
  }
  std::fprintf(stderr, "  %-14s %7s   (at %7.2f)\n", "1st text byte", "", run.first_byte_ms);
  std::fprintf(stderr, "  %-14s %7.2f   (ends at %7.2f)\n", "exit", run.total_ms - end_rel,
               run.total_ms);
}

void BM_CliPrintRun(benchmark::State& state) {
  if (!std::filesystem::exists(binaryPath())) {
    state.SkipWithError("quarn binary not built (set QUARN_BINARY)");
    return;
  }
  quarn::testsupport::HttpTestServer server;
  server.On("POST", "/v1/chat/completions",
            // As the providers stream it: the usage comes with the last choice.
            quarn::testsupport::SseChunks(
                {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hello\"}}]}\n\n",
                 "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
                 "\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1,\"total_tokens\":6}}\n\n",
                 "data: [DONE]\n\n"}));
  quarn::testsupport::TempDir tmp;
  quarn::ordered_json settings = {{"defaultProvider", "loop"},
                                  {"defaultModel", "m1"},
                                  {"updateCheck", false},
                                  {"providers",
                                   {{"loop",
                                     {{"apiKey", "k"},
                                      {"baseUrl", server.url("/v1")},
                                      {"api", "openai-chat"},
                                      {"models", {{{"id", "m1"}, {"contextWindow", 128000}}}}}}}}};
  tmp.Write("config/settings.json", quarn::WriteJSON(settings));
  tmp.Write("work/.keep", "");
  const std::vector<std::string> env = {"QUARN_DIR=" + (tmp / "config").string(),
                                        "HOME=" + tmp.path().string(), "NO_PROXY=127.0.0.1"};
  const std::vector<std::string> args = {"-P", "--json", "hi"};
  const std::string work = (tmp / "work").string();
  // --version runs in turn with the print runs, so that both see the same machine load.
  std::vector<double> walls, first_bytes, versions;
  for (auto _ : state) {
    childRun r = runChild(args, work, env, "\"text_delta\"");
    if (r.status != 0) {
      state.SkipWithError("print run failed");
      return;
    }
    state.SetIterationTime(r.total_ms / 1000.0);
    walls.push_back(r.total_ms);
    first_bytes.push_back(r.first_byte_ms);
    versions.push_back(runChild({"--version"}, "", {}).total_ms);
  }
  state.counters["median_ms"] = median(walls);
  state.counters["first_byte_ms"] = median(first_bytes);
  state.counters["version_ms"] = median(versions);
  state.counters["x_version"] = median(walls) / std::max(median(versions), 1e-3);
  state.counters["peak_rss_MB"] = peakRssMB(args, work, env);

  std::vector<std::string> debug_args = args;
  debug_args.insert(debug_args.begin(), "--debug");
  const std::string err_path = (tmp / "stderr").string();
  childRun traced = runChild(debug_args, work, env, "\"text_delta\"", {}, err_path);
  std::ifstream err(err_path);
  std::stringstream text;
  text << err.rdbuf();
  printPhaseTable(traced, text.str());
}
BENCHMARK(BM_CliPrintRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
