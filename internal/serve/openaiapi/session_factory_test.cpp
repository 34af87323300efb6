/*
 * Runs a real Server over a session database and checks how sessions are made, switched, recorded
 * and recovered. The factory tests follow a session between pool, database and creation, often
 * removing it from the pool to force a reopening. The capability tests patch sessions and compare
 * the reply with the stored record, one of them against a second process holding the session's
 * lease. The event tests subscribe to the broker before acting, then compare what was published
 * with what was stored.
 */
#include <gtest/gtest.h>

#include "internal/agent/event.hpp"
#include "internal/agent/factory.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/provider/message.hpp"
#include "internal/serve/openaiapi/session_test_env.hpp"
#include "internal/session/bindings.hpp"
#include "internal/session/capabilities.hpp"
#include "internal/session/event_pages.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/response_runs.hpp"
#include "internal/session/run_create.hpp"
#include "internal/tools/registry.hpp"
#include "testsupport/child_process.hpp"

namespace quarn::serve::openaiapi {
namespace {

using testing::ServeSessionTest;

// A second process that holds a session's admission lease, as a run of another front end does.
const bool kHoldLeaseRole =
    testsupport::RegisterChildRole("hold-admission", [](const std::vector<std::string>& args) {
      // The guard lives until the role returns, so the lease is held for as long as the parent
      // keeps the child's input open. The arguments are the session directory and the session id.
      auto guard = agentruntime::execution::AcquireExecutionAdmission(Context::Background(),
                                                                      args.at(0), args.at(1));
      if (!guard) {
        testsupport::ChildSay("error " + guard.error().message());
        return 1;
      }
      // Said only after the lease is taken; the parent waits for this line before it tries its
      // patch.
      testsupport::ChildSay("held");
      testsupport::ChildWaitForStdinEnd();
      return 0;
    });

bool HasTool(const APISessionPtr& s, std::string_view name) {
  return s->Registry && s->Registry->Get(name) != nullptr;
}

// ---- the factory ----

using FactoryTest = ServeSessionTest;

// Goes through the sources of a session in turn. The steps share one server, and later ones reuse
// the sessions made by earlier ones.
TEST_F(FactoryTest, SessionsComeFromThePoolTheDatabaseOrAreCreated) {
  Server& srv = server();
  // No id: a new session, remembered as the directory's default.
  auto first = srv.getOrCreateSession("", project);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->WorkDir, project);
  // The id was drawn, not chosen by the client, and drawn ids have 16 characters.
  EXPECT_EQ((*first)->ID.size(), 16u);
  auto second = srv.getOrCreateSession("", project);
  ASSERT_TRUE(second);
  // The pointers are compared, so this proves the same pooled object and not just an equal id.
  EXPECT_EQ(*second, *first) << "found under the recorded default";

  // An id nobody knows: created with exactly that id.
  auto chosen = srv.getOrCreateSession("my-session.1", project);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ((*chosen)->ID, "my-session.1");

  // An allocated id: created without a database lookup, then pooled.
  auto allocated = srv.AllocateSessionID();
  ASSERT_TRUE(allocated) << allocated.error().message();
  EXPECT_TRUE(srv.isAllocatedSessionID(*allocated));
  auto made = srv.getOrCreateSession(*allocated, project);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(srv.isAllocatedSessionID(*allocated)) << "a reservation serves once";
  // The reservation is gone by now, so the pool has to answer the second request.
  EXPECT_EQ(*srv.getOrCreateSession(*allocated, project), *made);

  // Pooled under another directory: refused; the same directory in another spelling is fine.
  auto elsewhere = srv.getOrCreateSession("my-session.1", other);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(),
            "session \"my-session.1\" belongs to a different working directory");
  // Directories are not compared as plain text: a trailing slash or "/./" still names the same
  // one, and an empty directory accepts the session's own.
  EXPECT_TRUE(srv.getOrCreateSession("my-session.1", project + "/"));
  EXPECT_TRUE(srv.getOrCreateSession("my-session.1", project + "/./"));
  EXPECT_TRUE(srv.getOrCreateSession("my-session.1", ""));

  // Stored but not pooled: reopened in its recorded directory, whatever the request says.
  srv.pool().Remove("my-session.1");
  auto reopened = srv.getOrCreateSession("my-session.1", other);
  ASSERT_TRUE(reopened) << reopened.error().message();
  // A different object under the same id shows that the session was rebuilt from the database.
  EXPECT_NE(*reopened, *chosen);
  EXPECT_EQ((*reopened)->WorkDir, project);
  ASSERT_NE((*reopened)->Manager, nullptr);

  // The default session reopens from the database once it left the pool.
  std::string default_id = (*first)->ID;
  srv.pool().Remove(default_id);
  auto again = srv.getOrCreateSession("", project);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->ID, default_id);
  EXPECT_NE(*again, *first);

  // A fresh server over the same database, as after a restart, finds the same default (the
  // idempotency keys of its runs live there).
  Server restarted(parts());
  // This server starts with an empty pool and no defaults in memory, so the matching id must come
  // from the stored default.
  auto after = restarted.getOrCreateSession("", project);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)->ID, default_id);
  (void)restarted.pool().Shutdown(Context::Background());
}

// The name check applies to ids that are neither pooled, reserved nor stored. The length limit is
// tested from both sides: 129 characters are refused, 128 are accepted.
TEST_F(FactoryTest, ANewSessionIDMustBeAPlainName) {
  Server& srv = server();
  for (const std::string& bad :
       std::vector<std::string>{"../x", "a/b", ".", "..", "with space", std::string(129, 'a'),
                                std::string("nul\0x", 5)}) {
    auto got = srv.getOrCreateSession(bad, project);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(IsError(got.error(), ErrInvalidSessionID)) << got.error().message();
  }
  // The refusals come before anything is built, so the pool is still empty.
  EXPECT_EQ(srv.pool().Count(), 0u);
  EXPECT_TRUE(srv.getOrCreateSession(std::string(128, 'a'), project));
}

// The second session fails at the pooling step, after it was built; the count shows that the first
// was not pushed out to make room.
TEST_F(FactoryTest, AFullPoolPoolsNothing) {
  Server& srv = server([](config::Config& c) { c.session.maxSessions = 1; });
  ASSERT_TRUE(srv.getOrCreateSession("one", project));
  auto two = srv.getOrCreateSession("two", project);
  ASSERT_FALSE(two);
  EXPECT_TRUE(IsError(two.error(), ErrPoolFull));
  EXPECT_EQ(srv.pool().Count(), 1u);
}

// With the switch on, a missing agent list fails the whole creation instead of leaving out the
// tool, and no half-built session reaches the pool.
TEST_F(FactoryTest, AnA2AMasterWithoutAnAgentListFails) {
  Server& srv = server([](config::Config& c) { c.enableA2AMaster = true; });
  auto got = srv.getOrCreateSession("a2a", project);
  ASSERT_FALSE(got);
  // rfind with position 0 tests for a prefix, so the part of the message that depends on the path
  // does not matter.
  EXPECT_EQ(got.error().message().rfind("load a2a-list.json: ", 0), 0u) << got.error().message();
  EXPECT_EQ(srv.pool().Count(), 0u);
}

// Follows one live session through its switches: both on from the configuration, both off by a
// patch, then one on again. The same session pointer is checked throughout, so the patches must
// act on the pooled object.
TEST_F(FactoryTest, ToolsFollowTheSwitches) {
  Server& srv = server([](config::Config& c) {
    c.enableSubAgents = true;
    c.enableDelegate = true;
  });
  auto s = *srv.getOrCreateSession("tools", project);
  EXPECT_TRUE(HasTool(s, "subagent_spawn"));
  EXPECT_TRUE(HasTool(s, "delegate_subagent"));
  EXPECT_NE(s->AgentMgr, nullptr);
  EXPECT_FALSE(HasTool(s, "cron")) << "the server has no cron store";

  // Only the fields that are set take part in a patch; the others keep their value.
  SessionCapabilityPatch off;
  off.MultiAgent = false;
  off.Delegate = false;
  auto caps = srv.PatchSessionCapabilities("tools", off);
  ASSERT_TRUE(caps) << caps.error().message();
  EXPECT_FALSE(HasTool(s, "subagent_spawn"));
  EXPECT_FALSE(HasTool(s, "delegate_subagent"));
  // Nothing needs a manager once sub-agents, delegation and workflows are off, so it is dropped
  // along with the tools.
  EXPECT_EQ(s->AgentMgr, nullptr);

  SessionCapabilityPatch on;
  on.MultiAgent = true;
  ASSERT_TRUE(srv.PatchSessionCapabilities("tools", on));
  EXPECT_TRUE(HasTool(s, "subagent_status"));
  // Delegation stays off from the earlier patch, although the configuration enables it: the
  // session's own value counts.
  EXPECT_FALSE(HasTool(s, "delegate_subagent"));
}

// The agents are created directly on the session's manager and then looked up through the tool. A
// tool bound to another manager would not know the handle "kid".
TEST_F(FactoryTest, AReopenedSessionsToolsReachItsAgentManager) {
  Server& srv = server([](config::Config& c) { c.enableSubAgents = true; });
  ASSERT_TRUE(srv.getOrCreateSession("reopen", project));
  srv.pool().Remove("reopen");
  auto s = *srv.getOrCreateSession("reopen", project);
  ASSERT_NE(s->AgentMgr, nullptr);
  agent::AgentOptions lead;
  lead.ID = "lead";
  ASSERT_TRUE(s->AgentMgr->Create(lead));
  agent::AgentOptions kid;
  kid.ID = "kid";
  kid.ParentID = "lead";
  ASSERT_TRUE(s->AgentMgr->Create(kid));
  auto tool = s->Registry->Get("subagent_status");
  ASSERT_NE(tool, nullptr);
  // The calling agent is passed in the context, here as the parent of the agent it asks about.
  auto got = tool->Execute(agent::ContextWithAgentID(Context::Background(), "lead"),
                           ordered_json{{"handle", "kid"}});
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
}

// ---- capabilities ----

using CapabilitiesTest = ServeSessionTest;

// Steps through patches on one session, from no stored record to a full one. The order matters:
// the first checks need the record to be absent, and the refused patches must leave it so.
TEST_F(CapabilitiesTest, PatchTables) {
  Server& srv = server([](config::Config& c) { c.enableDelegate = true; });
  ASSERT_TRUE(srv.getOrCreateSession("caps", project));

  // A stored session without a record reads as runtime-only.
  srv.pool().Remove("caps");
  auto fresh = srv.GetSessionCapabilities("caps");
  ASSERT_TRUE(fresh) << fresh.error().message();
  // Not active means not in the pool, and persisted means found in the database.
  EXPECT_FALSE(fresh->Active);
  EXPECT_TRUE(fresh->Persisted);
  // The capability view shows the unset display mode as it is, while the runtime view below falls
  // back to "work".
  EXPECT_EQ(fresh->DisplayMode, "");
  EXPECT_TRUE(fresh->RuntimeOnly);
  EXPECT_EQ(fresh->PersistenceNote, kPersistenceNote);
  auto rt = srv.GetSessionRuntime("caps");
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->DisplayMode, "work");
  ordered_json j = *rt;
  EXPECT_TRUE(j["pendingApprovals"].is_array());
  EXPECT_TRUE(j["pendingQuestions"].is_array());
  EXPECT_EQ(j["esm"], (ordered_json{{"sessionId", "caps"}, {"status", "none"}}));
  // With no stored record the value comes from the configuration, which has delegation enabled for
  // this server.
  EXPECT_EQ(j["capabilities"]["delegate"]["effective"], true);
  EXPECT_EQ(j["capabilities"]["browser"]["disabledReason"], "disabled by serve config");

  struct Case {
    const char* name;
    ordered_json body;
    // Selects the parser and patch call: true for the runtime patch, false for the capability
    // patch. The two differ in what they accept.
    bool runtime;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"delegateMode key refused",
       {{"capabilities", {{"delegateMode", true}}}},
       true,
       "invalid capability value"},
      {"unknown key refused",
       {{"capabilities", {{"sandbox", true}}}},
       true,
       "invalid capability value"},
      {"display mode CODE refused",
       {{"displayMode", "CODE"}},
       true,
       "invalid capability value: displayMode must be work or code"},
      {"bad mode",
       {{"mode", "PLAN"}},
       false,
       "invalid capability value: mode must be plan, agent, yolo, os, or empty string"},
  };
  // Parsing succeeds for each of these bodies; the bad value is refused only when the patch is
  // applied.
  for (const auto& c : cases) {
    Result<void> st;
    if (c.runtime) {
      auto patch = ParseSessionRuntimePatch(c.body);
      ASSERT_TRUE(patch) << c.name;
      auto got = srv.PatchSessionRuntime("caps", *patch);
      st = got ? Status() : Fail(got.error());
    } else {
      auto patch = ParseSessionCapabilityPatch(c.body);
      ASSERT_TRUE(patch) << c.name;
      auto got = srv.PatchSessionCapabilities("caps", *patch);
      st = got ? Status() : Fail(got.error());
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_TRUE(IsError(st.error(), ErrInvalidCapabilityValue)) << c.name;
  }
  auto untouched = quarn::session::LoadSessionCapabilities(dir(), "caps");
  ASSERT_TRUE(untouched);
  // The load itself succeeds and yields an empty optional, which stands for "no record".
  EXPECT_FALSE(untouched->has_value()) << "a refused patch stores nothing";

  // Tools then capabilities: the capability entry wins.
  auto both = ParseSessionRuntimePatch(
      {{"tools", {{"delegate", true}}}, {"capabilities", {{"delegate", false}}}});
  auto snap = srv.PatchSessionRuntime("caps", *both);
  ASSERT_TRUE(snap) << snap.error().message();
  auto stored = *quarn::session::LoadSessionCapabilities(dir(), "caps");
  ASSERT_TRUE(stored);
  // Delegate is true under tools and false under capabilities, so a stored false shows which one
  // was applied last.
  EXPECT_FALSE(stored->DelegateMode);

  // "CODE" through the capability patch is not an error: it reads as "work".
  auto code =
      srv.PatchSessionCapabilities("caps", *ParseSessionCapabilityPatch({{"displayMode", "CODE"}}));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->DisplayMode, "work");
  // The earlier patch created a record, so the state is no longer limited to the runtime.
  EXPECT_FALSE(code->RuntimeOnly);
  EXPECT_EQ((*quarn::session::LoadSessionCapabilities(dir(), "caps"))->DisplayMode, "work");

  // Web search alone: stored, one event, no tool sync.
  auto before = *quarn::session::ListSessionCapabilityEventsAfter(dir(), "caps", 0, 0);
  // The session left the pool at the start; the successful patches have brought it back, so it can
  // be fetched here.
  auto live = *srv.pool().getExact("caps");
  auto registry_tools = live->Registry->All().size();
  ASSERT_TRUE(
      srv.PatchSessionCapabilities("caps", *ParseSessionCapabilityPatch({{"webSearch", true}})));
  auto after = *quarn::session::ListSessionCapabilityEventsAfter(dir(), "caps", 0, 0);
  // Earlier patches left events too, so the count is compared with the one taken just before.
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back().Event.Capability, "webSearch");
  EXPECT_EQ(after.back().Event.Source, "api_patch");
  EXPECT_EQ(after.back().Event.NewValue, "true");
  EXPECT_EQ(live->Registry->All().size(), registry_tools);
  EXPECT_TRUE((*quarn::session::LoadSessionCapabilities(dir(), "caps"))->WebSearch);

  // Mode changes are resolved and stored.
  auto plan =
      srv.PatchSessionCapabilities("caps", *ParseSessionCapabilityPatch({{"mode", " plan "}}));
  ASSERT_TRUE(plan);
  // The mode was sent as " plan " and is trimmed before it is checked and stored.
  EXPECT_EQ(plan->Mode, "plan");
  EXPECT_EQ((*quarn::session::LoadSessionCapabilities(dir(), "caps"))->Mode, "plan");

  EXPECT_TRUE(IsError(srv.GetSessionCapabilities("").error(), ErrSessionNotFound));
  EXPECT_TRUE(IsError(srv.GetSessionCapabilities("nobody").error(), ErrSessionNotFound));
  // Even an empty patch needs an existing session; it does not create one.
  EXPECT_TRUE(IsError(srv.PatchSessionCapabilities("nobody", {}).error(), ErrSessionNotFound));
}

// A session bound to a chat channel accepts a mode patch without error but keeps "yolo", so a
// caller must read the mode from the reply.
TEST_F(CapabilitiesTest, AChannelSessionStaysYolo) {
  Server& srv = server();
  ASSERT_TRUE(srv.getOrCreateSession("chat", project));
  ASSERT_TRUE(quarn::session::BindSession(dir(), "chat", "wechat", "room-1"));
  srv.pool().Remove("chat");  // reopened with its binding
  for (const char* mode : {"plan", "agent", "os"}) {
    auto got = srv.PatchSessionCapabilities("chat", *ParseSessionCapabilityPatch({{"mode", mode}}));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Mode, "yolo") << mode;
  }
}

// A patch needs the session's lease. While the child process holds it, the patch must be refused
// as busy, with neither the record nor the event list changed.
TEST_F(CapabilitiesTest, AnotherProcessHoldingTheSessionMakesAPatchBusy) {
  Server& srv = server();
  ASSERT_TRUE(srv.getOrCreateSession("busy", project));
  // Stores a known mode first, so that an unwanted write by the refused patch would show.
  ASSERT_TRUE(
      srv.PatchSessionCapabilities("busy", *ParseSessionCapabilityPatch({{"mode", "agent"}})));
  auto child = testsupport::SelfChild::Start("hold-admission", {dir(), "busy"});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE((*child)->WaitForLine("held")) << (*child)->Output();

  auto got = srv.PatchSessionCapabilities(
      "busy", *ParseSessionCapabilityPatch({{"mode", "plan"}, {"webSearch", true}}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsSessionCapabilityMutationBusy(got.error())) << got.error().message();
  auto stored = *quarn::session::LoadSessionCapabilities(dir(), "busy");
  // The patch carried two changes, and neither was stored.
  EXPECT_EQ(stored->Mode, "agent");
  EXPECT_FALSE(stored->WebSearch);

  // A save that fails leaves no event behind.
  auto s = *srv.pool().getExact("busy");
  auto events = quarn::session::ListSessionCapabilityEventsAfter(dir(), "busy", 0, 0)->size();
  // The snapshot precedes the toggle, so there is a real change to record and the missing event
  // cannot be put down to equal values.
  capabilitySnapshot previous = srv.snapshotOf(*s);
  s->Browser = !s->Browser;
  // Called directly, past the patch function, to check that the storing step itself fails while
  // the lease is held elsewhere.
  EXPECT_FALSE(srv.persistSessionCapabilitiesWithEvents(s, "api_patch", "webui", "", {}, previous));
  EXPECT_EQ(quarn::session::ListSessionCapabilityEventsAfter(dir(), "busy", 0, 0)->size(), events);
  (*child)->CloseStdin();
  // Closing its input ends the child's wait, which releases the lease; exit code 0 confirms it had
  // held it.
  EXPECT_EQ(*(*child)->Wait(), 0);
}

// The unfinished run is the last of 60, behind 59 completed ones, so a lookup that read just the
// oldest few dozen would miss it.
TEST_F(CapabilitiesTest, TheSnapshotShowsTheNewestUnfinishedResponsesRun) {
  Server& srv = server();
  ASSERT_TRUE(srv.getOrCreateSession("resp", project));
  for (int i = 0; i < 60; ++i) {
    quarn::session::ResponseRun run;
    run.SessionID = "resp";
    run.LocalRunID = "run_" + std::to_string(i);
    run.Provider = "loop";
    run.API = "openai-responses";
    run.State = i == 59 ? "in_progress" : "completed";
    ASSERT_TRUE(quarn::session::SaveResponseRun(dir(), run));
  }
  auto rt = srv.GetSessionRuntime("resp");
  ASSERT_TRUE(rt) << rt.error().message();
  ASSERT_TRUE(rt->ResponsesRun.has_value());
  EXPECT_EQ(rt->ResponsesRun->LocalRunID, "run_59");
  EXPECT_EQ(rt->ResponsesRun->State, "in_progress");
}

// ---- event records ----

using EventRecordsTest = ServeSessionTest;

// Each changed capability is stored once and published twice, first as a mirror without a run id
// and then under the run: 2 changes give 2 stored and 4 published events.
TEST_F(EventRecordsTest, TwoCapabilityChangesAreTwoStoredAndFourPublishedEvents) {
  Server& srv = server();
  auto s = *srv.getOrCreateSession("ev", project);
  // Subscribed before the change, so that its events can be read from this subscription
  // afterwards.
  auto sub = srv.getEventBroker()->SubscribeWithResync("ev");
  s->Mode = "agent";
  s->WebSearch = false;
  // Both fields are given known values before the snapshot, so the old values in the events do not
  // depend on the configuration.
  capabilitySnapshot previous = srv.snapshotOf(*s);
  s->Mode = "plan";
  s->WebSearch = true;
  ASSERT_TRUE(srv.recordSessionCapabilityChanges(s, "api_patch", "webui", "run_9",
                                                 {{"source", "test"}}, previous));
  auto stored = *quarn::session::ListSessionCapabilityEventsAfter(dir(), "ev", 0, 0);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Event.Capability, "mode");
  EXPECT_EQ(stored[0].Event.OldValue, "agent");
  EXPECT_EQ(stored[0].Event.NewValue, "plan");
  EXPECT_EQ(stored[1].Event.Capability, "webSearch");
  EXPECT_EQ(stored[1].Event.EventType, "changed");
  std::vector<broker::BrokerEvent> got;
  while (auto ev = sub->TryRecv()) got.push_back(*ev);
  // The order is mode mirror, mode event, webSearch mirror, webSearch event, so index 2 is the
  // first copy of the second change.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].RunID, "") << "the stream mirror carries no run id";
  EXPECT_EQ(got[1].RunID, "run_9");
  EXPECT_EQ(got[0].Stream, "capability");
  EXPECT_EQ(got[0].Data["capability"], "mode");
  // The published event carries the id of its stored row, which lets a reader match the two.
  EXPECT_EQ(got[0].Data["id"], stored[0].Event.ID);
  EXPECT_EQ(got[2].Data["capability"], "webSearch");

  // Nothing changed: nothing stored or published.
  ASSERT_TRUE(
      srv.recordSessionCapabilityChanges(s, "api_patch", "webui", "", {}, srv.snapshotOf(*s)));
  EXPECT_EQ(sub->TryRecv(), nullptr);
  sub->Cancel();
}

// Compares a run that has a stored row with one that has none, then checks how error texts are
// classified. Published events are drained after each step, so that the next TryRecv starts with a
// fresh one.
TEST_F(EventRecordsTest, RunEvents) {
  Server& srv = server();
  auto s = *srv.getOrCreateSession("runs", project);
  quarn::session::SessionRun row;
  row.ID = "run_durable";
  row.SessionID = "runs";
  row.Status = "running";
  row.Source = "webui";
  row.Mode = "agent";
  row.WorkDir = project;
  ASSERT_TRUE(quarn::session::CreateSessionRun(dir(), row));
  // The live session must also know that the run has a row; "run_loose" below has neither the row
  // nor this mark.
  s->markDurableRun("run_durable");
  auto sub = srv.getEventBroker()->SubscribeWithResync("runs");
  // Counts the stored events of one run, since the session's list mixes the events of several.
  auto count = [&](const std::string& run) {
    auto all = *quarn::session::ListSessionRunEventsAfter(dir(), "runs", 0, 0);
    return std::count_if(all.begin(), all.end(),
                         [&](const auto& e) { return e.Event.RunID == run; });
  };
  // A baseline, so the check rests on the difference and not on what creating the row may have
  // written.
  auto base = count("run_durable");
  // A durable run's terminal event is its finish's to write.
  ASSERT_TRUE(srv.recordSessionRunEvent(s, "run_durable", "finished", "  Completed ",
                                        ordered_json::object(), "webui", "m1", ""));
  // The call reports success although it stored and published nothing.
  EXPECT_EQ(count("run_durable"), base);
  EXPECT_EQ(sub->TryRecv(), nullptr);
  // Without a row it is stored and published twice; empty data is stored as none.
  ASSERT_TRUE(srv.recordSessionRunEvent(s, "run_loose", "finished", "  Completed ",
                                        ordered_json::object(), "webui", "m1", ""));
  EXPECT_EQ(count("run_loose"), 1);
  auto first = sub->TryRecv();
  auto second = sub->TryRecv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Stream, "run");
  EXPECT_EQ(first->RunID, "");
  EXPECT_EQ(second->RunID, "run_loose");
  EXPECT_FALSE(first->Data.contains("data"));
  // No run set a mode on this session, so the value comes from the policy.
  EXPECT_EQ(first->Data["mode"], "yolo") << "the policy's mode";

  // Error texts are classified by the event type.
  struct Case {
    // The error text is the same for each case, so the phase can differ only because of the event
    // type; "Transport_Error" shows that case is ignored.
    std::string type, phase;
  } cases[] = {{"remote_poll_failed", "transport"},
               {"Transport_Error", "transport"},
               {"model_error", "model"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(srv.recordSessionRunEvent(s, "run_err", c.type, "failed",
                                          {{"error", "connection reset by peer"}}, "webui", "m1",
                                          ""));
    auto ev = sub->TryRecv();
    (void)sub->TryRecv();
    // This is the first of the two copies; the second was read and dropped to keep the
    // subscription empty for the next case.
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Data["data"]["errorInfo"]["phase"], c.phase) << c.type;
    EXPECT_EQ(ev->Data["data"]["errorMessage"].is_string(), true);
  }
  sub->Cancel();
}

// Covers helpers that need no server: the request fingerprint, the reduction of a hosted item to
// what an event may carry, and the status predicates.
TEST(EventRecordHelpersTest, FingerprintAndHostedItems) {
  ordered_json body = {{"model", "m1"}, {"input", "<b> &"}};
  std::string fp = requestFingerprint(body);
  // "sha256:" has 7 characters and a SHA-256 digest in hex has 64, which makes 71.
  EXPECT_EQ(fp.size(), 71u);
  EXPECT_EQ(fp, "sha256:c800afd4b2ad084d31fba831eefe3a4d8c9fe2a019a563b3f2ae31ab9a910b70")
      << "key order and \\u003c escapes are part of the text hashed";
  EXPECT_EQ(requestFingerprint(body), fp);

  provider::HostedItem item;
  item.ID = "ws_1";
  item.Type = "web_search_call";
  item.Status = "completed";
  item.OutputIndex = 2;
  item.Metadata["title"] = std::string(600, 't');
  item.Metadata["score"] = 0.5;
  item.Metadata["url"] = "https://example.invalid/";
  item.Metadata["tool"] = ordered_json::object();  // not a scalar: dropped
  ordered_json safe = safeHostedItemRunData(&item);
  // The 600 characters are cut to 512 and "..." is added, which makes 515.
  EXPECT_EQ(safe["metadata"]["title"].get<std::string>().size(), 515u);
  EXPECT_TRUE(safe["metadata"]["title"].get<std::string>().ends_with("..."));
  EXPECT_EQ(safe["metadata"]["score"], 0.5);
  // The url is dropped although it is a string, so being a scalar is not enough for a metadata key
  // to be kept.
  EXPECT_FALSE(safe["metadata"].contains("url"));
  EXPECT_FALSE(safe["metadata"].contains("tool"));
  EXPECT_EQ(safe["outputIndex"], 2);
  // A null item is allowed and gives a JSON null.
  EXPECT_TRUE(safeHostedItemRunData(nullptr).is_null());

  // Run statuses are compared trimmed and without regard to case.
  EXPECT_TRUE(isTerminalRunStatus(" Timed_Out "));
  EXPECT_FALSE(isTerminalRunStatus("running"));
  EXPECT_TRUE(IsSuccessfulRunStatus("COMPLETED"));
  // Responses runs have their own set of final states: "timed_out" ends an ordinary run but is not
  // final here.
  EXPECT_FALSE(isTerminalResponsesRunState("timed_out"));
}

