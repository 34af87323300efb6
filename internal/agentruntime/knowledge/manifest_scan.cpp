/*
 * Builds the list of files that make up a knowledge base, with a hash, size and media type for
 * each. A scan resolves the root, walks it on one thread to collect candidate paths, reads and
 * hashes them in parallel, then merges the results in walk order. Ignored and skipped paths go to
 * a summary on the way, while an error in any phase ends the scan. The order of the result
 * therefore never depends on thread timing.
 */
#include "internal/agentruntime/knowledge/manifest_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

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
    // Lower-cases the first letter so the cause reads on after the colon: "Permission denied"
    // becomes "permission denied".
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

  // The walk lists the candidates in walk order; they are read and hashed on a few threads,
  // and taken in walk order again.
  std::vector<std::string> candidates;
  // Filled locally and moved to the caller's summary at the very end, so a failed scan leaves that
  // summary as it was.
  store::KnowledgeDiscoverySummary found;
  const Status walked =
      walkKnowledgeTree(root, [&](const KnowledgeWalkEntry& entry) -> Result<KnowledgeWalkAction> {
        if (ctx.IsDone()) return Fail(ContextError(ctx));
        if (entry.type == KnowledgeWalkType::kSymlink) return KnowledgeWalkAction::kContinue;
        if (entry.type == KnowledgeWalkType::kDirectory) {
          // The root is exempt from the name and ignore rules below, so a base may sit in a folder
          // whose name would be skipped further down.
          if (entry.root) return KnowledgeWalkAction::kContinue;
          if (knowledgeSkippedDirectory(entry.name)) {
            found.RecordIgnored(entry.relativePath, "ignored_directory");
            return KnowledgeWalkAction::kSkipDir;
          }
          const knowledgeIgnoreDecision decision = ignored(rules, entry.relativePath);
          if (decision.ignored) {
            found.RecordIgnored(entry.relativePath, decision.reason);
            // The subtree is never visited: one entry stands for all of it, and a negated pattern
            // for a file inside cannot bring that file back.
            return KnowledgeWalkAction::kSkipDir;
          }
          return KnowledgeWalkAction::kContinue;
        }
        if (entry.type != KnowledgeWalkType::kRegular) return KnowledgeWalkAction::kContinue;
        const knowledgeIgnoreDecision decision = ignored(rules, entry.relativePath);
        // Checked before the profile, so an ignored file is recorded even if its type would not
        // qualify. A file that merely has the wrong type is passed over without a record.
        if (decision.ignored) {
          found.RecordIgnored(entry.relativePath, decision.reason);
          return KnowledgeWalkAction::kContinue;
        }
        if (!knowledgeBaseAllowedFile(base.Spec.PreprocessProfile, entry.relativePath)) {
          return KnowledgeWalkAction::kContinue;
        }
        // Tested before adding: with a limit of 2, the third candidate fails the scan. Candidates
        // count even if reading later skips them. The max keeps a negative limit from turning into
        // a huge unsigned number.
        if (candidates.size() >= static_cast<std::size_t>(std::max(policy_.MaxFiles, 0))) {
          return Fail(Sprintf("knowledge base exceeds %d indexable files", policy_.MaxFiles));
        }
        candidates.emplace_back(entry.relativePath);
        return KnowledgeWalkAction::kContinue;
      });
  if (!walked) return Fail(Wrap(walked.error(), "scan knowledge base manifest"));

  // What reading one candidate gave: an error that ends the scan, a file, or a skip reason.
  struct Scanned {
    Status read = Ok();
    std::optional<store::KnowledgeFile> file;
    std::string skipReason;
  };
  // One slot per candidate, sized up front: the callbacks write to separate elements and the
  // vector never reallocates, so no lock is needed here.
  std::vector<Scanned> scanned(candidates.size());
  readKnowledgeFilesInParallel(
      ctx, root, policy_.MaxFileBytes, candidates.size(),
      [&](std::size_t i) -> const std::string& { return candidates[i]; },
      [&](std::size_t i, Result<knowledgeAdmission> admitted) {
        Scanned& out = scanned[i];
        if (!admitted) {
          out.read = Fail(admitted.error());
          return;
        }
        if (!admitted->file) {
          out.skipReason = admitted->skipReason.empty() ? "unreadable" : admitted->skipReason;
          return;
        }
        store::KnowledgeFile& file = out.file.emplace();
        file.RelativePath = std::move(admitted->file->relativePath);
        file.ContentSHA256 = knowledgeSHA256(admitted->file->data);
        file.ByteSize = static_cast<std::int64_t>(admitted->file->data.size());
        file.MediaType = std::move(admitted->file->mediaType);
        file.Status = "indexed";
        // Counts admitted files; skipped and failed candidates have returned above.
        KnowledgeIndexJob::update(job, [](KnowledgeIndexProgress& p) {
          p.Phase = "scanning";
          ++p.FilesDone;
        });
      });
  // Must come before the slots are read. A slot that was never filled has neither error nor file,
  // and would pass for a skipped file with an empty reason.
  if (ctx.IsDone()) return Fail(Wrap(ContextError(ctx), "scan knowledge base manifest"));

  std::vector<store::KnowledgeFile> manifest;
  manifest.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Scanned& s = scanned[i];
    // With several failed reads, the first in walk order is reported, whichever thread failed
    // first.
    if (!s.read) return Fail(Wrap(s.read.error(), "scan knowledge base manifest"));
    if (!s.file) {
      found.RecordSkipped(candidates[i], s.skipReason);
      continue;
    }
    manifest.push_back(std::move(*s.file));
    ++found.Discovered;
  }
  if (summary != nullptr) *summary = std::move(found);
  return manifest;
}

}  // namespace quarn::agentruntime::knowledge
