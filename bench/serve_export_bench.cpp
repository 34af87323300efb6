// A session's NDJSON export and its trajectory page, over a 10,000-message session of a real
// sessions database, beside the sqlite3 command-line tool dumping the same rows as JSON; and
// the web UI's session list over 1,000 stored sessions. Counters: bytes per second of both
// exports (wall time), and the peak heap of one trajectory page.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>

#include "internal/agentruntime/session/composition.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/process.hpp"
#include "testsupport/temp_dir.hpp"

// C++ allocations are counted by the allocation functions below while a peak is being taken,
// so a release build can show one; SQLite's own allocations are not among them, and blocks
// from before that are freed meanwhile count against it. Outside a measurement the count
// costs one load, so the other benchmarks run as they would without it.
namespace {

// Puts counting versions behind the program's global allocation functions, then times four ways of
// reading stored sessions back. Every C++ allocation passes through Counted and every release
// through Uncounted, which touch the shared counters only while PeakHeapDuring has the flag set.
// The benchmarks share one fixture, built on first use, whose server reads the same directory the
// session managers wrote to. The command-line dump reads that directory's database file from a
// child process instead of going through the server.
std::atomic<bool> heap_counting{false};
std::atomic<long long> heap_now{0};
std::atomic<long long> heap_peak{0};

// Hands its argument back so it can wrap an allocation call directly; a null goes through
// uncounted and the caller decides whether to throw. The usable size is counted instead of the
// requested one because a release can ask for the same figure again from the pointer alone.
void* Counted(void* p) {
  if (!p || !heap_counting.load(std::memory_order_relaxed)) return p;
  long long size = static_cast<long long>(malloc_usable_size(p));
  long long now = heap_now.fetch_add(size, std::memory_order_relaxed) + size;
  long long peak = heap_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak` with the value now stored. If `now` is 500 and `peak` was
  // read as 300 while another thread stored 600, the exchange fails, 500 > 600 is false, and the
  // higher peak stays.
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void Uncounted(void* p) {
  if (!p) return;
  if (heap_counting.load(std::memory_order_relaxed)) {
    // The size has to be read before the block is freed.
    heap_now.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}

void* AllocOrThrow(size_t n) {
  // malloc(0) may return null, which would look like running out of memory, while operator new
  // must give a real pointer for size zero. One byte is asked for instead.
  void* p = Counted(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return p;
}

void* AlignedOrThrow(size_t n, std::align_val_t a) {
  size_t align = static_cast<size_t>(a);
  void* p =
      Counted(std::aligned_alloc(align, (std::max<size_t>(n, 1) + align - 1) / align * align));
  if (!p) throw std::bad_alloc();
  return p;
}

// The most C++ heap `body` held at once above what was held when it began.
size_t PeakHeapDuring(const std::function<void()>& body) {
  // The counters are reset before the flag goes up, so the peak is relative to this moment. They
  // are global: allocations by other threads during `body` count too, and two measurements must
  // not overlap. If `body` first frees 4096 older bytes and then takes 1000, heap_now is -3096 and
  // the peak stays 0.
  heap_now.store(0);
  heap_peak.store(0);
  heap_counting.store(true);
  body();
  heap_counting.store(false);
  return static_cast<size_t>(std::max<long long>(heap_peak.load(), 0));
}

}  // namespace

void* operator new(size_t n) { return AllocOrThrow(n); }
void* operator new[](size_t n) { return AllocOrThrow(n); }
// The nothrow forms report failure by returning null, which Counted passes on unchanged.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return Counted(std::malloc(n ? n : 1));
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Counted(std::malloc(n ? n : 1));
}
void* operator new(size_t n, std::align_val_t a) { return AlignedOrThrow(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return AlignedOrThrow(n, a); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Uncounted(p); }
// Memory from aligned_alloc is released with plain free, so the aligned forms need no path of
// their own. The size and alignment arguments are ignored.
void operator delete(void* p, std::align_val_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Uncounted(p); }

namespace quarn {
namespace {

namespace api = serve::openaiapi;

constexpr int kMessages = 10000;
constexpr int kListedSessions = 1000;

struct ExportFixture {
  testsupport::TempDir tmp;
  std::string sessions, big;
  std::shared_ptr<api::Server> server;

  ExportFixture() {
    sessions = (tmp / "sessions").string();
    std::filesystem::create_directories(sessions);
    auto settings = std::make_shared<config::Settings>();
    config::ProviderConfig pc;
    pc.api = "openai-chat";
    pc.baseUrl = "http://127.0.0.1:9";
    pc.apiKey = "sk-bench";
    config::ModelConfig m;
    m.id = "m1";
    m.name = "M1";
    pc.models.push_back(m);
    settings->providers["loop"] = pc;
    settings->defaultProvider = "loop";
    settings->defaultModel = "m1";
    settings->sessionDir = sessions;
    auto created =
        provider::factory::CreateWithOptions(*settings, "loop", "m1", std::nullopt, false);
    api::Server::Parts p;
    auto cfg = api::config::DefaultConfig();
    cfg.workingDir = tmp.path().string();
    p.cfg = std::make_shared<api::config::Config>(cfg);
    p.settings = settings;
    p.provider = created->provider;
    p.providerName = "loop";
    p.model = std::make_shared<provider::Model>(created->model);
    p.services = agentruntime::session::ComposeRuntimeServices(settings);
    server = std::make_shared<api::Server>(std::move(p));

    // Written into the directory the server was given as its sessionDir, so the server finds these
    // sessions by ID.
    auto log = session::Manager::New(tmp.path().string(), sessions);
    (void)log->Init();
    big = log->GetHeader()->ID;
    std::vector<provider::Message> batch;
    for (int i = 0; i < kMessages; ++i) {
      std::string text = "message " + std::to_string(i) + " with a line of ordinary text to export";
      // Odd numbers are assistant messages and even ones user messages, 5,000 of each, alternating
      // as in a conversation.
      batch.push_back(i % 2 ? provider::NewAssistantMessage(
                                  {provider::ContentBlock{.Type = "text", .Text = text}})
                            : provider::NewUserMessage(text));
    }
    (void)log->AppendMessages(batch);
    for (int i = 0; i < kListedSessions; ++i) {
      auto s = session::Manager::New(tmp.path().string(), sessions);
      (void)s->Init();
      (void)s->AppendMessage(provider::NewUserMessage("hello " + std::to_string(i)));
    }
  }
};

// The object is built at the first call and then reused. Callers fetch it before their timed loop,
// so filling the database stays out of the figures and out of the heap peak.
ExportFixture& Fixture() {
  static auto* f = new ExportFixture();
  return *f;
}

void BM_SessionExport(benchmark::State& state) {
  ExportFixture& f = Fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    // The handler is called directly with a recorder in place of a socket, so no network cost is
    // included. Request and recorder are new in each iteration, so the body size is that of one
    // export.
    httpserver::Request r;
    r.method = "GET";
    r.query = "include_descendants=false";
    r.ctx = Context::Background();
    httpserver::ResponseRecorder w;
    f.server->HandleSessionExport(w, r, f.big);
    bytes += w.body().size();
    benchmark::DoNotOptimize(w.body());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SessionExport)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows as JSON from the command-line tool, process start included.
void BM_SQLiteJSONDump(benchmark::State& state) {
  ExportFixture& f = Fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    ProcessOptions o;
    o.argv = {"sqlite3", "-json", (std::filesystem::path(f.sessions) / "sessions.db").string(),
              "SELECT * FROM entries WHERE session_id = '" + f.big + "' ORDER BY seq"};
    auto r = RunProcess(Context::Background(), o);
    // Covers both a tool that could not be started and one that ended with an error. The loop has
    // to be left by hand after SkipWithError.
    if (!r || r->exit_code != 0) {
      state.SkipWithError("sqlite3 is not available");
      return;
    }
    bytes += r->stdout_data.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// Wall time matters here: the work happens in a child process, whose CPU time is not in this
// thread's.
BENCHMARK(BM_SQLiteJSONDump)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrajectoryPage(benchmark::State& state) {
  ExportFixture& f = Fixture();
  size_t peak = 0;
  for (auto _ : state) {
    // The largest peak over all iterations is kept. The page is destroyed inside the measured
    // body, but the peak has already caught it at its full size.
    peak = std::max(peak, PeakHeapDuring([&] {
                      auto page = f.server->GetSessionTrajectory(f.big, "", 200);
                      benchmark::DoNotOptimize(page);
                    }));
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_TrajectoryPage)->Unit(benchmark::kMillisecond);

void BM_ListActiveSessions(benchmark::State& state) {
  ExportFixture& f = Fixture();
  for (auto _ : state) {
    auto rows = f.server->ListActiveSessions();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListActiveSessions)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn
