// Configures and builds an agent:
//
//   auto agent = quarn::sdk::NewBuilder()
//                    .WithProvider(my_provider)
//                    .WithMode("agent")
//                    .WithExternalTools({my_tool})
//                    .Build();
//
// Build needs the system behind the API: link quarn_sdk_bootstrap and call
// quarn::sdk::bootstrap::Install() once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/provider.hpp"
#include "agent/tool.hpp"
#include "agent/types.hpp"

namespace quarn::sdk {

/// A snapshot of a builder's options.
struct BuilderConfig {
  std::shared_ptr<sdk::Provider> Provider;
  std::string ModelID;
  std::string Mode;
  std::string WorkDir;
  sdk::ThinkingLevel ThinkingLevel;
  int64_t MaxTokens = 0;
  /// True exactly when MaxTokens is above 0.
  bool MaxTokensUserSet = false;
  std::string SystemPromptExtra;
  int64_t MaxIterations = 0;
  std::string ToolExecutionMode;
  int64_t MaxToolConcurrency = 0;
  std::vector<std::string> Tools;
  bool SandboxEnabled = false;
  std::string SessionDir;
  bool CompactionEnabled = false;
  int64_t CompactionReserve = 0;
  bool MultiAgent = false;
  bool DelegateMode = false;
  sdk::ApprovalHandler ApprovalHandler;
  std::vector<std::shared_ptr<ExternalTool>> ExternalTools;
  bool DisableBuiltinTools = false;
};

/// The options of one agent, all unset at first. Every option stores its value and returns
/// the builder; calling an option again replaces its value (WithExternalTools appends). A
/// builder is a plain value owned by the embedder and not safe for concurrent use.
class Builder {
 public:
  Builder() = default;

  /// The LLM backend (required); also clears an error recorded by WithProviderByName.
  Builder& WithProvider(std::shared_ptr<Provider> provider);
  /// A model id of the provider; unset takes the provider's first model.
  Builder& WithModel(std::string model_id);
  /// "plan", "agent", "yolo" or "os"; unset offers every tool but question and gives the
  /// prompt no mode heading.
  Builder& WithMode(std::string mode);
  /// Unset takes the current directory.
  Builder& WithWorkDir(std::string dir);
  Builder& WithThinkingLevel(ThinkingLevel level);
  /// Output tokens per answer; unset (or 0) takes the model's maximum.
  Builder& WithMaxTokens(int64_t max_tokens);
  /// Text for the prompt's project-context section.
  Builder& WithSystemPromptExtra(std::string text);
  /// Turns per run; unset is 200.
  Builder& WithMaxIterations(int64_t max_iterations);
  /// "sequential" or "parallel" (the default).
  Builder& WithToolExecutionMode(std::string mode);
  /// Parallel tool calls at most; unset is 10.
  Builder& WithMaxToolConcurrency(int64_t max);
  /// The built-in tools to register, by name; unset registers the default set.
  Builder& WithTools(std::vector<std::string> names);
  /// Runs shell commands in the bubblewrap sandbox at the standard level.
  Builder& WithSandbox(bool enabled);
  /// The folder whose sessions.db records the agent's conversation (its first message
  /// creates the session); unset takes the platform session folder (QUARN_DIR, else
  /// ~/.quarn, then "sessions"). Recording starts no background thread.
  Builder& WithSessionDir(std::string dir);
  /// Compaction of long conversations, keeping `reserve_tokens` free (0: 16384).
  Builder& WithCompaction(bool enabled, int64_t reserve_tokens);
  /// These two only add their sections to the prompt: an agent built here has no sub-agent
  /// or delegation tools.
  Builder& WithMultiAgent(bool enabled);
  Builder& WithDelegateMode(bool enabled);
  /// Decides approvals without approval-request events.
  Builder& WithApprovalHandler(ApprovalHandler handler);
  Builder& WithExternalTools(std::initializer_list<std::shared_ptr<ExternalTool>> tools);
  Builder& WithExternalTools(const std::vector<std::shared_ptr<ExternalTool>>& tools);
  /// Registers no built-in tool (external tools only).
  Builder& WithoutBuiltinTools();
  /// A provider resolved by name through the registered provider resolver (provider id,
  /// model id, API key, base URL). The system registers no resolver, so unless the embedder
  /// registers one this records an error that Build returns; WithProvider clears it.
  Builder& WithProviderByName(const std::string& provider_id, const std::string& model_id,
                              const std::string& api_key, const std::string& base_url);

  BuilderConfig Config() const;

  /// Builds the agent. Fills an unset work directory and model id into the builder first, so
  /// a second Build reuses them. Errors start with "agent: " ("agent: provider is required
  /// (use WithProvider)", "agent: no models available from provider %q", ...) or come from
  /// the system ("strict sandbox enabled but unavailable: ...").
  Result<std::shared_ptr<Agent>> Build();

 private:
  std::shared_ptr<Provider> provider_;
  std::string modelID_;
  std::string mode_;
  std::string workDir_;
  ThinkingLevel thinkingLevel_;
  int64_t maxTokens_ = 0;
  std::string systemPromptExtra_;
  int64_t maxIterations_ = 0;
  std::string toolExecutionMode_;
  int64_t maxToolConcurrency_ = 0;
  std::vector<std::string> tools_;
  bool sandboxEnabled_ = false;
  std::string sessionDir_;
  bool compactionEnabled_ = false;
  int64_t compactionReserve_ = 0;
  bool multiAgent_ = false;
  bool delegateMode_ = false;
  ApprovalHandler approvalHandler_;
  std::vector<std::shared_ptr<ExternalTool>> externalTools_;
  bool disableBuiltinTools_ = false;
  std::optional<Error> err_;
};

/// An empty builder.
inline Builder NewBuilder() { return Builder(); }

/// What Build hands the builder to: the system's agent factory. Registered once at start-up
/// (quarn::sdk::bootstrap::Install); a later registration replaces the earlier. Safe from any
/// thread.
using BuildHook = std::function<Result<std::shared_ptr<Agent>>(const Builder& builder)>;
void RegisterBuildHook(BuildHook hook);

/// Resolves WithProviderByName (provider id, model id, API key, base URL).
using ProviderResolver = std::function<Result<std::shared_ptr<Provider>>(
    const std::string& provider_id, const std::string& model_id, const std::string& api_key,
    const std::string& base_url)>;
void RegisterProviderResolver(ProviderResolver resolver);

}  // namespace quarn::sdk
