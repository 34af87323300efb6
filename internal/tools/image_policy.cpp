// The registry's image hint and the image policies it selects.
#include <mutex>

#include "internal/tools/registry.hpp"

namespace quarn::tools {

// Keeps the image hint under the registry's lock: SetImageHint replaces all six fields together
// under the exclusive lock, and ImagePolicy copies them under the shared one, so PolicyForHint
// works on a consistent copy after the lock is released.
void Registry::SetImageHint(std::string provider_id, std::string provider_name, std::string vendor,
                            std::string api, std::string base_url, std::string model_id) {
  std::unique_lock lock(mu_);
  image_hint_ =
      imageproc::Hint{std::move(provider_id), std::move(provider_name), std::move(vendor),
                      std::move(api),         std::move(base_url),      std::move(model_id)};
}

imageproc::Policy Registry::ImagePolicy(std::string_view mode) const {
  imageproc::Hint hint;
  {
    std::shared_lock lock(mu_);
    hint = image_hint_;
  }
  return imageproc::PolicyForHint(mode, hint);
}

}  // namespace quarn::tools
