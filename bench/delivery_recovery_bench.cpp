// One delivery-recovery pass of the serve runtime over a sessions database holding 10,000 due
// operations of the other platform: the pass's own platform finds nothing to run, and what it
// costs is its listing. Beside it, in the same run, the sqlite3 command-line tool runs the same
// due query on the same file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

using RecoveryClock = std::chrono::steady_clock;
using quarn::bench::Median;
using quarn::bench::MsSince;

// A connected platform that counts what it is given.
class countingPlatform : public quarn::messaging::Platform,
                         public quarn::messaging::DurableDeliveryExecutor {
 public:
  // This name, the key given to Replace below and the platform in the due query are all "wechat",
  // while the seeded intents are for 'feishu'. The benchmark relies on that mismatch to leave the
  // pass with nothing to run.
  std::string Name() override { return "wechat"; }
  bool IsConnected() override { return true; }
  quarn::Status Start(const quarn::Context&, quarn::messaging::MessageHandler) override {
    return quarn::Ok();
  }
  quarn::Status Stop() override { return quarn::Ok(); }
  quarn::Status SendMessage(const quarn::Context&, const std::string&,
                            const std::string&) override {
    return quarn::Ok();
  }
  quarn::Result<quarn::messaging::DurableDeliveryResult> ExecuteDurableDelivery(
      const quarn::Context&, const quarn::messaging::DurableDeliveryRequest&) override {
    // This count is the benchmark's check on the pass: if it is not zero after the loop, the run
    // is marked as failed.
    ++calls;
    quarn::messaging::DurableDeliveryResult r;
    r.Status = "delivered";
    return r;
  }
  std::atomic<int> calls{0};
};

void BM_DeliveryRecoveryPassOverOtherPlatform(benchmark::State& state) {
  // Declared first so that it is destroyed last, after the manager and the runtime that work on
  // paths inside it.
  quarn::testsupport::TempDir tmp;
  const std::string dir = (tmp.path() / "sessions").string();
  auto m = quarn::session::Manager::New("/w", dir);
  if (!m->InitWithID("s1")) {
    state.SkipWithError("session failed");
    return;
  }
  constexpr int kOperations = 10000;
  quarn::Status seeded =
      quarn::dao::WriteRootDatabase(quarn::Context(), dir, [](quarn::db::Tx& tx) -> quarn::Status {
        QUARN_TRY(tx.Exec(
            "INSERT INTO session_runs (id, session_id, status, started_at, updated_at) VALUES "
            "('r1', 's1', 'completed', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')"));
        // Recursive number table: it starts at 1 and adds i + 1 while i is below kOperations, so
        // it yields 1 to 10000 and then stops. Both bulk inserts put it before their SELECT, so
        // each creates 10000 rows in a single statement.
        const std::string n =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
            "WHERE i < " +
            std::to_string(kOperations) + ") ";
        QUARN_TRY(tx.Exec(
            "INSERT INTO delivery_intents (id, session_id, run_id, platform, target_id, "
            "transport_context, status, created_at, updated_at) " +
            n +
            "SELECT 'intent-' || i, 's1', 'r1', 'feishu', 'chat-' || i, '{\"caption\":\"hi\"}', "
            "'pending', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z' FROM n"));
        // Operations pair with intents by number: op-7 belongs to intent-7. The next attempt and
        // lease columns are not listed here, so they take the defaults of the schema.
        QUARN_TRY(tx.Exec(
            "INSERT INTO delivery_operations (id, intent_id, operation_key, operation_kind, "
            "sequence, idempotency_key, payload_digest, status, created_at, updated_at) " +
            n +
            "SELECT 'op-' || i, 'intent-' || i, 'caption', 'send_text', 1, 'idem-' || i, "
            "'sha256:x', 'pending', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z' FROM n"));
        return quarn::Ok();
      });
  if (!seeded) {
    state.SkipWithError(seeded.error().message().c_str());
    return;
  }
  auto wechat = std::make_shared<countingPlatform>();
  // The runtime is not started. The pass is called directly on an object that has only its session
  // directory and one platform filled in.
  quarn::serve::runtime::channelRuntime rt;
  rt.sessionDir = dir;
  rt.platforms->Replace("wechat", wechat);

  // The cutoff lies one hour ahead (60 * 60 * 1000 = 3600000 ms), so a row whose next attempt or
  // lease expiry falls within the coming hour still counts as due.
  const std::string now = std::to_string(quarn::Time::Now().UnixMilli() + 3600000);
  const std::string due_query =
      "SELECT o.id FROM delivery_operations AS o JOIN delivery_intents AS i ON i.id = "
      "o.intent_id WHERE i.platform = 'wechat' AND o.status IN ('pending', 'uploading', "
      "'sending', 'retry_wait') AND (o.next_attempt_at IS NULL OR o.next_attempt_at <= " +
      now +
      ") AND (o.lease_owner = '' OR o.lease_expires_at IS NULL OR o.lease_expires_at <= " + now +
      ") ORDER BY o.sequence ASC, o.created_at ASC";
  std::vector<double> passes, cli;
  for (auto _ : state) {
    auto start = RecoveryClock::now();
    rt.reconcileDurableDeliveries(quarn::Context());
    double ms = MsSince(start);
    // SetIterationTime takes seconds, hence the division. With UseManualTime only this value is
    // reported as the iteration's time, so the sqlite3 run below does not add to it.
    state.SetIterationTime(ms / 1000);
    passes.push_back(ms);

    quarn::ProcessOptions o;
    // The time taken for this command covers the whole process, including starting it and opening
    // the file, not just the query.
    o.argv = {"sqlite3", dir + "/sessions.db", due_query};
    start = RecoveryClock::now();
    auto r = quarn::RunProcess(quarn::Context::Background(), o);
    cli.push_back(MsSince(start));
    if (!r || r->exit_code != 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
  }
  if (wechat->calls.load() != 0) state.SkipWithError("an operation of the other platform ran");
  state.counters["pass_p50_ms"] = Median(passes);
  state.counters["sqlite3_cli_p50_ms"] = Median(cli);
  // Below 1 the pass is faster than the command: medians of 2 ms and 8 ms would give 0.25.
  state.counters["ratio"] = Median(passes) / Median(cli);
}
// With an odd number of iterations the sorted samples have a single middle one, the 16th of 31.
BENCHMARK(BM_DeliveryRecoveryPassOverOtherPlatform)
    ->UseManualTime()
    ->Iterations(31)
    ->Unit(benchmark::kMillisecond);

}  // namespace
