/*
 * Exercises the dispatcher against sessions put straight into its cache, so no provider is called
 * and no agent runs. Each fixture test starts with a fresh dispatcher and temporary session
 * directory, then applies configuration, takes leases or moves a chat binding. The results are
 * read from runtime snapshots, from lease counters and from the list of closed session keys.
 * Leases go through two stages, acquired and then promoted, and several tests change the session
 * between the two. A separate test covers how a run's source name is derived from the platform.
 */
#include "internal/serve/channels/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/session/bindings.hpp"
#include "internal/session/manager.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::channels {
namespace {

// Settings with one OpenAI-compatible provider on a loopback port nobody serves: building
// the provider contacts nothing.
std::shared_ptr<config::Settings> loopSettings(const std::string& session_dir) {
  auto settings = std::make_shared<config::Settings>();
  config::ProviderConfig pc;
  pc.api = "openai-chat";
  pc.baseUrl = "http://127.0.0.1:9";
  pc.apiKey = "sk-test";
  // Two models under one provider let a test switch the default model while the provider stays the
  // same.
  for (const char* id : {"m1", "m2"}) {
    config::ModelConfig m;
    m.id = id;
    m.name = id;
    m.contextWindow = 64000;
    m.input = {"text"};
    pc.models.push_back(m);
  }
  settings->providers["loop"] = pc;
  settings->defaultProvider = "loop";
  settings->defaultModel = "m1";
  settings->sessionDir = session_dir;
  return settings;
}

// Members are destroyed in reverse order, so the dispatcher goes first, while the closing list and
// the temporary directory still exist. Its closing callbacks write to that list through the
// captured fixture pointer.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dispatcher::Options options;
    options.version = "v-test";
    options.allow = allow();
    auto made = Dispatcher::NewDispatcher(DefaultConfig(), loopSettings(sessionDir()), options);
    ASSERT_TRUE(made) << made.error().message();
    d_ = *made;
  }
  std::string sessionDir() const { return (tmp_ / "sessions").string(); }
  static std::shared_ptr<config::AllowConfig> allow() {
    return std::shared_ptr<config::AllowConfig>(config::LoadAllow());
  }
  // Caches a session for `key` and counts its closings.
  std::shared_ptr<ChannelSession> cache(const std::string& platform, const std::string& user,
                                        const std::string& session_id = "") {
    // Only identity fields and the callback are filled in. These tests cover caching and leases,
    // so the session gets no runtime, manager or registry.
    auto s = std::make_shared<ChannelSession>();
    s->Key = SessionKey(platform, user);
    s->Platform = platform;
    s->UserID = user;
    s->SessionID = session_id;
    s->OnClose = [this, key = s->Key] { closed_.push_back(key); };
    d_->cacheSession(s);
    return s;
  }

  testsupport::TempDir tmp_;
  std::vector<std::string> closed_;  // outlives the dispatcher, which closes what it caches
  std::shared_ptr<Dispatcher> d_;
};

TEST_F(DispatcherTest, ProviderFollowsTheSelectionRule) {
  auto snap = d_->runtimeSnapshot();
  EXPECT_EQ(snap.providerName, "loop");
  ASSERT_TRUE(snap.model);
  EXPECT_EQ(snap.model->ID, "m1");

  Config cfg = DefaultConfig();
  cfg.DefaultModel = "m2";
  cache("wechat", "u1");
  ASSERT_TRUE(d_->ApplyConfig(cfg));
  snap = d_->runtimeSnapshot();
  EXPECT_EQ(snap.model->ID, "m2");
  EXPECT_TRUE(closed_.empty()) << "a model change alone keeps sessions";
  EXPECT_NE(d_->cachedSession("channels/wechat/u1"), nullptr);

  // Starts from an empty Config, not DefaultConfig(). Naming only a provider leaves the model
  // blank: the settings' default m1 belongs to "loop" and is not paired with "other".
  Config other;
  other.DefaultProvider = "other";
  EXPECT_EQ(selectProvider(other, *snap.settings),
            (std::pair<std::string, std::string>{"other", ""}));
}

