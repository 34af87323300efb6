// Input resources: the files and media that reach a session with a prompt, streamed into a
// private folder under the work directory (.quarn/tmp/inputs/<id>/), bounded, sniffed and
// checked, and recorded in the sessions database with an event per change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agentruntime::session {

inline const ErrorKind kInputMaterializerNil{"input materializer is nil"};
inline const ErrorKind kInputNotBound{"input materializer is not bound to a session"};

inline constexpr std::int64_t kMaxImagePixels = 40000000;
inline constexpr std::int64_t kMaxInlineMediaBytes = 7340032;
inline constexpr std::chrono::hours kDraftMaxAge{24};

/// One evidence chunk a capsule rests on.
struct KnowledgeCitation {
  std::string ChunkID;
  std::string RelativePath;
  int StartLine = 0;
  int EndLine = 0;
};
void to_json(ordered_json& j, const KnowledgeCitation& c);

/// The cited knowledge of one base for one request; an empty Text counts as no capsule.
struct KnowledgeCapsule {
  std::string KnowledgeBaseID;
  std::string KnowledgeBaseName;
  std::string SnapshotID;
  std::string Text;
  std::vector<KnowledgeCitation> Citations;
};
void to_json(ordered_json& j, const KnowledgeCapsule& c);

struct KnowledgeBaseReference {
  std::string KnowledgeBaseID;
  bool Required = false;
};

/// What an item's opener hands back. Reader is required; the other fields are informative
/// (Filename stands in for a blank FilenameHint).
struct InputStream {
  std::unique_ptr<ByteReader> Reader;
  std::string Filename;
  std::string MediaType;
  std::int64_t ContentSize = 0;
};

/// One incoming item before it is stored.
struct InputIngress {
  std::string Origin;
  std::string EventID;
  std::int64_t ItemIndex = 0;
  std::string Reference;
  AttachmentKind Kind;
  std::string FilenameHint;
  std::string MediaTypeHint;
  std::int64_t SizeHint = 0;
  /// Called once per preparation; required.
  std::function<Result<InputStream>(const Context&)> Open;
};

/// One stored resource as a submission carries it.
struct PreparedInput {
  std::string ResourceID;
  AttachmentKind Kind;
  std::string RelativePath;
  std::string Filename;
  std::string MediaType;
  std::int64_t Bytes = 0;
  friend bool operator==(const PreparedInput&, const PreparedInput&) = default;
};

/// The accepted input of one prompt.
struct InputSubmission {
  std::string Text;
  std::vector<PreparedInput> Resources;
  std::vector<KnowledgeBaseReference> KnowledgeBaseReferences;
  std::vector<KnowledgeCapsule> KnowledgeCapsules;
  std::string IdempotencyKey;

  /// The non-empty resource ids in order (the run row's input resources).
  std::vector<std::string> ResourceIDs() const;
};

/// A stored resource as the runtime reads it.
struct InputResource {
  std::string ID;
  std::string SessionID;
  std::string RunID;
  std::string Origin;
  std::string EventID;
  std::int64_t ItemIndex = 0;
  std::string ItemKey;
  AttachmentKind Kind;
  std::string Filename;
  std::string MediaType;
  std::int64_t Bytes = 0;
  std::string SHA256;
  std::string RelativePath;
  std::string Status;
  Time CreatedAt;

  PreparedInput Prepared() const;
};

struct InputPolicy {
  std::int64_t MaxImageBytes = 0;
  std::int64_t MaxFileBytes = 0;
  std::int64_t MaxImagePixels = 0;
  std::int64_t MaxInlineMediaBytes = 0;
  std::chrono::nanoseconds DraftMaxAge{0};
};

/// The limits every session runtime uses.
InputPolicy defaultInputPolicy();

