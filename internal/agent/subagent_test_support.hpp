// A session of agents for the sub-agent tests: a provider that answers by who asks, a factory,
// a manager with a team mailbox, and a lead agent registered with it.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/agent_test_support.hpp"
#include "internal/agent/factory.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agent/subagent_tools.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::agent::testing {

inline std::string TextOf(const provider::Message& m) {
  if (!m.Content.empty()) return m.Content;
  std::string text;
  for (const auto& b : m.Contents) text += b.Text;
  return text;
}

/// The text of the first user message of a request (past the session context the loop puts
/// first): the task a child was given.
inline std::string FirstUserText(const provider::ChatParams& params) {
  for (const auto& m : params.Messages) {
    if (m.Role != "user") continue;
    std::string text = TextOf(m);
    if (text.rfind("[session context]", 0) == 0) continue;
    return text;
  }
  return "";
}

/// The conversation already holds an answer (a later run of the same agent).
inline bool HasAnswer(const provider::ChatParams& params) {
  for (const auto& m : params.Messages) {
    if (m.Role == "assistant") return true;
  }
  return false;
}

inline bool IsChildRequest(const provider::ChatParams& params) {
  return params.SystemPrompt.find("## Sub-Agent Operating Contract") != std::string::npos;
}

inline bool AfterToolResult(const provider::ChatParams& params) {
  return !params.Messages.empty() && params.Messages.back().Role == "toolResult";
}

/// Answers every Chat with what `route` returns for its parameters. Records the requests and
/// the largest number of child requests in flight at once. A route may block on Gate.
class RoutingProvider : public provider::Provider {
 public:
  using Route = std::function<std::vector<StreamEvent>(const Context&, const provider::ChatParams&)>;
  explicit RoutingProvider(Route route) : route_(std::move(route)) {}
  ~RoutingProvider() override {
    std::lock_guard lock(mu_);
    threads_.clear();
  }

  std::string API() const override { return "openai-chat"; }
  std::string Name() const override { return "routing"; }
  provider::ModelPtr GetModel(std::string_view) const override { return nullptr; }
  std::vector<provider::ModelPtr> Models() const override { return {}; }

  provider::StreamChannel Chat(const Context& ctx, const provider::ChatParams& params) override {
    auto ch = MakeChannel<StreamEvent>(provider::kStreamChannelCapacity);
    std::lock_guard lock(mu_);
    calls_.push_back(params);
    const bool child = IsChildRequest(params);
    threads_.emplace_back([this, ctx, ch, params, child] {
      if (child) Enter();
      for (auto& ev : route_(ctx, params)) ch->Send(ev);
      if (child) Leave();
      ch->Close();
    });
    return ch;
  }

  std::vector<provider::ChatParams> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<provider::ChatParams> ChildCalls() const {
    std::vector<provider::ChatParams> out;
    for (auto& c : Calls()) {
      if (IsChildRequest(c)) out.push_back(c);
    }
    return out;
  }
  int MaxChildrenInFlight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }

 private:
  void Enter() {
    std::lock_guard lock(mu_);
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --in_flight_;
  }

  Route route_;
  mutable std::mutex mu_;
  std::vector<provider::ChatParams> calls_;
  std::vector<std::jthread> threads_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

/// A latch that a route waits on until the test opens it (or the chat's context ends).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  /// True when opened, false when `ctx` ended first.
  bool Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (!open_) {
      if (ctx.IsDone()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline std::vector<StreamEvent> Say(std::string text) { return {Text(std::move(text)), Done()}; }
inline std::vector<StreamEvent> UseTool(std::string name, std::string args) {
  return {Call("call-" + name, std::move(name), std::move(args)), Done("toolUse")};
}

/// One session: a workspace, the manager over a factory of `provider`, a team mailbox, and
/// helpers to make a lead and to call tools as it.
class Session {
 public:
  explicit Session(std::shared_ptr<provider::Provider> provider)
      : home_("HOME", dir_.path().c_str()), xdg_("XDG_CONFIG_HOME", (dir_ / "cfg").c_str()) {
    std::filesystem::create_directories(dir_ / "work");
    auto model = std::make_shared<provider::Model>();
    model->ID = "m";
    model->ContextWindow = 200000;
    model->MaxTokens = 4096;
    AgentFactoryOptions fo;
    fo.MultiAgentEnabled = true;
    factory = NewAgentFactoryWithOptions(std::move(provider), model, nullptr, nullptr, "", "", fo);
    mailbox = std::make_shared<TeamMailbox>();
    manager = AgentManager::New(factory);
    manager->SetMemberContext(std::make_shared<MemberDefRegistry>(std::vector<MemberDef>{}),
                              mailbox, "expert-1");
  }

  std::string WorkDir() const { return (dir_ / "work").string(); }

  /// A lead built by the factory and registered as a front end does, with the delegate tool
  /// beside the six background tools.
  std::shared_ptr<sdk::Agent> Lead(const std::string& mode) {
    AgentOptions o;
    o.ID = "lead";
    o.Mode = mode;
    o.WorkDir = WorkDir();
    auto lead = factory->Create(o);
    InnerAgent(lead.get())->ToolRegistry()->Register(NewDelegateSubAgentTool(manager));
    // The factory freezes the tools at construction: build again with the delegate present.
    AgentLoopConfig cfg = InnerAgent(lead.get())->LoopConfig();
    auto rebuilt = std::make_shared<AgentAdapter>(
        Agent::NewWithLoopConfig(InnerAgent(lead.get())->ToolRegistry(), cfg));
    manager->Register(rebuilt);
    return rebuilt;
  }

  /// A tool call context of the agent `caller`.
  static Context As(const std::string& caller) {
    Context ctx = ContextWithAgentID(Context::Background(), caller);
    return ContextWithParentMode(ctx, "yolo");
  }

  Result<tools::ToolResult> Call(const std::shared_ptr<tools::Tool>& tool,
                                 const std::string& caller, const std::string& args) {
    return tool->Execute(As(caller), ordered_json::parse(args));
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv home_;
  testsupport::ScopedEnv xdg_;
  std::shared_ptr<AgentFactory> factory;
  std::shared_ptr<TeamMailbox> mailbox;
  std::shared_ptr<AgentManager> manager;
};

}  // namespace quarn::agent::testing