TEST_F(DispatcherTest, UnusableProviderChangesNothing) {
  Config nope = DefaultConfig();
  nope.DefaultProvider = "nope";
  Dispatcher::Options options;
  options.allow = allow();
  auto bad = Dispatcher::NewDispatcher(nope, loopSettings(sessionDir()), options);
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this is a prefix test that lets the
  // message carry more detail after it.
  EXPECT_EQ(bad.error().message().rfind("create provider: unknown provider: nope", 0), 0u)
      << bad.error().message();

  cache("feishu", "u1");
  auto before = d_->runtimeSnapshot();
  Config cfg = DefaultConfig();
  cfg.DefaultProvider = "nope";
  // The valid WorkDir change travels with the bad provider to show that a configuration is taken
  // whole or not at all: the snapshot's cfg must stay equal to the earlier one.
  cfg.WorkDir = "/elsewhere";
  Status st = d_->ApplyConfig(cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("create provider: ", 0), 0u);
  auto after = d_->runtimeSnapshot();
  EXPECT_EQ(after.cfg, before.cfg);
  EXPECT_EQ(after.provider, before.provider);
  EXPECT_TRUE(closed_.empty());

  auto settings = loopSettings(sessionDir());
  settings->defaultProvider = "gone";
  // With the provider list emptied, the default "gone" cannot be resolved, and the rejected
  // settings must not replace those in the snapshot.
  settings->providers.clear();
  EXPECT_FALSE(d_->ApplySettings(settings));
  EXPECT_EQ(d_->runtimeSnapshot().settings, before.settings);
  EXPECT_EQ(d_->ApplySettings(nullptr).error().message(), "dispatcher settings are required");
}

// The closing count is cumulative. The Feishu work directory closes f1 (1), the hook change closes
// w1 and the recached f1 (3), and new settings close the recached w1 (4).
TEST_F(DispatcherTest, ConfigChangesInvalidateOnlyAffectedPlatforms) {
  cache("wechat", "w1");
  cache("feishu", "f1");
  Config cfg = DefaultConfig();
  cfg.Feishu.WorkDir = (tmp_ / "feishu").string();
  ASSERT_TRUE(d_->ApplyConfig(cfg));
  EXPECT_EQ(closed_, std::vector<std::string>{"channels/feishu/f1"});
  EXPECT_EQ(d_->PlatformWorkDir("feishu"), (tmp_ / "feishu").string());

  cache("feishu", "f1");
  cfg.Hooks.PostToolCall = "/bin/true";
  ASSERT_TRUE(d_->ApplyConfig(cfg));
  EXPECT_EQ(closed_.size(), 3u);
  EXPECT_EQ(d_->runtimeSnapshot().hooksMgr->HasPostHook(), true);

  cache("wechat", "w1");
  ASSERT_TRUE(d_->ApplySettings(loopSettings(sessionDir())));
  EXPECT_EQ(closed_.size(), 4u) << "new settings rebuild every session";
}

// Covers the gap between taking a lease and promoting it. Invalidation cannot close a session that
// has a pending lease, so the close is deferred until the failed promotion drops that lease. The
// later release must not close it a second time.
TEST_F(DispatcherTest, LeaseTakenBeforeInvalidationFailsPromotionAndClosesAtRelease) {
  auto s = cache("matrix", "u1");
  auto lease = d_->acquireSessionLease(s->Key, "matrix", "u1", s);
  ASSERT_TRUE(lease);
  Config cfg = DefaultConfig();
  cfg.Sandbox = true;
  ASSERT_TRUE(d_->ApplyConfig(cfg));
  EXPECT_TRUE(closed_.empty()) << "still in use";
  EXPECT_FALSE(d_->acquireSessionLease(s->Key, "matrix", "u1", s)) << "no new lease";
  EXPECT_FALSE(lease->promoteAfterRuntimeLock());  // releases the lease
  EXPECT_EQ(closed_, std::vector<std::string>{"channels/matrix/u1"});
  lease->release();
  EXPECT_EQ(closed_.size(), 1u);
}

// Two leases make two pending entrants, and promoting one moves it to the active count, giving 1
// and 1. A second release of the same lease must not take away the other lease's count, or the
// removed session would close while b still holds it.
TEST_F(DispatcherTest, ReleasingTwiceCountsOnce) {
  auto s = cache("matrix", "u2");
  auto a = d_->acquireSessionLease(s->Key, "matrix", "u2", s);
  auto b = d_->acquireSessionLease(s->Key, "matrix", "u2", s);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->promoteAfterRuntimeLock());
  EXPECT_EQ(s->activeRuns, 1);
  EXPECT_EQ(s->pendingEntrants, 1);
  a->release();
  a->release();
  EXPECT_EQ(s->activeRuns, 0);
  EXPECT_EQ(s->pendingEntrants, 1);
  d_->RemoveSession(s->Key);
  EXPECT_TRUE(closed_.empty());
  b->release();
  EXPECT_EQ(closed_, std::vector<std::string>{s->Key});
}

