// Artifact collection for one run: the publish_artifact tool the model calls to hand a finished
// work-directory file to the user, and the collector that stores each one as a "generated"
// attachment and keeps the list the front end reads when the run ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/tools/tool.hpp"

namespace quarn::agentruntime::session {

class SessionRuntime;

inline constexpr std::string_view kPublishArtifactToolName = "publish_artifact";

/// Collects the artifacts of one run. Register may run on several threads at once (parallel
/// tool calls) and Close may come from the front end meanwhile; the lock is held only for the
/// list, the closed flag and the observer, never during file or database work. Holds the
/// runtime weakly: a collector that outlives its runtime refuses registrations.
class ArtifactCollector : public std::enable_shared_from_this<ArtifactCollector> {
 public:
  using Observer = std::function<void(const SessionAttachment&)>;

  ArtifactCollector(std::weak_ptr<SessionRuntime> runtime, std::string run_id)
      : runtime_(std::move(runtime)), run_id_(std::move(run_id)) {}

  const std::string& RunID() const { return run_id_; }
  /// Sets or clears the callback told of each registered artifact (on the registering
  /// thread, outside the lock; an exception it throws is swallowed).
  void SetObserver(Observer observer);
  /// A copy of the collected records in registration order.
  std::vector<SessionAttachment> Artifacts() const;
  /// Ends collection and removes the tool when it is still this collector's; once only.
  void Close();
  /// Stores the work-directory file at `path` as a generated attachment and collects it.
  [[nodiscard]] Result<SessionAttachment> Register(const Context& ctx, std::string_view path,
                                                   std::string_view filename,
                                                   std::string_view kind);

 private:
  std::weak_ptr<SessionRuntime> runtime_;
  std::string run_id_;
  mutable std::mutex mu_;
  std::vector<SessionAttachment> items_;  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  Observer observer_;                     // guarded by mu_
};

/// The model-facing tool bound to one collector.
class PublishArtifactTool final : public tools::Tool {
 public:
  explicit PublishArtifactTool(std::weak_ptr<ArtifactCollector> collector)
      : collector_(std::move(collector)) {}

  std::string Description() const override;
  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override;
  std::string Name() const override { return std::string(kPublishArtifactToolName); }
  std::string Parameters() const override;
  std::vector<std::string> PromptGuidelines() const override;
  std::string PromptSnippet() const override;

  bool BoundTo(const ArtifactCollector* collector) const {
    return collector_.lock().get() == collector;
  }

 private:
  std::weak_ptr<ArtifactCollector> collector_;
};

/// The kind and the sniffed media type of the file for a requested kind ("", "auto", "file",
/// "image", "audio", "video", any letter case).
[[nodiscard]] Result<std::pair<std::string, std::string>> classifyArtifact(const std::string& path,
                                                                           std::string_view kind);
/// The same decision over a sniffed media type.
[[nodiscard]] Result<std::string> classifyArtifactMediaType(std::string_view media_type,
                                                            std::string_view kind);

}  // namespace quarn::agentruntime::session
