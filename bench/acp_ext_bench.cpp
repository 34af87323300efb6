// Extension methods of the editor server as an editor meets them: a `quarn/session/listAll`
// page of 50 over 5,000 stored sessions, beside the sqlite3 command-line tool selecting the
// same rows from the same database, and a 10 MiB attachment fetch with the server's peak
// resident memory against the file's size. Needs the built binary: QUARN_BINARY, else the
// release build's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/acp_child.hpp"
#include "bench/timing.hpp"
#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/platform/platform.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

namespace hub = quarn::agentruntime::session;
using ExtClock = std::chrono::steady_clock;
using quarn::bench::AcpChild;
using quarn::bench::Median;
using quarn::bench::MsSince;

// The folders of these benchmarks, with the runtime bus on a port of their own.
struct extBenchHome : quarn::bench::LoopbackHome {
  extBenchHome() : LoopbackHome("59303") {}
};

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
  AcpChild child(home.work());
  child.initialize();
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
    const double ms = MsSince(start);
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
    cli.push_back(MsSince(start));
    if (!r || r->exit_code != 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
  }
  state.counters["page_p50_ms"] = Median(pages);
  state.counters["sqlite3_cli_p50_ms"] = Median(cli);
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
    AcpChild child(home.work());
    child.initialize();
    const long before = child.statusKB("VmRSS");
    const auto start = ExtClock::now();
    const std::string got = child.call(
        R"({"jsonrpc":"2.0","id":2,"method":"quarn/attachment/fetch","params":{"sessionId":")" +
            sid + R"(","attachmentId":")" + stored->ID + R"("}})",
        "2");
    const double ms = MsSince(start);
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