// Removal during a run marks the session invalidated but leaves it cached, so a new message finds
// it and is refused a lease instead of building a second session beside the running one. The last
// release closes it and drops it from the cache.
TEST_F(DispatcherTest, RemovedWhileRunningStaysCachedAndRefusesLeasesUntilTheRunEnds) {
  auto s = cache("matrix", "u3");
  auto run = d_->acquireSessionLease(s->Key, "matrix", "u3", s);
  ASSERT_TRUE(run && run->promoteAfterRuntimeLock());
  d_->RemoveSession(s->Key);
  EXPECT_EQ(d_->cachedSession(s->Key), s) << "kept while its run goes on";
  EXPECT_TRUE(s->invalidated);
  EXPECT_FALSE(d_->acquireSessionLease(s->Key, "matrix", "u3", s)) << "no new lease";
  EXPECT_TRUE(closed_.empty());
  run->release();
  EXPECT_EQ(closed_, std::vector<std::string>{s->Key});
  EXPECT_EQ(d_->cachedSession(s->Key), nullptr) << "the next message builds a new one";
}

TEST_F(DispatcherTest, ChatReboundBeforePromotionResolvesAgain) {
  auto first = session::ContinueRecent((tmp_ / "w1").string(), sessionDir());
  auto second = session::ContinueRecent((tmp_ / "w2").string(), sessionDir());
  ASSERT_TRUE(first && second);
  std::string first_id = (*first)->GetHeader()->ID;
  std::string second_id = (*second)->GetHeader()->ID;
  ASSERT_TRUE(session::BindSession(sessionDir(), first_id, "wechat", "wx1"));

  // The cached session carries the bound session ID, which promotion compares with the chat's
  // current binding.
  auto s = cache("wechat", "wx1", first_id);
  auto kept = d_->acquireSessionLease(s->Key, "wechat", "wx1", s);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->promoteAfterRuntimeLock()) << "still bound";
  kept->release();

  auto moved = d_->acquireSessionLease(s->Key, "wechat", "wx1", s);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(session::TransferBinding(sessionDir(), "wechat", "wx1", first_id, second_id));
  // The binding now names second_id while the cached session still holds first_id, so promotion
  // fails. It gives back its own lease, hence both counters at zero, and leaves the cache entry in
  // place.
  EXPECT_FALSE(moved->promoteAfterRuntimeLock());
  EXPECT_TRUE(moved->released);
  EXPECT_EQ(s->pendingEntrants, 0);
  EXPECT_EQ(s->activeRuns, 0);
  EXPECT_NE(d_->cachedSession(s->Key), nullptr) << "not invalidated by a failed promotion";
}

TEST_F(DispatcherTest, RefusedSenderGetsOneReplyAndNothingElse) {
  Config cfg = DefaultConfig();
  cfg.Wechat.AllowedUsers = {"wx_friend"};
  ASSERT_TRUE(d_->ApplyConfig(cfg));
  messaging::InboundMessage msg;
  msg.Platform = "wechat";
  msg.ChatID = msg.UserID = "wx_stranger";
  // A command is used on purpose: the refusal must not depend on the text, and a refused "/new"
  // must leave neither a cached session nor a binding.
  msg.Text = "/new";
  auto refusal = d_->RefuseSender(msg);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Text,
            "⛔ This chat is not allowed to use this assistant (sender wx_stranger).");
  EXPECT_TRUE(refusal->TextDeliveries.empty());
  EXPECT_EQ(d_->cachedSession("channels/wechat/wx_stranger"), nullptr);
  auto bound = session::FindBinding(sessionDir(), "wechat", "wx_stranger");
  // The outer result says the lookup worked and the inner optional says whether a binding exists,
  // so both are checked.
  ASSERT_TRUE(bound);
  EXPECT_FALSE(bound->has_value());

  msg.ChatID = msg.UserID = "wx_friend";
  EXPECT_FALSE(d_->RefuseSender(msg));
}

}  // namespace
}  // namespace quarn::serve::channels

namespace quarn::serve::channels {
namespace {

// A known platform keeps its bare name. Another one is trimmed, keeps its letter case and gains a
// prefix, so "  Custom " becomes "channel:Custom". A null session is accepted too.
TEST(ChannelRunSourceTest, FallsBackToThePlatformName) {
  ChannelSession wechat;
  wechat.Platform = "wechat";
  EXPECT_EQ(channelRunSource(&wechat), "wechat");
  ChannelSession custom;
  custom.Platform = "  Custom ";
  EXPECT_EQ(channelRunSource(&custom), "channel:Custom");
  ChannelSession blank;
  EXPECT_EQ(channelRunSource(&blank), "");
  EXPECT_EQ(channelRunSource(nullptr), "");
}

}  // namespace
}  // namespace quarn::serve::channels
