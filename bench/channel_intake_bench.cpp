// Channel message intake under load, on the scripted provider and a real sessions database:
// 50 chats answered at once beside one chat alone (the p99 reply latency of the crowd should
// stay within three times the lone chat's), and 200 messages queued behind one busy chat
// (threads and resident memory while they wait).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/resource.h>

#include "internal/agent/agent_test_support.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/busy.hpp"
#include "internal/db/connection.hpp"
#include "internal/db/stats.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

namespace at = agent::testing;
using serve::channels::Dispatcher;

// Measures how long the channel dispatcher takes to answer messages and what the replies cost in
// CPU, database use, threads and memory. benchChannelEnv sets up a temporary home, a scripted
// provider and a dispatcher, and replyMillis sends one message through it and blocks until the
// delivery returns. costMeter takes a baseline when constructed, and per() divides the growth
// since then by the number of replies. The first benchmark warms the sessions, measures one lone
// reply, then 50 at once. The second holds one chat's reply open while 200 more messages for that
// chat wait.
struct benchChannelEnv {
  testsupport::TempDir tmp;
  // Members are initialised in declaration order, so tmp must stay above home and sessionDir,
  // which build their paths from it. Destruction runs in reverse, so the directory goes last.
  testsupport::ScopedEnv home{"QUARN_DIR", (tmp.path() / "home").c_str()};
  std::shared_ptr<Dispatcher> d;
  std::string sessionDir = (tmp.path() / "sessions").string();

  explicit benchChannelEnv(std::vector<at::Script> scripts) {
    std::filesystem::create_directories(tmp.path() / "home");
    std::filesystem::create_directories(tmp.path() / "work");
    auto cfg = serve::channels::DefaultConfig();
    cfg.WorkDir = (tmp.path() / "work").string();
    cfg.DefaultModel = "m1";
    // Covers chat-0 to chat-63. The benchmarks use chat-0 to chat-49 and chat-61, and a new chat
    // id must fall in this range to be on the list.
    for (int i = 0; i < 64; ++i) cfg.Wechat.AllowedUsers.push_back("chat-" + std::to_string(i));
    auto settings = std::make_shared<config::Settings>();
    settings->sessionDir = sessionDir;
    auto model = std::make_shared<provider::Model>();
    model->ID = "m1";
    model->ContextWindow = 64000;
    model->MaxTokens = 4096;
    model->Input = {"text"};
    Dispatcher::Options options;
    options.allow = std::shared_ptr<config::AllowConfig>(config::LoadAllow());
    options.services = agentruntime::session::ComposeRuntimeServices(settings);
    options.provider = std::make_shared<at::ScriptedProvider>(std::move(scripts));
    options.model = model;
    d = *Dispatcher::NewDispatcher(std::move(cfg), settings, options);
  }
  // Runs before any member is destroyed, so the dispatcher closes while its directories and
  // environment variable still exist.
  ~benchChannelEnv() { d->Close(); }

  // Statements run on the sessions database's connection so far.
  db::detail::StatementCacheCounters statements() {
    auto database = dao::openExistingSessionDB(sessionDir);
    if (!database || !*database) return {};
    auto lease = (*database)->connection()->Acquire(Context::Background());
    if (!lease) return {};
    return (*database)->connection()->StatementCacheHeld(*lease);
  }

  // The sessions database connection's figures so far.
  db::detail::PoolCounters pool() {
    auto database = dao::openExistingSessionDB(sessionDir);
    if (!database || !*database) return {};
    return (*database)->connection()->Pool();
  }

  // Returns -1 when the delivery fails, which sorts below every real time, so a negative figure in
  // the counters means a failed reply.
  double replyMillis(const std::string& chat, const std::string& id) {
    messaging::InboundMessage msg;
    msg.Platform = "wechat";
    msg.ChatID = msg.UserID = chat;
    msg.MessageID = id;
    msg.Text = "hello";
    auto start = std::chrono::steady_clock::now();
    auto got = d->HandleDelivery(Context::Background(), msg);
    auto took = std::chrono::steady_clock::now() - start;
    if (!got) return -1;
    return std::chrono::duration<double, std::milli>(took).count();
  }
};