// After a restart the reattached run's question lives only in its decision records: the
// snapshot shows it until a resolution is recorded, and only for the run it belongs to.
TEST_F(CapabilitiesTest, RecordedQuestionsOfTheActiveRunAreRecovered) {
  Server& srv = server();
  auto live = srv.getOrCreateSession("asked", project);
  ASSERT_TRUE(live) << live.error().message();
  SessionQuestionRequest q{"q-1", "asked", "run-a", "Which file?", {"a.txt", "b.txt"}, "", ""};
  ASSERT_TRUE(srv.recordSessionQuestionRequest(*live, q));
  // Belongs to a run that never becomes active here, so it must stay hidden although it is
  // recorded and unanswered.
  SessionQuestionRequest other{"q-2", "asked", "run-b", "Elsewhere?", {}, "", ""};
  ASSERT_TRUE(srv.recordSessionQuestionRequest(*live, other));

  // Reads a fresh snapshot on each call. A failed read is reported and gives an empty list, so the
  // test goes on without touching a missing value.
  auto pending = [&] {
    auto rt = srv.GetSessionRuntime("asked");
    EXPECT_TRUE(rt);
    return rt ? rt->PendingQuestions : std::vector<ordered_json>{};
  };
  EXPECT_TRUE(pending().empty()) << "an idle session shows nothing";
  (*live)->beginRunBookkeeping("run-a");
  auto shown = pending();
  // Two questions are recorded, but just the one of "run-a" is shown.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["questionId"], "q-1");
  EXPECT_EQ(shown[0]["options"], ordered_json::array({"a.txt", "b.txt"}));

  SessionQuestionResolution answered{"q-1", "asked", "run-a", "a.txt", "answered", ""};
  ASSERT_TRUE(srv.recordSessionQuestionResolution(*live, answered, q));
  // The run is still active at this point, so the question disappears because of the recorded
  // answer and not because the run ended.
  EXPECT_TRUE(pending().empty());
  (*live)->finishRun("run-a");
}

}  // namespace
}  // namespace quarn::serve::openaiapi
