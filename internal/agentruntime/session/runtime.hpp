// The per-session hub every front end holds: the bound session, its source and policy, and the
// run-time pieces its agents are built from. One read-write lock guards every field.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/config.hpp"
#include "internal/agent/services.hpp"
#include "internal/agentruntime/session/execution_standin.hpp"
#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/agentruntime/session/source.hpp"

namespace quarn::tools {
class Registry;
}

namespace quarn::agentruntime::session {

class ArtifactCollector;

inline const ErrorKind kRuntimeNil{"agent runtime is nil"};
inline const ErrorKind kRuntimeClosed{"agent runtime is closed"};

/// Shared by the front end and the hooks of the agents built from it; every method is safe from
/// any thread. Snapshots keep answering after Close.
class SessionRuntime : public std::enable_shared_from_this<SessionRuntime> {
 public:
  SessionRuntime(std::string id, RuntimeSource source, std::string work_dir,
                 std::shared_ptr<agent::SessionLog> manager,
                 std::shared_ptr<RuntimeLeaseValidator> leases);

  /// "agent runtime is closed" once closed.
  Status ensureOpen() const;
  /// Replace the attached run pieces; not refused after Close. Null detaches.
  void SetExecution(std::shared_ptr<ExecutionRuntime> execution);
  void Close();

  ExecutionPolicy PolicySnapshot() const;

  // ---- Input, user message, attachments and artifacts (input_operations.cpp,
  // user_message.cpp, attachment_service_runtime.cpp, artifact_collector.cpp) ----
  /// Binds the session's input and attachment services (either may be null).
  void SetInputServices(std::shared_ptr<InputMaterializer> inputs,
                        std::shared_ptr<AttachmentService> attachments);
  void SetRegistry(std::shared_ptr<tools::Registry> registry);
  /// The model whose input kinds decide which media go inline; none inlines nothing.
  void SetModel(std::optional<provider::Model> model);
  void SetArtifactEnabled(bool enabled);
  std::shared_ptr<InputMaterializer> Inputs() const;
  std::shared_ptr<AttachmentService> Attachments() const;
  std::shared_ptr<tools::Registry> Registry() const;

  /// Stores the prompt's items as input resources (drafts) and returns the submission. With no
  /// items: the text alone, without needing a session. On a failed item the drafts stored so
  /// far are discarded and the item's error returned.
  [[nodiscard]] Result<InputSubmission> AcceptInput(const Context& ctx, std::string_view run_id,
                                                    std::string_view text,
                                                    const std::vector<InputIngress>& items);
  /// One item stored ahead of its prompt (a pasted image).
  [[nodiscard]] Result<PreparedInput> PrepareInput(const Context& ctx, const InputIngress& item);
  /// A submission of items prepared earlier; refuses deleted and missing ones.
  [[nodiscard]] Result<InputSubmission> AttachPreparedInput(
      const Context& ctx, std::string_view text, const std::vector<PreparedInput>& items);
  /// Discards the submission's drafts, ignoring every failure (bound ones stay).
  void DiscardInput(const Context& ctx, const InputSubmission& submission);
  /// Cleanup of the session's resources; works on a closed runtime too.
  [[nodiscard]] Result<int> CleanupInputResources(const Context& ctx, Time now);
  /// The provider user message: text, input manifest, inline audio and video the model
  /// accepts, and the knowledge-base block. Writes nothing.
  [[nodiscard]] Result<provider::Message> BuildUserMessage(const Context& ctx,
                                                           const InputSubmission& submission);
  /// Registers publish_artifact for the run; null (no error) when artifacts are off. The
  /// caller closes the collector when the run ends.
  [[nodiscard]] Result<std::shared_ptr<ArtifactCollector>> BeginArtifactCollection(
      std::string_view run_id);
  /// Takes over a provider-made file as a "generated" attachment of the session.
  [[nodiscard]] Result<SessionAttachment> AcceptProviderAttachment(
      const Context& ctx, std::string_view run_id, provider::Provider* provider,
      const provider::Attachment& attachment);

 private:
  /// What the input and artifact operations read under the read lock.
  struct InputBinding {
    std::shared_ptr<InputMaterializer> inputs;
    std::shared_ptr<AttachmentService> attachments;
    std::shared_ptr<tools::Registry> registry;
    std::optional<provider::Model> model;
    std::string id;
    std::string work_dir;
    bool artifact_enabled = false;
  };
  InputBinding inputBinding() const;
  friend class ArtifactCollector;

  std::shared_ptr<InputMaterializer> inputs_;       // guarded by mu_
  std::shared_ptr<AttachmentService> attachments_;  // guarded by mu_
  std::shared_ptr<tools::Registry> registry_;       // guarded by mu_
  std::optional<provider::Model> model_;            // guarded by mu_
  bool artifact_enabled_ = false;                   // guarded by mu_
  // ---- end of input, attachments and artifacts ----

  friend agent::BeforeToolExecuteFunc beforeToolExecuteForRuntime(
      std::shared_ptr<SessionRuntime> runtime);

  mutable std::shared_mutex mu_;
  bool closed_ = false;                            // guarded by mu_
  std::string id_;                                 // guarded by mu_
  ExecutionPolicy policy_;                         // guarded by mu_
  std::string work_dir_;                           // guarded by mu_
  std::shared_ptr<agent::SessionLog> manager_;     // guarded by mu_
  std::shared_ptr<ExecutionRuntime> execution_;    // guarded by mu_
  std::shared_ptr<RuntimeLeaseValidator> leases_;  // set once
};

/// "agent runtime is nil" for a null runtime, else ensureOpen.
Status ensureOpen(const SessionRuntime* runtime);

/// The channel screening over `policy`, then `inner` (may be empty) when the call passes.
agent::BeforeToolCallFunc beforeToolCallForPolicy(ExecutionPolicy policy,
                                                  agent::BeforeToolCallFunc inner);
/// Refuses a side-effecting tool unless this process still runs that run of the session and
/// holds its lease. Holds the runtime weakly-free: the hook keeps it alive.
agent::BeforeToolExecuteFunc beforeToolExecuteForRuntime(std::shared_ptr<SessionRuntime> runtime);
/// `first`, and unless it blocks, `second`.
agent::BeforeToolExecuteFunc composeBeforeToolExecute(agent::BeforeToolExecuteFunc first,
                                                      agent::BeforeToolExecuteFunc second);
agent::ToolCallBlockResult blockToolExecutionFence(std::string_view reason);

}  // namespace quarn::agentruntime::session
