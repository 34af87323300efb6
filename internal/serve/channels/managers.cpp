// Sub-agent managers of the channel dispatcher and the observers of deferred sub-agents: a
// child may still work after the channel run that started it has ended, so its session
// mapping lives until it is done and its end reaches the observers (never the chat).
#include "internal/serve/channels/managers.hpp"

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/base_runtime.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/esm/guidance.hpp"
#include "internal/esm/objective.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::channels {

namespace ex = agentruntime::execution;

namespace {

// The classification's message alone: its detail is the raw cause ("context canceled", a
// provider's body), which the chat and the observers never see.
std::string channelUserFacingMessage(const ex::ErrorInfo& info) {
  // Trimmed, so a message of blanks counts as no message wherever this result is tested for empty.
  return std::string(TrimSpace(info.Message));
}

// Bounds the climb from a child to its root in forwardChildTerminalStatus: after 8 steps the
// ancestor reached so far is used, so parent links that form a circle cannot hold up the listener.
constexpr int kMaxRootSteps = 8;

}  // namespace

Error newChannelRunFailure(const std::optional<Error>& cause, ex::ErrorInfo info) {
  std::string text = channelUserFacingMessage(info);
  if (text.empty()) text = std::string(kRunFailedFallback);
  Error err = cause ? Error::WithCause(text, *cause) : Error(text);
  // The payload takes `info` by move, so this must stay after the text has been read from it.
  return std::move(err).WithPayload(channelRunFailure{std::move(info)});
}

ex::ErrorInfo channelFailureInfo(const std::optional<Error>& err, const ex::ErrorInfo* info,
                                 std::string_view phase) {
  // A pointer alone is not enough: a given classification whose message is blank falls through to
  // the chained one, and from there to a fresh classification.
  if (info != nullptr && !channelUserFacingMessage(*info).empty()) return *info;
  if (err) {
    if (const auto* failure = err->As<channelRunFailure>()) {
      if (!channelUserFacingMessage(failure->info).empty()) return failure->info;
    }
  }
  ex::ErrorClassificationOptions opts;
  opts.Phase = std::string(phase);
  return ex::ClassifyError(err, opts);
}

agent::Event channelSafeSubAgentEvent(agent::Event event) {
  // For a finished run, any status but "success" counts as failed, so "incomplete" and "canceled"
  // ends have their errors replaced as well.
  bool failed = event.Type == agent::EventType::kError ||
                (event.Type == agent::EventType::kRunFinished && event.Status != "success");
  if (!failed || !event.Error) return event;
  ex::ErrorInfo info = channelFailureInfo(event.Error, nullptr, ex::kPhaseModel);
  std::string text = channelUserFacingMessage(info);
  if (text.empty()) text = std::string(kRunFailedFallback);
  // Built without a cause, unlike newChannelRunFailure: an observer that walks the error's chain
  // must not find the raw error there.
  event.Error = Error(text);
  return event;
}

// Replaces the observer for later notifications. A notification that has already copied the old
// one may still call it after this returns.
void Dispatcher::SetSubAgentObserver(SubAgentObserver observer) {
  std::unique_lock lock(mu_);
  subAgentObserver_ = std::move(observer);
}

void Dispatcher::SetQuestionObserver(QuestionObserver observer) {
  std::unique_lock lock(mu_);
  questionObserver_ = std::move(observer);
}

// Copies the observer under the shared lock and calls it after release, so an observer may use
// dispatcher methods that lock mu_, even SetSubAgentObserver, without a deadlock. Events without a
// session or an agent ID are dropped.
void Dispatcher::notifySubAgentObserver(const std::string& session_id,
                                        const agent::Event& event) const {
  if (session_id.empty() || event.AgentID.empty()) return;
  SubAgentObserver observer;
  {
    std::shared_lock lock(mu_);
    observer = subAgentObserver_;
  }
  if (observer) observer(session_id, event);
}

// Works like notifySubAgentObserver, but an event without an agent ID still goes through.
void Dispatcher::notifyQuestionObserver(const std::string& session_id,
                                        const agent::Event& event) const {
  if (session_id.empty()) return;
  QuestionObserver observer;
  {
    std::shared_lock lock(mu_);
    observer = questionObserver_;
  }
  if (observer) observer(session_id, event);
}

void Dispatcher::notifyRunObserver(const std::string& session_id) const {
  if (session_id.empty()) return;
  std::function<void(const std::string&)> observer;
  {
    std::shared_lock lock(mu_);
    observer = runObserver_;
  }
  if (observer) observer(session_id);
}

// Status listeners run on the manager's threads, possibly while the dispatcher goes away:
// they reach it only through the gate, which the destructor closes first.
std::function<void(const agent::ManagedAgentStatus&)> Dispatcher::gatedListener(
    std::function<void(Dispatcher&, const agent::ManagedAgentStatus&)> body) const {
  // Held weakly, so a listener left in a manager that outlives the dispatcher neither keeps the
  // gate alive nor calls through it.
  std::weak_ptr<listenerGate> weak = gate_;
  return [weak, body = std::move(body)](const agent::ManagedAgentStatus& status) {
    auto gate = weak.lock();
    if (!gate) return;
    // Kept for the whole body: several statuses can pass at once, while anyone who wants the gate
    // exclusively waits until the bodies in progress have returned.
    std::shared_lock lock(gate->mu);
    if (gate->d != nullptr) body(*gate->d, status);
  };
}

// Gives the dispatcher-wide manager, building it on first use. The build runs without mu_, so
// several callers may build at once and the second check under the lock lets one of them win.
// Returns null when the sandbox level cannot be set or the manager cannot be made; nothing is
// stored in agentMgr_ then, and the next call tries again.
std::shared_ptr<agent::AgentManager> Dispatcher::ensureAgentManager() {
  dispatcherRuntimeSnapshot snap;
  std::shared_ptr<sandbox::Manager> sandbox_mgr;
  {
    std::unique_lock lock(mu_);
    if (agentMgr_) return agentMgr_;
    // Stored apart from the agent manager, so a later attempt reuses this sandbox manager even if
    // the rest of the build fails.
    if (!agentSandboxMgr_ && settings_) {
      std::string work_dir = cfg_ ? cfg_->GetPlatformWorkDir("") : "";
      agentSandboxMgr_ = sandbox::NewManagerWithOptions(work_dir, settings_->sandbox.Options());
    }
    sandbox_mgr = agentSandboxMgr_;
  }
  snap = runtimeSnapshot();
  if (sandbox_mgr) {
    if (snap.sandbox) {
      // With the sandbox wanted, a failure to set its level ends the build instead of going on
      // without it. A reported fallback is milder: it is logged and the build continues.
      if (Status st = sandbox_mgr->SetLevel(sandbox::Level::kStandard); !st) return nullptr;
      if (auto fallback = sandbox_mgr->FallbackError()) {
        log::Warn("channels",
                  Sprintf("sandbox unavailable; using direct execution: %v", *fallback));
      }
    } else {
      (void)sandbox_mgr->SetLevel(sandbox::Level::kNone);
    }
  }
  agentruntime::session::BaseRuntimeOptions base;
  base.SandboxMgr = sandbox_mgr;
  base.Settings = snap.settings;
  base.Services = snap.services;
  auto runtime = agentruntime::session::NewBaseSessionRuntime(base);
  agentruntime::session::AgentManagerOptions options;
  options.Runtime = runtime;
  options.Provider = snap.provider;
  options.Model = snap.model;
  options.Settings = snap.settings;
  options.ProviderName = snap.providerName;
  options.Allow = snap.allow;
  options.MultiAgent = true;
  auto made = agentruntime::session::NewAgentManager(options);
  if (!made) {
    log::Warn("channels", Sprintf("create agent manager: %v", made.error()));
    return nullptr;
  }
  std::shared_ptr<agent::AgentManager> manager = *made;
  {
    std::unique_lock lock(mu_);
    // The manager built here is dropped before it gets a listener, so the losing caller's copy
    // never forwards a status.
    if (agentMgr_) return agentMgr_;  // another caller won
    agentMgr_ = manager;
  }
  // The dispatcher-wide manager of the moment: none once a configuration dropped it.
  manager->AddStatusListener(
      gatedListener([](Dispatcher& d, const agent::ManagedAgentStatus& status) {
        std::shared_ptr<agent::AgentManager> current;
        {
          // Held for the copy alone: forwardChildTerminalStatus takes mu_ itself.
          std::shared_lock lock(d.mu_);
          current = d.agentMgr_;
        }
        d.forwardChildTerminalStatus(current, status);
      }));
  return manager;
}

// Builds a manager for one session from the caller's runtime and snapshot. Unlike
// ensureAgentManager it stores nothing in the dispatcher, so the caller owns the result and each
// call makes a new one. Null means a missing input or a failed build.
std::shared_ptr<agent::AgentManager> Dispatcher::newSessionAgentManager(
    const std::shared_ptr<agentruntime::session::SessionRuntime>& runtime,
    const dispatcherRuntimeSnapshot& snap) {
  if (!runtime || !snap.provider || !snap.model || !snap.settings) return nullptr;
  agentruntime::session::AgentManagerOptions options;
  options.Runtime = runtime;
  options.Provider = snap.provider;
  options.Model = snap.model;
  options.Settings = snap.settings;
  options.ProviderName = snap.providerName;
  options.Allow = snap.allow;
  // An active team expert turns multi-agent on for this session even when the configuration has it
  // off.
  options.MultiAgent = snap.multiAgent || runtime->TeamExpertActive();
  auto made = agentruntime::session::NewAgentManager(options);
  if (!made) {
    log::Warn("channels", Sprintf("create session agent manager: %v", made.error()));
    return nullptr;
  }
  std::shared_ptr<agent::AgentManager> manager = *made;
  // The manager holds its listener, so a strong pointer captured there would keep the manager
  // alive through itself.
  std::weak_ptr<agent::AgentManager> weak = manager;
  manager->AddStatusListener(
      gatedListener([weak](Dispatcher& d, const agent::ManagedAgentStatus& status) {
        d.forwardChildTerminalStatus(weak.lock(), status);
      }));
  return manager;
}

// Turns the end of a child into a finished-run event for the session of its topmost ancestor,
// since sessions are registered under that agent and not under its children. Statuses that are not
// terminal, or that have no parent, are ignored. A null `manager` means the dispatcher-wide one.
void Dispatcher::forwardChildTerminalStatus(std::shared_ptr<agent::AgentManager> manager,
                                            const agent::ManagedAgentStatus& status) {
  if (!agent::IsTerminalAgentState(status.State) || status.ParentID.empty()) return;
  if (!manager) {
    std::shared_lock lock(mu_);
    manager = agentMgr_;
  }
  std::string root = status.ParentID;
  if (manager) {
    // For a grandchild C under B under A, `root` starts as B, becomes A after one step, and stays
    // there because A has no known parent. The session is then looked up under A.
    for (int step = 0; step < kMaxRootSteps; ++step) {
      auto [parent, known] = manager->Parent(root);
      if (!known || parent.empty()) break;
      root = parent;
    }
  }
  auto session_id = agentSessionFor(root);
  // No mapping means the session was released meanwhile, so the late end is dropped.
  if (!session_id) return;

  agent::Event event;
  event.Type = agent::EventType::kRunFinished;
  event.Done = true;
  event.AgentID = status.ID;
  event.StatusMessage = status.Result;
  if (status.State == agent::kAgentDone) {
    event.Status = "success";
  } else {
    event.Status = status.State;  // "incomplete", "error" and "canceled" keep their names
  }
  if (status.State == agent::kAgentError && !status.Error.empty()) {
    event.Error = Error(status.Error);
    log::Warn("channels", Sprintf("deferred sub-agent %s failed: %s", status.ID, status.Error));
  } else if (status.State == agent::kAgentCanceled && !status.Error.empty()) {
    event.Error = Error(status.Error);
    log::Warn("channels", Sprintf("deferred sub-agent %s cancelled: %s", status.ID, status.Error));
  }
  // Both observers are told before the mapping is released, so the root can still be looked up
  // while they run.
  notifySubAgentObserver(*session_id, channelSafeSubAgentEvent(std::move(event)));
  notifyRunObserver(*session_id);
  releaseAgentSession(manager, root);
}

void Dispatcher::registerAgentSession(const std::string& agent_id, const std::string& session_id) {
  if (agent_id.empty() || session_id.empty()) return;
  std::unique_lock lock(mu_);
  agentSessions_[agent_id] = session_id;
}

std::optional<std::string> Dispatcher::agentSessionFor(const std::string& agent_id) const {
  std::shared_lock lock(mu_);
  auto it = agentSessions_.find(agent_id);
  if (it == agentSessions_.end()) return std::nullopt;
  return it->second;
}

// Erases the mapping once the manager no longer knows the agent and none of its children is still
// working. It is safe to call early: if the parent ends while a child runs, this returns without
// erasing, and the child's own end calls it again through forwardChildTerminalStatus.
void Dispatcher::releaseAgentSession(std::shared_ptr<agent::AgentManager> manager,
                                     const std::string& agent_id) {
  if (!manager) {
    std::shared_lock lock(mu_);
    manager = agentMgr_;
  }
  if (manager) {
    if (manager->Status(agent_id).second) return;
    for (const auto& status : manager->Statuses()) {
      if (status.ParentID == agent_id && !agent::IsTerminalAgentState(status.State)) return;
    }
  }
  std::unique_lock lock(mu_);
  agentSessions_.erase(agent_id);
}

// Drops each mapping of the session without asking a manager, so children still at work lose their
// way to the observers.
void Dispatcher::releaseSessionAgents(const std::string& session_id) {
  std::unique_lock lock(mu_);
  std::erase_if(agentSessions_, [&](const auto& entry) { return entry.second == session_id; });
}

std::function<std::vector<provider::Message>()> Dispatcher::esmSteeringMessages(
    const ChannelSession* session) const {
  // Yields an empty function, not one that returns no messages, so callers must test it before the
  // call.
  if (session == nullptr || session->SessionID.empty()) return nullptr;
  std::string dir = sessionDir_;
  // The dispatcher's own directory wins; the session manager's is used when that one is empty.
  if (dir.empty() && session->Manager) dir = session->Manager->GetSessionDir();
  return esm::SessionSteering(dir, session->SessionID);
}

}  // namespace quarn::serve::channels