std::vector<at::Script> answers(int n) {
  std::vector<at::Script> out;
  for (int i = 0; i < n; ++i) out.push_back(at::Answer({at::Text("hi"), at::Done()}));
  return out;
}

// CPU time of the whole process so far (every thread), in milliseconds.
double processCpuMillis() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double millis(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// What a stretch of replies cost: CPU, the database connection's exclusive holds and the
// transactions begun.
struct replyCost {
  double cpu_ms = 0;
  double hold_ms = 0;
  double holds = 0;
  double transactions = 0;
};

struct costMeter {
  benchChannelEnv& env;
  // The baselines are taken here, at construction, so a meter must be created right before the
  // stretch it measures. CPU time is that of the whole process, so unrelated work running
  // meanwhile is counted too.
  double cpu = processCpuMillis();
  db::detail::PoolCounters pool = env.pool();
  std::int64_t begins = db::BeginWaitStats().count;

  replyCost per(int replies) {
    const auto now = env.pool();
    const double n = replies;
    return {.cpu_ms = (processCpuMillis() - cpu) / n,
            .hold_ms = millis(now.hold_duration - pool.hold_duration) / n,
            .holds = static_cast<double>(now.hold_count - pool.hold_count) / n,
            .transactions = static_cast<double>(db::BeginWaitStats().count - begins) / n};
  }
};

// Picks the nearest rank from a sorted copy; v must not be empty. With 50 values, p = 0.99 gives
// 48.51 + 0.5, index 49, which is the slowest reply, and p = 0.50 gives index 25.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void BM_ChannelIntakeFiftyChats(benchmark::State& state) {
  constexpr int kChats = 50;
  double lone = 0, p99 = 0, p50 = 0, per_reply = 0, prepared_per_reply = 0;
  replyCost lone_cost, crowd_cost;
  for (auto _ : state) {
    // One script per delivery: 50 warm-ups, one warm-up and one lone reply for chat-61, and 50
    // crowd replies make 102. Adding a delivery means adding a script.
    benchChannelEnv env(answers(2 * kChats + 2));
    // Every chat has its session already: the figures are those of a reply, not of a
    // session's first build.
    for (int i = 0; i < kChats; ++i) env.replyMillis("chat-" + std::to_string(i), "warm");
    env.replyMillis("chat-61", "warm");
    {
      costMeter meter{env};
      lone = env.replyMillis("chat-61", "lone");
      lone_cost = meter.per(1);
    }
    // statements() takes a lease on the connection itself, so it is called before the crowd meter
    // starts and again only after per() has read it. That keeps its own lease out of the crowd's
    // hold figures.
    const auto statements_before = env.statements();
    costMeter crowd{env};
    // Sized in advance so that each thread writes only its own element and needs no lock; the
    // joins below make the values ready to read.
    std::vector<double> took(kChats, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChats; ++i) {
      threads.emplace_back([&, i] {
        took[i] = env.replyMillis("chat-" + std::to_string(i), "m-" + std::to_string(i));
      });
    }
    for (auto& t : threads) t.join();
    crowd_cost = crowd.per(kChats);
    const auto statements_after = env.statements();
    prepared_per_reply =
        static_cast<double>(statements_after.prepared - statements_before.prepared) / kChats;
    per_reply = static_cast<double>(statements_after.prepared + statements_after.reused -
                                    statements_before.prepared - statements_before.reused) /
                kChats;
    p99 = percentile(took, 0.99);
    p50 = percentile(took, 0.50);
  }
  state.counters["lone_ms"] = lone;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["p99_over_lone"] = lone > 0 ? p99 / lone : 0;
  // Where the crowd's p99 cannot go below, from the lone reply's own costs: the connection is
  // held by one reply at a time, so the last of 50 waits for 50 holds; and 50 replies' CPU
  // shares the machine's cores. 3x the lone reply is reachable only when both stay below it.
  const double cores = std::max(1u, std::thread::hardware_concurrency());
  state.counters["lone_cpu_ms"] = lone_cost.cpu_ms;
  state.counters["lone_db_hold_ms"] = lone_cost.hold_ms;
  state.counters["lone_db_holds"] = lone_cost.holds;
  state.counters["lone_transactions"] = lone_cost.transactions;
  state.counters["crowd_cpu_ms_per_reply"] = crowd_cost.cpu_ms;
  state.counters["crowd_db_hold_ms_per_reply"] = crowd_cost.hold_ms;
  state.counters["crowd_transactions_per_reply"] = crowd_cost.transactions;
  // For example, a lone reply of 10 ms with 1 ms of hold and 4 ms of CPU on 8 cores gives floors
  // of 50 ms and 25 ms. floor_over_lone is then 5, so three times the lone reply would be out of
  // reach.
  const double floor_db = kChats * lone_cost.hold_ms;
  const double floor_cpu = kChats * lone_cost.cpu_ms / cores;
  state.counters["floor_db_ms"] = floor_db;
  state.counters["floor_cpu_ms"] = floor_cpu;
  state.counters["floor_over_lone"] = lone > 0 ? std::max(floor_db, floor_cpu) / lone : 0;
  state.counters["statements_per_reply"] = per_reply;
  state.counters["prepared_per_reply"] = prepared_per_reply;
  // Waits for the database's write lock (busy retries pause 200 ms and more).
  state.counters["db_busy_retries"] = static_cast<double>(db::BusyRetryStats().hits);
  state.counters["db_begin_wait_max_ms"] =
      std::chrono::duration<double, std::milli>(db::BeginWaitStats().max).count();
  for (const auto& pool : db::PoolStats()) {
    state.counters["wait_ms_" + pool.Path] = static_cast<double>(pool.WaitDurationMillis);
    state.counters["waits_" + pool.Path] = static_cast<double>(pool.WaitCount);
  }
}
BENCHMARK(BM_ChannelIntakeFiftyChats)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads one number from Linux's process status: a line such as "VmRSS:   5120 kB" gives 5120, as
// stoll skips leading blanks and stops at the unit. Returns -1 when the file or field is absent.
int64_t procStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

