// The session runtime's input operations: the services it holds for them and the calls front
// ends make with a prompt's items.
#include <fcntl.h>

#include <cerrno>
#include <mutex>

#include "internal/agentruntime/session/runtime.hpp"
#include "internal/session/input_resources.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agentruntime::session {

// Both services change under one exclusive lock, and inputBinding reads them under the shared
// lock, so a call cannot pick up one service from before the change and the other from after it.
void SessionRuntime::SetInputServices(std::shared_ptr<InputMaterializer> inputs,
                                      std::shared_ptr<AttachmentService> attachments) {
  std::unique_lock lock(mu_);
  inputs_ = std::move(inputs);
  attachments_ = std::move(attachments);
}

void SessionRuntime::SetRegistry(std::shared_ptr<tools::Registry> registry) {
  std::unique_lock lock(mu_);
  registry_ = std::move(registry);
}

// An empty optional clears the model. A given one becomes a new object instead of overwriting the
// one model_ pointed to.
void SessionRuntime::SetModel(std::optional<provider::Model> model) {
  std::unique_lock lock(mu_);
  model_ = model ? std::make_shared<provider::Model>(std::move(*model)) : nullptr;
}

// Takes what an input call needs in one step under the shared lock. The lock ends with this
// function, so the callers' file and database work does not hold up the setters.
SessionRuntime::InputBinding SessionRuntime::inputBinding() const {
  std::shared_lock lock(mu_);
  std::optional<provider::Model> model;
  if (model_) model = *model_;
  return InputBinding{inputs_, attachments_, registry_,        std::move(model),
                      id_,     work_dir_,    artifact_enabled_};
}

Result<InputSubmission> SessionRuntime::AcceptInput(const Context& ctx, std::string_view run_id,
                                                    std::string_view text,
                                                    const std::vector<InputIngress>& items) {
  QUARN_TRY(ensureOpen());
  InputSubmission submission;
  submission.Text = std::string(text);
  // A prompt with text alone succeeds even when no input services are set, because this return
  // comes before the binding check.
  if (items.empty()) return submission;
  const InputBinding bound = inputBinding();
  if (!bound.inputs || bound.id.empty()) return Fail(kInputNotBound);
  for (std::size_t index = 0; index < items.size(); ++index) {
    InputIngress item = items[index];
    // Zero counts as "not set" and becomes the position in the list: the third item with index 0
    // gets 2, while a nonzero index is kept. The index is part of the item key, so two items of
    // the same event do not collide.
    if (item.ItemIndex == 0) item.ItemIndex = static_cast<std::int64_t>(index);
    auto stored = bound.inputs->Prepare(ctx, bound.id, run_id, item);
    if (!stored) {
      // Accepting is all or nothing: if the third item fails, the two already placed in the
      // submission are discarded before the error is returned.
      DiscardInput(ctx, submission);
      return Fail(stored.error());
    }
    submission.Resources.push_back(stored->Prepared());
  }
  return submission;
}

// Stores one item ahead of its prompt, with an empty run ID. The result can later be handed to
// AttachPreparedInput.
Result<PreparedInput> SessionRuntime::PrepareInput(const Context& ctx, const InputIngress& item) {
  QUARN_TRY(ensureOpen());
  const InputBinding bound = inputBinding();
  if (!bound.inputs || bound.id.empty()) return Fail(kInputNotBound);
  const InputResource stored = QUARN_TRY(bound.inputs->Prepare(ctx, bound.id, "", item));
  return stored.Prepared();
}

Result<InputSubmission> SessionRuntime::AttachPreparedInput(
    const Context& ctx, std::string_view text, const std::vector<PreparedInput>& items) {
  QUARN_TRY(ensureOpen());
  const InputBinding bound = inputBinding();
  if (!bound.inputs || bound.id.empty()) return Fail(kInputNotBound);
  // Every entry is looked up again before a submission is built, since a draft may have been
  // discarded or expired since PrepareInput. The loop only reads, so a refusal leaves the stored
  // inputs as they were.
  for (const auto& entry : items) {
    if (entry.ResourceID.empty()) return Fail("prepared input resource ID is required");
    auto stored = bound.inputs->Get(ctx, bound.id, entry.ResourceID);
    if (!stored) {
      return Fail(Errorf("resolve prepared input %s: %w", entry.ResourceID, stored.error()));
    }
    if (stored->Status == quarn::session::kInputResourceDeleted ||
        stored->Status == quarn::session::kInputResourceMissing) {
      return Fail(Sprintf("prepared input %s is unavailable (status %s)", stored->ID,
                          stored->Status));
    }
  }
  InputSubmission submission;
  submission.Text = std::string(text);
  submission.Resources = items;
  return submission;
}

// Best effort: the result of each Discard is dropped, so one resource that cannot be removed does
// not keep the others from being tried.
void SessionRuntime::DiscardInput(const Context& ctx, const InputSubmission& submission) {
  const InputBinding bound = inputBinding();
  if (!bound.inputs || bound.id.empty()) return;
  for (const auto& resource : submission.Resources) {
    (void)bound.inputs->Discard(ctx, bound.id, resource.ResourceID);
  }
}

Status SessionRuntime::RecordInputAttachments(const Context& ctx, std::string_view run_id,
                                              const InputSubmission& submission) {
  if (submission.Resources.empty()) return Ok();
  const InputBinding bound = inputBinding();
  if (!bound.inputs || !bound.attachments || bound.id.empty()) return Fail(kInputNotBound);
  for (const auto& entry : submission.Resources) {
    // Origin, kind, name, type and size come from the stored row, and the submission supplies just
    // the resource ID.
    const InputResource stored = QUARN_TRY(bound.inputs->Get(ctx, bound.id, entry.ResourceID));
    const std::string path = QUARN_TRY(bound.inputs->resourcePath(stored.RelativePath));
    artifactSource source;
    source.Origin = stored.Origin;
    source.Kind = stored.Kind;
    source.Filename = stored.Filename;
    source.MediaType = stored.MediaType;
    source.Size = stored.Bytes;
    // The path and the row are captured by value because they are locals of this loop pass. The
    // file is opened when the opener is called, and O_NOFOLLOW makes that fail if the final path
    // component is a symbolic link.
    source.Opener = [path, stored](const Context&) -> Result<OpenedSource> {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return Fail(ErrnoError("open", path, errno));
      return OpenedSource{NewFdReader(fd), stored.Filename, stored.MediaType, stored.Bytes};
    };
    auto kept = bound.attachments->acceptArtifact(ctx, bound.id, run_id, source);
    // The first failure ends the loop. Resources handled before it have already been passed to the
    // attachment service and are not taken back here.
    if (!kept) return Fail(Errorf("keep input %s: %w", stored.ID, kept.error()));
  }
  return Ok();
}

// An unbound runtime is an error here, unlike in DiscardInput, so the caller can tell "nothing
// expired" (0) from "could not look".
Result<int> SessionRuntime::CleanupInputResources(const Context& ctx, Time now) {
  const InputBinding bound = inputBinding();
  if (!bound.inputs || bound.id.empty()) return Fail(kInputNotBound);
  return bound.inputs->Cleanup(ctx, bound.id, now);
}

}  // namespace quarn::agentruntime::session
