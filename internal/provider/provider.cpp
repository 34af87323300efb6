#include "internal/provider/provider.hpp"

namespace quarn::provider {

ModelPtr BaseProvider::GetModel(std::string_view id) const {
  for (const auto& model : models_) {
    if (model && model->ID == id) return model;
  }
  return nullptr;
}

}  // namespace quarn::provider
