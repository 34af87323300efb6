// The memory switch of the serve configuration, as `quarn serve` would load it.
#include "internal/acp/manage/manage.hpp"
#include "internal/serve/config/config.hpp"

namespace quarn::acp::manage {

bool manageServeMemoryEnabled() {
  // An unreadable configuration leaves memory on, the serve default.
  auto cfg = serve::config::LoadConfig();
  return cfg ? cfg->Features.memory : true;
}

}  // namespace quarn::acp::manage
