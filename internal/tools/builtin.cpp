/*
 * Pairs the name of each built-in tool with a closure that creates it for one registry.
 */
#include "internal/tools/builtin.hpp"

#include "internal/tools/bash.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::tools {

std::shared_ptr<BashTool> NewBashTool(Registry& registry) {
  return std::make_shared<BashTool>(registry, registry.GetJobManager());
}

std::map<std::string, Registry::ToolFactory, std::less<>> Registry::BuiltinToolFactories() {
  // Built once and captured by three closures, so jobs and kill act on the very instance that bash
  // hands out.
  auto bash = NewBashTool(*this);
  // The other closures hold a raw this and must not outlive the registry. The map sorts by name,
  // so it carries no registration order.
  return {
      {"read", [this] { return NewReadTool(*this); }},
      {"ls", [this] { return NewLsTool(*this); }},
      {"grep", [this] { return NewGrepTool(*this); }},
      {"find", [this] { return NewFindTool(*this); }},
      {"plan", [this] { return NewPlanTool(*this); }},
      {"write", [this] { return NewWriteTool(*this); }},
      {"edit", [this] { return NewEditTool(*this); }},
      {"insert", [this] { return NewInsertTool(*this); }},
      {"bash", [bash] { return std::shared_ptr<Tool>(bash); }},
      {"jobs", [bash] { return NewJobsTool(bash); }},
      {"kill", [bash] { return NewKillTool(bash); }},
  };
}

}  // namespace quarn::tools