void BM_ChannelIntakeQueuedBehindBusyChat(benchmark::State& state) {
  constexpr int kQueued = 200;
  int64_t threads_before = 0, threads_waiting = 0, rss_before = 0, rss_waiting = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, entered = false;
    std::vector<at::Script> scripts;
    // The first script blocks its reply until open is set. It captures the mutex, condition
    // variable and flags by reference, so they must be declared before env and outlive it.
    scripts.push_back([&](const Context&, Channel<provider::StreamEvent>& out) {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      out.Send(at::Text("busy"));
      out.Send(at::Done());
    });
    for (auto& s : answers(kQueued)) scripts.push_back(std::move(s));
    benchChannelEnv env(std::move(scripts));
    threads_before = procStatus("Threads");
    rss_before = procStatus("VmRSS");
    std::thread busy([&] { env.replyMillis("chat-0", "busy"); });
    {
      // Waits until the busy reply is inside its script; otherwise a queued message could reach
      // the blocking script first.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return entered; });
    }
    std::vector<std::thread> waiting;
    for (int i = 0; i < kQueued; ++i) {
      waiting.emplace_back([&, i] { env.replyMillis("chat-0", "q-" + std::to_string(i)); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The count includes the benchmark's own calling threads, one for the busy message and 200 for
    // the queued ones, so not all of the growth belongs to the dispatcher.
    threads_waiting = procStatus("Threads");
    rss_waiting = procStatus("VmRSS");
    {
      // Setting the flag under the mutex keeps the script from missing the wake-up between
      // checking open and going to sleep.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    busy.join();
    for (auto& t : waiting) t.join();
  }
  state.counters["threads_idle"] = static_cast<double>(threads_before);
  state.counters["threads_queued"] = static_cast<double>(threads_waiting);
  state.counters["rss_idle_kib"] = static_cast<double>(rss_before);
  state.counters["rss_queued_kib"] = static_cast<double>(rss_waiting);
}
BENCHMARK(BM_ChannelIntakeQueuedBehindBusyChat)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn
