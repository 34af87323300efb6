// The Librarian Agent: one durable run per question in the base's librarian session, whose
// cited briefing becomes the base's capsule for a request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/agentruntime/knowledge/capsules.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::agentruntime::knowledge {

/// The base's librarian session, created when missing; a concurrent creator's session is
/// opened instead. An empty `session_dir` means the default sessions folder.
[[nodiscard]] Result<std::shared_ptr<quarn::session::Manager>> openKnowledgeLibrarianSession(
    std::string_view session_dir, const store::KnowledgeBase& base);

/// The four read-only tools (read, ls, grep, find), each confined to `root`.
std::shared_ptr<tools::Registry> knowledgeReadOnlyRegistry(const std::string& root);

/// The user message of a librarian question.
std::string librarianPrompt(std::string_view question, const store::KnowledgeBase& base,
                            const store::KnowledgeGraphQuery& query);

/// The capsule of `base` for `question`: no capsule for a query without chunks, the evidence
/// capsule for a base without a model, else the librarian's cited answer.
[[nodiscard]] Result<KnowledgeCapsule> LibrarianCapsule(const KnowledgeBaseService* service,
                                                        const Context& ctx,
                                                        const session::SessionRuntime* caller,
                                                        const store::KnowledgeBase& base,
                                                        const store::KnowledgeGraphQuery& query,
                                                        std::string_view question, int max_bytes);

/// What one librarian run needs besides the question.
struct librarianRunInputs {
  store::KnowledgeBase base;
  store::KnowledgeGraphQuery query;
  std::shared_ptr<provider::Provider> provider;
  std::string providerName;
  provider::ModelPtr model;
  std::string mode;
  std::string thinking;
  std::shared_ptr<const config::Settings> settings;
};

/// The trimmed answer, at most 4800 bytes, of one durable librarian run.
[[nodiscard]] Result<std::string> runLibrarian(const KnowledgeBaseService& service,
                                               const Context& ctx, std::string_view question,
                                               const librarianRunInputs& in);

}  // namespace quarn::agentruntime::knowledge
