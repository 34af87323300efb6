// Factories of the built-in tools. Each tool lives in a file of its own; adding one means its
// file, its factory declared here, and its line in Registry::BuiltinToolFactories
// (builtin.cpp). Tools registered by their owners (question) are built here too.
#pragma once

#include <functional>
#include <memory>

#include "internal/tools/tool.hpp"

namespace quarn::config {
struct Settings;
}  // namespace quarn::config

namespace quarn::tools {

class BashTool;
class Registry;

std::shared_ptr<Tool> NewReadTool(Registry& registry);
std::shared_ptr<Tool> NewLsTool(Registry& registry);
std::shared_ptr<Tool> NewGrepTool(Registry& registry);
std::shared_ptr<Tool> NewFindTool(Registry& registry);
std::shared_ptr<Tool> NewPlanTool(Registry& registry);
std::shared_ptr<Tool> NewWriteTool(Registry& registry);
std::shared_ptr<Tool> NewEditTool(Registry& registry);
std::shared_ptr<Tool> NewInsertTool(Registry& registry);
/// The bash tool of `registry`, bound to its job manager.
std::shared_ptr<BashTool> NewBashTool(Registry& registry);
/// jobs and kill reach the jobs of the bash tool they are given.
std::shared_ptr<Tool> NewJobsTool(std::shared_ptr<BashTool> bash);
std::shared_ptr<Tool> NewKillTool(std::shared_ptr<BashTool> bash);
/// Not a default: registered by the owners that can answer questions.
std::shared_ptr<Tool> NewQuestionTool(Registry& registry);
/// The live settings record, asked again on every call so that changes apply at once;
/// null means none.
using SettingsSource = std::function<std::shared_ptr<const config::Settings>()>;
/// Not a default: registered by the session runtime while image generation is enabled.
std::shared_ptr<Tool> NewImageGenerationTool(SettingsSource settings);
/// Not a default: registered by the front ends that run as an A2A master.
std::shared_ptr<Tool> NewA2ADispatchTool(std::shared_ptr<A2ADispatcher> dispatcher);

}  // namespace quarn::tools
