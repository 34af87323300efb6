#include "internal/agentruntime/knowledge/manifest_scan.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/agentruntime/knowledge/admission.hpp"
#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/ignore_rules.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/agentruntime/knowledge/tree_walk.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/symlinks.hpp"

namespace quarn::agentruntime::knowledge {

Result<std::string> resolveKnowledgeBaseRoot(const store::KnowledgeBase& base) {
  Result<std::string> resolved = EvalSymlinks(base.Spec.RootDir);
  if (!resolved) {
    return Fail(Errorf("%w: %v", Error(kKnowledgeBaseRootUnavailable), resolved.error()));
  }
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Fail(Errorf("%w: stat %s: %s", Error(kKnowledgeBaseRootUnavailable), *resolved, reason));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Errorf("%w: not a directory", Error(kKnowledgeBaseRootUnavailable)));
  }
  return std::move(*resolved);
}

Result<std::vector<store::KnowledgeFile>> KnowledgeBaseService::scanFileManifest(
    const Context& ctx, KnowledgeIndexJob* job, const store::KnowledgeBase& base,
    store::KnowledgeDiscoverySummary* summary) const {
  if (!base.Spec.Enabled) return Fail(Errorf("%w: %s", Error(kKnowledgeBaseDisabled), base.ID));
  const std::string root = QUARN_TRY(resolveKnowledgeBaseRoot(base));
  const knowledgeIgnoreRules rules = newKnowledgeIgnoreRules(root, base);

  std::vector<store::KnowledgeFile> manifest;
  store::KnowledgeDiscoverySummary found;
  int candidates = 0;
  const Status walked =
      walkKnowledgeTree(root, [&](const KnowledgeWalkEntry& entry) -> Result<KnowledgeWalkAction> {
        if (ctx.IsDone()) return Fail(ContextError(ctx));
        if (entry.type == KnowledgeWalkType::kSymlink) return KnowledgeWalkAction::kContinue;
        if (entry.type == KnowledgeWalkType::kDirectory) {
          if (entry.root) return KnowledgeWalkAction::kContinue;
          if (knowledgeSkippedDirectory(entry.name)) {
            found.RecordIgnored(entry.relativePath, "ignored_directory");
            return KnowledgeWalkAction::kSkipDir;
          }
          const knowledgeIgnoreDecision decision = ignored(rules, entry.relativePath);
          if (decision.ignored) {
            found.RecordIgnored(entry.relativePath, decision.reason);
            return KnowledgeWalkAction::kSkipDir;
          }
          return KnowledgeWalkAction::kContinue;
        }
        if (entry.type != KnowledgeWalkType::kRegular) return KnowledgeWalkAction::kContinue;
        const knowledgeIgnoreDecision decision = ignored(rules, entry.relativePath);
        if (decision.ignored) {
          found.RecordIgnored(entry.relativePath, decision.reason);
          return KnowledgeWalkAction::kContinue;
        }
        if (!knowledgeBaseAllowedFile(base.Spec.PreprocessProfile, entry.relativePath)) {
          return KnowledgeWalkAction::kContinue;
        }
        if (++candidates > policy_.MaxFiles) {
          return Fail(Sprintf("knowledge base exceeds %d indexable files", policy_.MaxFiles));
        }
        const knowledgeAdmission admitted =
            QUARN_TRY(readIndexableKnowledgeFile(ctx, root, entry, policy_.MaxFileBytes));
        if (!admitted.file) {
          found.RecordSkipped(entry.relativePath,
                              admitted.skipReason.empty() ? "unreadable" : admitted.skipReason);
          return KnowledgeWalkAction::kContinue;
        }
        store::KnowledgeFile file;
        file.RelativePath = admitted.file->relativePath;
        file.ContentSHA256 = knowledgeSHA256(admitted.file->data);
        file.ByteSize = static_cast<std::int64_t>(admitted.file->data.size());
        file.MediaType = admitted.file->mediaType;
        file.Status = "indexed";
        manifest.push_back(std::move(file));
        ++found.Discovered;
        KnowledgeIndexJob::update(job, [](KnowledgeIndexProgress& p) {
          p.Phase = "scanning";
          ++p.FilesDone;
        });
        return KnowledgeWalkAction::kContinue;
      });
  if (!walked) return Fail(Wrap(walked.error(), "scan knowledge base manifest"));
  if (summary != nullptr) *summary = std::move(found);
  return manifest;
}

}  // namespace quarn::agentruntime::knowledge
