#include "internal/db/timings.hpp"

#include <mutex>

namespace quarn::db {
namespace {

struct Hooks {
  std::mutex mu;
  Timings timings;
  std::function<Time()> now;
  std::string vfs;
  std::string integrity_pragma;
  std::function<std::optional<Error>(const std::string&)> checkpoint_fault;
};

Hooks& GetHooks() {
  static Hooks* hooks = new Hooks();  // never destroyed: read by threads that outlive statics
  return *hooks;
}

}  // namespace

Timings CurrentTimings() {
  Hooks& h = GetHooks();
  std::lock_guard lock(h.mu);
  return h.timings;
}

ScopedTimingsForTest::ScopedTimingsForTest(Timings timings) {
  Hooks& h = GetHooks();
  std::lock_guard lock(h.mu);
  // Nested scopes end in reverse order, so each puts back the figures it found.
  saved_ = h.timings;
  h.timings = timings;
}

ScopedTimingsForTest::~ScopedTimingsForTest() {
  Hooks& h = GetHooks();
  std::lock_guard lock(h.mu);
  h.timings = saved_;
}

namespace testhooks {
void SetClock(std::function<Time()> now) {
  Hooks& h = GetHooks();
  std::lock_guard lock(h.mu);
  h.now = std::move(now);
}
void SetVfs(std::string vfs) {
  Hooks& h = GetHooks();
  std::lock_guard lock(h.mu);
  h.vfs = std::move(vfs);
}
void SetIntegrityCheckPragma(std::string pragma) {
  Hooks& h = GetHooks();
  std::lock_guard lock(h.mu);
  h.integrity_pragma = std::move(pragma);
}
void SetCheckpointFault(std::function<std::optional<Error>(const std::string&)> fault) {
  Hooks& h = GetHooks();
  std::lock_guard lock(h.mu);
  h.checkpoint_fault = std::move(fault);
}
}  // namespace testhooks

namespace detail {
Time Now() {
  // Copied under the lock and called after its release: a clock that itself calls a setter would
  // otherwise lock the same mutex twice.
  std::function<Time()> now;
  {
    Hooks& h = GetHooks();
    std::lock_guard lock(h.mu);
    now = h.now;
  }
  return now ? now() : Time::Now();
}
std::string Vfs() {
  Hooks& h = GetHooks();
  std::lock_guard lock(h.mu);
  return h.vfs;
}
std::string IntegrityCheckPragma() {
  Hooks& h = GetHooks();
  std::lock_guard lock(h.mu);
  return h.integrity_pragma.empty() ? "PRAGMA quick_check" : h.integrity_pragma;
}
std::optional<Error> CheckpointFault(const std::string& path) {
  // The same copy-then-call as in Now; the fault may even replace itself while it runs.
  std::function<std::optional<Error>(const std::string&)> fault;
  {
    Hooks& h = GetHooks();
    std::lock_guard lock(h.mu);
    fault = h.checkpoint_fault;
  }
  if (!fault) return std::nullopt;
  return fault(path);
}
}  // namespace detail

}  // namespace quarn::db
