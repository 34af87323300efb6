// The web UI's run submission: POST /api/sessions/{id}/runs on a warm session to its 202, over
// real HTTP to the API server of this process with a loopback provider, beside print mode's
// time from its start to its durable begin (the --debug timing line of the built binary).
// Also the threads and open files after the first run and after 200 runs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/serve/openaiapi/run.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace api = serve::openaiapi;

// The timed submissions are numbered 1 to 200, as number 0 is the warm-up. With 200 samples the
// 99th percentile is the second slowest request, so one outlier does not set it.
constexpr int kRuns = 200;

// Counts the names in a directory that do not start with a dot, which leaves out "." and "..".
// Under /proc/self/fd the descriptor opened here to read the directory is counted too. It is there
// in both the first and the last count, so the difference between them stays right. A directory
// that cannot be opened counts as 0.
size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Takes the samples by value, so that sorting leaves the caller's vector in its order. No samples
// give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The rank is cut down to a whole index: for 200 samples, 0.5 gives index 100 and 0.99 gives
  // index 198. The clamp keeps p = 1 inside the vector.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string binaryPath() {
  if (const char* b = std::getenv("QUARN_BINARY")) return b;
  return (std::filesystem::path(QUARN_SOURCE_DIR) / "build/release/cmd/quarn/quarn").string();
}

// Print mode's milliseconds from its static initialisation to the end of its durable begin.
double printBeginMs(const testsupport::TempDir& tmp) {
  // The child reads the settings and the work directory that the benchmark wrote, so the provider
  // must still be listening when this is called.
  ProcessOptions o;
  o.argv = {binaryPath(), "--debug", "-P", "hello"};
  o.cwd = (tmp / "work").string();
  o.extra_env = {"QUARN_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                 "LOOMCRAFTS_NO_UPDATE_CHECK=1", "NO_PROXY=127.0.0.1"};
  o.timeout = 60s;
  auto r = RunProcess(Context::Background(), o);
  if (!r) return -1;
  size_t at = r->stderr_data.find("timing: main@");
  if (at == std::string::npos) return -1;
  // The marker is 13 characters long, and the text taken ends at the newline, so later output is
  // not read as stages.
  std::istringstream line(r->stderr_data.substr(at + 13, r->stderr_data.find('\n', at) - at - 13));
  double main_at = 0, sum = 0;
  line >> main_at;
  std::string name;
  // Stages are pairs of a name and its milliseconds, added up to and including "begin": "a 2 b 3
  // begin 4" gives 9. A line that ends before "begin" falls through to -1.
  for (double ms; line >> name >> ms;) {
    sum += ms;
    if (name == "begin") return sum;
  }
  return -1;
}

// The figures of interest are the counters. The benchmark's own time also covers the wait for each
// run to finish, while the latencies come from a clock around the single request.
void BM_ServeSubmitTo202(benchmark::State& state) {
  testsupport::TempDir tmp;
  testsupport::HttpTestServer provider;
  provider.On("POST", "/v1/chat/completions", testsupport::Answer("ok"));
  ordered_json settings = {{"defaultProvider", "loop"},
                           {"defaultModel", "m1"},
                           {"providers",
                            {{"loop",
                              {{"apiKey", "sk-loop"},
                               {"baseUrl", provider.url("/v1")},
                               {"api", "openai-chat"},
                               {"models", {{{"id", "m1"}, {"contextWindow", 64000}}}}}}}},
                           {"retry", {{"enabled", false}}},
                           {"updateCheck", false}};
  // Written before the server starts, because the provider's address, known only at run time,
  // reaches both the server and print mode through this file.
  tmp.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  tmp.Write("work/.keep", "");
  ::setenv("QUARN_DIR", (tmp / "config").string().c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);

  // The mutex guards the address and the finished count, which the server's callbacks write. All
  // of these are declared before the server thread, so they are destroyed after it has been
  // joined.
  std::mutex mu;
  std::condition_variable cv;
  std::string addr;
  int finished = 0;
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  api::APIRunOptions opts;
  // Port 0 lets the system choose a free port; the real address arrives through OnListening.
  opts.Port = "127.0.0.1:0";
  opts.WorkDir = (tmp / "work").string();
  opts.Shutdown = stop;
  opts.OnListening = [&](const std::string& a) {
    std::lock_guard l(mu);
    addr = a;
    cv.notify_all();
  };
  opts.RunComplete = [&](const std::string&, const std::string&, const std::string&,
                         const std::string&) {
    std::lock_guard l(mu);
    ++finished;
    cv.notify_all();
  };
  std::jthread server([&] { (void)api::Run("bench", opts); });
  {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 30s, [&] { return !addr.empty(); })) {
      state.SkipWithError("the server did not start");
      // The thread's destructor joins on return, so the server has to be told to stop first or the
      // return would hang.
      cancel();
      return;
    }
  }
  // Sends run i and gives back the milliseconds to its 202, or -1 if it was not accepted. It then
  // waits for the run to be reported finished, so that the next submission does not meet one still
  // running.
  auto submit = [&](int i) -> double {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://" + addr + "/api/sessions/bench-1/runs";
    req.proxy = "";
    req.body = R"({"message":"run )" + std::to_string(i) + R"("})";
    req.headers.Set("Content-Type", "application/json", true);
    // The previous run's lease is given back just after it is reported finished: a 409 in
    // that moment is asked again, and only the accepted request is timed.
    double ms = -1;
    // With 5 ms between tries, a session that stays busy is given up after at least two seconds.
    for (int attempt = 0; attempt < 400; ++attempt) {
      // The clock starts anew for each try, which keeps refused tries and the sleeps out of the
      // result.
      auto t0 = std::chrono::steady_clock::now();
      auto res = HttpClient::Default().Do(Context::Background(), req);
      const double took =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
              .count();
      if (res && res->status == 202) {
        ms = took;
        break;
      }
      if (!res || res->status != 409) return -1;
      std::this_thread::sleep_for(5ms);
    }
    if (ms < 0) return -1;
    std::unique_lock l(mu);
    // Runs count from 0, so run i is over when i + 1 have finished: the warm-up waits for 1, the
    // last run for 201.
    cv.wait_for(l, 30s, [&] { return finished >= i + 1; });
    return ms;
  };
  // The first run warms the session (and gets its title asked for).
  submit(0);
  // A run is reported finished a little before it has let go of everything, so the counts are
  // taken after a pause, here and after the last run.
  std::this_thread::sleep_for(500ms);
  const size_t threads_first = countEntries("/proc/self/task");
  const size_t files_first = countEntries("/proc/self/fd");
  std::vector<double> latencies;
  for (auto _ : state) {
    latencies.clear();
    for (int i = 1; i <= kRuns; ++i) {
      double ms = submit(i);
      if (ms < 0) {
        state.SkipWithError("a submission was refused");
        break;
      }
      latencies.push_back(ms);
    }
  }
  std::this_thread::sleep_for(500ms);
  const size_t threads_after = countEntries("/proc/self/task");
  const size_t files_after = countEntries("/proc/self/fd");
  // The server is stopped and joined before print mode starts, so that the child does not compete
  // with it for the same config directory.
  cancel();
  server.join();
  double print_begin = printBeginMs(tmp);
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["print_begin_ms"] = print_begin;
  state.counters["threads_first"] = static_cast<double>(threads_first);
  state.counters["threads_after"] = static_cast<double>(threads_after);
  state.counters["files_first"] = static_cast<double>(files_first);
  state.counters["files_after"] = static_cast<double>(files_after);
}
// One iteration only: the run numbers start at 1 again in each pass while the finished count goes
// on, so in a second pass submit would no longer wait for its run.
BENCHMARK(BM_ServeSubmitTo202)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn
