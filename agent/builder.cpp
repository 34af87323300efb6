/*
 * Collects an agent's options and, in Build, completes them and passes the builder to a registered
 * hook that makes the agent. Setters store values without checking them; WithProviderByName also
 * calls the registered resolver at once. A failure there is kept in err_, so a chain of calls can
 * go on and Build reports it. The build hook and the resolver are process-wide and share one
 * mutex, while a Builder itself has no lock.
 */
#include "agent/builder.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "internal/util/sprintf.hpp"

namespace quarn::sdk {
namespace {

std::mutex hooks_mu;
BuildHook build_hook;                // guarded by hooks_mu
ProviderResolver provider_resolver;  // guarded by hooks_mu

// Returns a copy, so the hook runs after hooks_mu is released. Calling it under the lock would
// deadlock a hook that registers another one, and would make builds on different threads wait for
// each other.
BuildHook CurrentBuildHook() {
  std::lock_guard lock(hooks_mu);
  return build_hook;
}

ProviderResolver CurrentProviderResolver() {
  std::lock_guard lock(hooks_mu);
  return provider_resolver;
}

}  // namespace

// A null hook empties the slot; Build then fails with its not-registered error.
void RegisterBuildHook(BuildHook hook) {
  std::lock_guard lock(hooks_mu);
  build_hook = std::move(hook);
}

// Affects later WithProviderByName calls only, since a builder keeps the provider it has already
// resolved.
void RegisterProviderResolver(ProviderResolver resolver) {
  std::lock_guard lock(hooks_mu);
  provider_resolver = std::move(resolver);
}

// A null provider is accepted here and refused in Build.
Builder& Builder::WithProvider(std::shared_ptr<Provider> provider) {
  provider_ = std::move(provider);
  err_.reset();
  return *this;
}

Builder& Builder::WithModel(std::string model_id) {
  modelID_ = std::move(model_id);
  return *this;
}

Builder& Builder::WithMode(std::string mode) {
  mode_ = std::move(mode);
  return *this;
}

Builder& Builder::WithWorkDir(std::string dir) {
  workDir_ = std::move(dir);
  return *this;
}

Builder& Builder::WithThinkingLevel(ThinkingLevel level) {
  thinkingLevel_ = std::move(level);
  return *this;
}

Builder& Builder::WithMaxTokens(int64_t max_tokens) {
  maxTokens_ = max_tokens;
  return *this;
}

Builder& Builder::WithSystemPromptExtra(std::string text) {
  systemPromptExtra_ = std::move(text);
  return *this;
}

Builder& Builder::WithMaxIterations(int64_t max_iterations) {
  maxIterations_ = max_iterations;
  return *this;
}

Builder& Builder::WithToolExecutionMode(std::string mode) {
  toolExecutionMode_ = std::move(mode);
  return *this;
}

Builder& Builder::WithMaxToolConcurrency(int64_t max) {
  maxToolConcurrency_ = max;
  return *this;
}

Builder& Builder::WithTools(std::vector<std::string> names) {
  tools_ = std::move(names);
  return *this;
}

Builder& Builder::WithSandbox(bool enabled) {
  sandboxEnabled_ = enabled;
  return *this;
}

Builder& Builder::WithSessionDir(std::string dir) {
  sessionDir_ = std::move(dir);
  return *this;
}

Builder& Builder::WithCompaction(bool enabled, int64_t reserve_tokens) {
  compactionEnabled_ = enabled;
  compactionReserve_ = reserve_tokens;
  return *this;
}

Builder& Builder::WithMultiAgent(bool enabled) {
  multiAgent_ = enabled;
  return *this;
}

Builder& Builder::WithDelegateMode(bool enabled) {
  delegateMode_ = enabled;
  return *this;
}

Builder& Builder::WithApprovalHandler(ApprovalHandler handler) {
  approvalHandler_ = std::move(handler);
  return *this;
}

// Initializer-list elements are const, so the pointers are copied and the tools stay shared with
// the caller. Duplicates are kept.
Builder& Builder::WithExternalTools(std::initializer_list<std::shared_ptr<ExternalTool>> tools) {
  externalTools_.insert(externalTools_.end(), tools.begin(), tools.end());
  return *this;
}

Builder& Builder::WithExternalTools(const std::vector<std::shared_ptr<ExternalTool>>& tools) {
  externalTools_.insert(externalTools_.end(), tools.begin(), tools.end());
  return *this;
}

// One way: no other method clears this flag.
Builder& Builder::WithoutBuiltinTools() {
  disableBuiltinTools_ = true;
  return *this;
}

Builder& Builder::WithProviderByName(const std::string& provider_id, const std::string& model_id,
                                     const std::string& api_key, const std::string& base_url) {
  ProviderResolver resolve = CurrentProviderResolver();
  if (!resolve) {
    // Drops a provider set earlier, so a failed lookup never falls back to it silently.
    provider_.reset();
    err_ = Error(
        "agent: provider resolution is not registered; link quarn_sdk_bootstrap and register a "
        "provider resolver (quarn::sdk::RegisterProviderResolver) before calling "
        "WithProviderByName");
    return *this;
  }
  auto resolved = resolve(provider_id, model_id, api_key, base_url);
  if (!resolved) {
    provider_.reset();
    // The resolver's text follows the prefix: "no such provider" becomes "agent: resolve provider:
    // no such provider".
    err_ = Errorf("agent: resolve provider: %w", resolved.error());
    return *this;
  }
  provider_ = std::move(*resolved);
  err_.reset();
  return *this;
}

// Copies every option except err_, so a failed lookup shows here only as a null Provider. The
// provider and tools are shared with the builder, not cloned.
BuilderConfig Builder::Config() const {
  BuilderConfig c;
  c.Provider = provider_;
  c.ModelID = modelID_;
  c.Mode = mode_;
  c.WorkDir = workDir_;
  c.ThinkingLevel = thinkingLevel_;
  c.MaxTokens = maxTokens_;
  // Derived at each call: 1 gives true, 0 or a negative number gives false.
  c.MaxTokensUserSet = maxTokens_ > 0;
  c.SystemPromptExtra = systemPromptExtra_;
  c.MaxIterations = maxIterations_;
  c.ToolExecutionMode = toolExecutionMode_;
  c.MaxToolConcurrency = maxToolConcurrency_;
  c.Tools = tools_;
  c.SandboxEnabled = sandboxEnabled_;
  c.SessionDir = sessionDir_;
  c.CompactionEnabled = compactionEnabled_;
  c.CompactionReserve = compactionReserve_;
  c.MultiAgent = multiAgent_;
  c.DelegateMode = delegateMode_;
  c.ApprovalHandler = approvalHandler_;
  c.ExternalTools = externalTools_;
  c.DisableBuiltinTools = disableBuiltinTools_;
  return c;
}

// The first failing check returns, but defaults filled in before it stay in the builder.
Result<std::shared_ptr<Agent>> Builder::Build() {
  // Comes before the provider check, because a failed lookup also leaves provider_ null and the
  // general message would hide the cause.
  if (err_) return Fail(*err_);
  if (!provider_) return Fail("agent: provider is required (use WithProvider)");
  if (workDir_.empty()) {
    std::error_code ec;
    // The error_code overload reports a failure, such as a deleted directory, without throwing.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      return Fail(Errorf("agent: get working directory: %w", Error(ec.message())));
    }
    workDir_ = cwd.string();
  }
  // An id that was set is passed on without being looked up in the provider's list.
  if (modelID_.empty()) {
    std::vector<ModelInfo> models = provider_->Models();
    if (models.empty()) {
      return Fail(Errorf("agent: no models available from provider %q", provider_->Name()));
    }
    modelID_ = models.front().ID;
  }
  BuildHook hook = CurrentBuildHook();
  if (!hook) {
    return Fail(
        "agent: internal builder is not registered; link quarn_sdk_bootstrap and call "
        "quarn::sdk::bootstrap::Install() before calling Build");
  }
  return hook(*this);
}

}  // namespace quarn::sdk
