#include "internal/tools/builtin.hpp"

#include "internal/tools/registry.hpp"

namespace quarn::tools {

std::map<std::string, Registry::ToolFactory, std::less<>> Registry::BuiltinToolFactories() {
  return {};
}

}  // namespace quarn::tools
