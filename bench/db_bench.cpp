// The sessions database: the cost of a first open of a new file, of a cached open and of one
// small write transaction (what every session log append pays).
#include <benchmark/benchmark.h>

#include "internal/dao/sessions_db.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

// Folder creation, file, integrity check, WAL, root schema, 24 migrations and the column
// check, then the checkpoint and close.
void BM_FreshSessionsDatabase(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir;
    state.ResumeTiming();
    Result<db::Database> db = dao::OpenRootDB(dir.path().string());
    if (!db) state.SkipWithError(db.error().message().c_str());
    (void)dao::CloseDatabases();
  }
}
BENCHMARK(BM_FreshSessionsDatabase)->Unit(benchmark::kMillisecond);

void BM_CachedOpen(benchmark::State& state) {
  testsupport::TempDir dir;
  (void)dao::OpenRootDB(dir.path().string());
  for (auto _ : state) benchmark::DoNotOptimize(dao::OpenRootDB(dir.path().string()));
  (void)dao::CloseDatabases();
}
BENCHMARK(BM_CachedOpen);

// BEGIN IMMEDIATE, one insert of a small entry, COMMIT (WAL, synchronous NORMAL).
void BM_WriteTransaction(benchmark::State& state) {
  testsupport::TempDir dir;
  (void)dao::OpenRootDB(dir.path().string());
  std::int64_t n = 0;
  for (auto _ : state) {
    Status written = dao::WriteRootDatabase(
        Context::Background(), dir.path().string(), [&](db::Tx& tx) -> Status {
          QUARN_TRY(
              tx.Exec("INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) "
                      "VALUES (?, ?, ?, ?, ?, ?)",
                      {"s", "e" + std::to_string(n++), "message", nullptr, "2025-01-01T00:00:00Z",
                       R"({"role":"user","content":"hello"})"}));
          return Ok();
        });
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
  (void)dao::CloseDatabases();
}
BENCHMARK(BM_WriteTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn
