#include "internal/serve/channels/channels.hpp"

namespace quarn::serve::channels {

DispatcherConfig DefaultConfig() { return DispatcherConfig{}; }

}  // namespace quarn::serve::channels
