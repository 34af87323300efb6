/*
 * Looks up a model by linear scan and builds the error for a missing API key.
 */
#include "internal/provider/provider.hpp"

#include "internal/util/sprintf.hpp"

namespace quarn::provider {

ModelPtr BaseProvider::GetModel(std::string_view id) const {
  for (const auto& model : models_) {
    // A null entry in the list is skipped, not dereferenced.
    if (model && model->ID == id) return model;
  }
  return nullptr;
}

Error MissingKeyError(const KeyOwner& owner) {
  return Errorf("provider %s has no API key: set %s or providers.%s.apiKey", owner.provider,
                owner.variable, owner.provider);
}

}  // namespace quarn::provider
