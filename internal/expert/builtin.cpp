/*
 * Serves the bundles compiled into the program as an in-memory file tree laid out like bundle
 * folders on disk, so that LoadBundleFS can load them through the same checks.
 */
#include "internal/expert/bundle.hpp"
#include "internal/util/embed.hpp"

namespace quarn::expert {

std::shared_ptr<const skills::FileSystem> BuiltinFS() {
  // Built on the first call and then shared by later ones; initialisation of a function-local
  // static is thread-safe. The part of an agents/ key before ".md" becomes the agent's id, so it
  // has to match the id used in that bundle's manifest.
  static const auto fs =
      std::make_shared<const skills::MapFS>(std::map<std::string, std::string, std::less<>>{
          {"frontend-developer/expert.json", std::string(QUARN_EMBEDDED(expert_frontend_manifest))},
          {"frontend-developer/agents/frontend-developer.md",
           std::string(QUARN_EMBEDDED(expert_frontend_agent))},
          {"frontend-developer/skills/frontend-review-checklist/SKILL.md",
           std::string(QUARN_EMBEDDED(expert_frontend_review_skill))},
          {"software-company/expert.json", std::string(QUARN_EMBEDDED(expert_company_manifest))},
          {"software-company/agents/delivery-lead.md",
           std::string(QUARN_EMBEDDED(expert_company_delivery_lead))},
          {"software-company/agents/product-manager.md",
           std::string(QUARN_EMBEDDED(expert_company_product_manager))},
          {"software-company/agents/software-architect.md",
           std::string(QUARN_EMBEDDED(expert_company_software_architect))},
          {"software-company/agents/software-engineer.md",
           std::string(QUARN_EMBEDDED(expert_company_software_engineer))},
          {"software-company/agents/qa-engineer.md",
           std::string(QUARN_EMBEDDED(expert_company_qa_engineer))},
      });
  return fs;
}

}  // namespace quarn::expert
