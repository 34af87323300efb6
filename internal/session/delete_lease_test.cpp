// A session deleted under its own mutation lease takes the lease's row with it; that is the
// lease ending, not a loss, while a lease fenced out by another owner still counts as lost.
#include <gtest/gtest.h>

#include <thread>

#include "internal/session/catalog_delete.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/lease/health.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/session/lease/timings.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/test_helpers.hpp"
#include "internal/util/paths.hpp"

namespace quarn::session {
namespace {

using testenv::SessionDir;

std::uint64_t FenceLossesOf(const std::string& dir) {
  for (const auto& h : lease::LeaseHeartbeatHealthStats()) {
    if (h.DatabaseIdentity == Base(dir)) return h.FenceLosses;
  }
  return 0;
}

std::string SessionWithMessage(const std::string& dir) {
  auto m = Manager::New("/w", dir);
  EXPECT_TRUE(m->Init());
  EXPECT_TRUE(m->AppendMessage(provider::Message{.Role = "user", .Content = "hi"}));
  return m->GetFile();
}

TEST(SessionDeletionLease, OwnDeletionIsNoLossAndAFencedLeaseStillIs) {
  lease::LeaseTimings fast;
  fast.heartbeat_interval = std::chrono::milliseconds(20);
  fast.renew_retry_pause = std::chrono::milliseconds(10);
  lease::ScopedLeaseTimingsForTest timings(fast);
  SessionDir dir;
  const std::string handle = SessionWithMessage(dir.path());
  const std::string id = sessionFileID(handle);
  const std::string kept = sessionFileID(SessionWithMessage(dir.path()));
  // A second held lease keeps the folder's heartbeat renewing after the deletion.
  auto keeper = lease::AcquireMutation(dir.path(), kept);
  ASSERT_TRUE(keeper) << keeper.error().message();

  auto guard = lease::AcquireMutation(dir.path(), id);
  ASSERT_TRUE(guard) << guard.error().message();
  std::optional<Context> ended = lease::RuntimeLeaseLost(dir.path(), id);
  ASSERT_TRUE(ended);
  const std::uint64_t losses = FenceLossesOf(dir.path());
  ASSERT_TRUE(DeleteSessionWithMutation(handle, dir.path(), guard->get()));
  EXPECT_TRUE(ended->WaitFor(std::chrono::seconds(5))) << "the lease has ended with its session";
  EXPECT_FALSE(lease::RuntimeLeaseHeldByCurrentProcess(dir.path(), id));
  // Several heartbeats go by before the guard is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (*guard)->Release();
  EXPECT_EQ(FenceLossesOf(dir.path()), losses) << "no renewal took the missing row for a loss";

  // Another owner taking the kept session's row is a real loss.
  ASSERT_TRUE(DB(dir.path())
                  .Exec("UPDATE session_runtime_leases SET owner_instance_id = 'pid-9-other', "
                        "epoch = epoch + 1 "
                        "WHERE session_id = ?",
                        {kept}));
  std::optional<Context> lost = lease::RuntimeLeaseLost(dir.path(), kept);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(FenceLossesOf(dir.path()), losses + 1);
}

}  // namespace
}  // namespace quarn::session