/// Stores and reads the input resources of one sessions folder and one work directory. Safe
/// from any thread: the only lock guards the cached installation key; everything else rests on
/// fresh ids and folders and one transaction per change.
class InputMaterializer {
 public:
  InputMaterializer(std::string session_dir, std::string work_dir, InputPolicy policy)
      : session_dir_(std::move(session_dir)), work_dir_(std::move(work_dir)), policy_(policy) {}

  const std::string& SessionDir() const { return session_dir_; }
  const std::string& WorkDir() const { return work_dir_; }
  const InputPolicy& Policy() const { return policy_; }

  /// Stores one item as a draft, or returns the session's earlier resource of the same item
  /// key without opening the item. `run_id` is not stored. Any failure after the resource
  /// folder exists removes it.
  [[nodiscard]] Result<InputResource> Prepare(const Context& ctx, std::string_view session_id,
                                              std::string_view run_id, const InputIngress& item);
  /// The stored resource, or the store's not-found error.
  [[nodiscard]] Result<InputResource> Get(const Context& ctx, std::string_view session_id,
                                          std::string_view resource_id) const;

  /// Marks the resource deleted and removes its folder; Discard refuses a resource bound to a
  /// run ("input resource %s is attached to Run %s"), Delete does not.
  [[nodiscard]] Status Discard(const Context& ctx, std::string_view session_id,
                               std::string_view resource_id);
  [[nodiscard]] Status Delete(const Context& ctx, std::string_view session_id,
                              std::string_view resource_id);
  /// Marks resources whose file vanished "missing", deletes drafts at least DraftMaxAge old
  /// and removes what is left of deleted resources' folders; returns the drafts it expired.
  /// A zero `now` means the current time.
  [[nodiscard]] Result<int> Cleanup(const Context& ctx, std::string_view session_id, Time now);

  /// The bytes of an audio or video resource for inlining, bounded by MaxInlineMediaBytes.
  [[nodiscard]] Result<std::string> readInlineData(const InputResource& resource) const;
  /// The manifest text of the resources with their delivery lines (by resource id).
  std::string buildManifest(const std::vector<InputResource>& resources,
                            const std::map<std::string, std::string>& delivery) const;
  /// The stored file of a relative path, refused ("invalid input relative path") when it
  /// would leave the work directory.
  [[nodiscard]] Result<std::string> resourcePath(std::string_view relative_path) const;

  /// The HMAC item key of an item, empty when it has no identity.
  [[nodiscard]] Result<std::string> itemKey(const InputIngress& item);

 private:
  Result<std::string> installationKey();
  Result<std::string> inputRoot() const;
  Status deleteResource(const Context& ctx, std::string_view session_id,
                        std::string_view resource_id, bool force);
  Status RemoveResourceDir(std::string_view relative_path) const;

  std::string session_dir_;
  std::string work_dir_;
  InputPolicy policy_;
  std::mutex key_mu_;
  std::string item_key_key_;  // guarded by key_mu_; empty until first use
};

/// Checks order: "input session directory is required", "input work directory is required",
/// "input resource limits must be positive". Zero inline and age limits take the defaults.
[[nodiscard]] Result<std::shared_ptr<InputMaterializer>> NewInputMaterializer(
    std::string_view session_dir, std::string_view work_dir, InputPolicy policy);

/// The sniffed type of a stored input; an archive or unknown body whose image header decodes
/// as GIF, PNG, JPEG or WebP is that image type.
[[nodiscard]] Result<std::string> detectInputMediaType(const std::string& path);
/// "file" becomes "audio" or "video" by the media type; other kinds stay.
std::string normalizedInputKind(std::string_view kind, std::string_view media_type);
/// The safe file name with the image extension that matches the media type.
std::string canonicalInputFilename(std::string_view name, std::string_view media_type);
std::string canonicalImageExtension(std::string_view media_type);

/// The knowledge-base block of a prompt; empty for no capsules.
std::string formatKnowledgeCapsules(const std::vector<KnowledgeCapsule>& capsules);

}  // namespace quarn::agentruntime::session
