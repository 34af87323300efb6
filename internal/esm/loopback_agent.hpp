// A real agent run against the loopback chat-completions server, its events and final
// conversation in the embedding API's records: what a host of supervisor roles sees.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/event.hpp"
#include "internal/agent/agent.hpp"
#include "internal/agent/bridge.hpp"
#include "internal/provider/openai/provider.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/tools/registry.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/stream_collect.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::esm::testing {

// Both vectors are filled before the local agent, registry and temporary directory of the run go
// out of scope.
struct LoopbackRun {
  std::vector<sdk::Event> events;
  std::vector<sdk::Message> messages;
};

/// A tool whose calls succeed or fail as a function says.
class ScriptTool : public tools::Tool {
 public:
  using Fn = std::function<Result<tools::ToolResult>(const tools::ToolArgs&)>;
  ScriptTool(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "test tool " + name_; }
  std::string Parameters() const override { return R"({"type":"object"})"; }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override { return ""; }
  // The context is ignored and whatever the function returns, an error included, is handed back
  // unchanged. An empty function would throw std::bad_function_call here. No lock is taken, so a
  // function that shares state with its test counts on tool calls not overlapping.
  Result<tools::ToolResult> Execute(const Context&, const tools::ToolArgs& args) override {
    return fn_(args);
  }

 private:
  std::string name_;
  Fn fn_;
};

// Builds a fresh agent for a single prompt and uses it up before returning, so two calls share no
// conversation. The server must answer at its /v1 URL for as long as the events are being
// collected.
inline LoopbackRun RunAgainstLoopback(const testsupport::HttpTestServer& server,
                                      const std::vector<std::shared_ptr<tools::Tool>>& tools,
                                      const std::string& prompt) {
  // Declared before the registry and the agent so that it outlives both, as the registry is built
  // on its path.
  testsupport::TempDir work;
  auto registry = tools::NewRegistry(work.path().string(), sandbox::NewNoneSandbox());
  for (const auto& tool : tools) registry->Register(tool);
  auto model = std::make_shared<provider::Model>();
  model->ID = "m-1";
  model->ContextWindow = 128000;
  auto chat = provider::openai::NewProviderWithModels("k", server.url("/v1"), {model});
  chat->SetRetryConfig(std::make_shared<provider::RetryConfig>());
  agent::AgentLoopConfig cfg;
  cfg.Provider = chat;
  cfg.Model = model;
  cfg.Mode = "yolo";
  cfg.ToolExecutionMode = "sequential";
  auto runner = agent::Agent::NewWithLoopConfig(registry, std::move(cfg));
  LoopbackRun out;
  for (const agent::Event& ev :
       testsupport::CollectAll(runner->Run(Context::Background(), prompt))) {
    out.events.push_back(agent::EventToPublic(ev));
  }
  // Read only after the loop over the events has ended, so the conversation includes what the run
  // added to it.
  out.messages = agent::MessagesToPublic(runner->GetMessages());
  return out;
}

}  // namespace quarn::esm::testing
