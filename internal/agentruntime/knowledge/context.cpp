/*
 * Turns the knowledge bases named by a request into capsules stored on the submission.
 * WithKnowledgeContext checks the session, opens a service on its directory and passes the
 * question on; prepareKnowledgeContextWithLibrarian then loads, queries and condenses each base in
 * reference order. One byte budget runs through that loop, so earlier references can use up the
 * room of later ones. When a step fails for a base, its Required flag decides whether the request
 * fails or carries on.
 */
#include "internal/agentruntime/knowledge/context.hpp"

#include <set>

#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/librarian.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::knowledge {

Result<session::InputSubmission> WithKnowledgeContext(
    const Context& ctx, const session::SessionRuntime& runtime, session::InputSubmission submission,
    const std::vector<KnowledgeBaseReference>& references) {
  QUARN_TRY(runtime.ensureOpen());
  if (references.empty()) return submission;
  std::shared_ptr<quarn::session::Manager> manager = runtime.Manager();
  if (!manager || TrimSpace(manager->GetSessionDir()).empty()) {
    return Fail("knowledge base session directory is unavailable");
  }
  // Query only: no settings and no provider factory, so nothing here ever indexes.
  auto service = QUARN_TRY(NewKnowledgeBaseServiceWithProviderFactory(
      manager->GetSessionDir(), 5000, 2097152, 6000, nullptr, {}));
  submission.KnowledgeCapsules = QUARN_TRY(prepareKnowledgeContextWithLibrarian(
      ctx, service.get(), &runtime, submission.Text, references));
  submission.KnowledgeBaseReferences = references;
  return submission;
}

Result<std::vector<KnowledgeCapsule>> prepareKnowledgeContextWithLibrarian(
    const Context& ctx, const KnowledgeBaseService* service, const session::SessionRuntime* caller,
    std::string_view question, const std::vector<KnowledgeBaseReference>& references) {
  // Counts the references as given, before duplicates are dropped, so five mentions of one base
  // are refused.
  if (references.size() > kMaxKnowledgeReferences) {
    return Fail(Sprintf("at most %d knowledge bases may be referenced by one request",
                        static_cast<int>(kMaxKnowledgeReferences)));
  }
  if (service == nullptr || caller == nullptr) return Fail("knowledge base runtime is unavailable");
  std::vector<KnowledgeCapsule> capsules;
  std::set<std::string, std::less<>> seen;
  int budget = kKnowledgeContextBudgetBytes;
  for (const KnowledgeBaseReference& ref : references) {
    const std::string id(TrimSpace(ref.KnowledgeBaseID));
    if (id.empty()) return Fail("knowledge base ID is required");
    // Compares trimmed ids, so "kb1" and " kb1 " are one base. The first mention wins, and with it
    // its Required flag.
    if (!seen.insert(id).second) continue;
    Result<store::KnowledgeBase> base = store::GetKnowledgeBase(ctx, service->sessionDir(), id);
    if (!base) {
      if (ref.Required) return Fail(base.error());
      continue;
    }
    if (!base->Spec.Enabled) {
      if (ref.Required)
        return Fail(Errorf("%w: %s", Error(kKnowledgeBaseDisabled), base->Spec.Name));
      continue;
    }
    Result<store::KnowledgeGraphQuery> query =
        service->Query(ctx, id, question, kKnowledgeContextChunks);
    if (!query) {
      if (ref.Required) return Fail(query.error());
      continue;
    }
    if (query->Chunks.empty()) {
      if (ref.Required) {
        return Fail(Sprintf("knowledge base %q has no matching indexed evidence", base->Spec.Name));
      }
      continue;
    }
    Result<KnowledgeCapsule> capsule =
        LibrarianCapsule(service, ctx, caller, *base, *query, question, budget);
    if (!capsule) {
      if (ref.Required) return Fail(capsule.error());
      // For an optional base a failed librarian costs only the summary: the capsule is built
      // straight from the chunks the query already returned.
      capsule = makeKnowledgeCapsule(budget, *query);
    }
    if (capsule->Text.empty()) continue;
    budget -= static_cast<int>(capsule->Text.size());
    capsules.push_back(std::move(*capsule));
    // Stops before the next reference is looked up, so bases after this point are not checked, not
    // even required ones.
    if (budget <= 0) break;
  }
  return capsules;
}

}  // namespace quarn::agentruntime::knowledge
