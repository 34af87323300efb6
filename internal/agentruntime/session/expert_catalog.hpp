// The expert catalogue as the session hub sees it: bundles of agent personas and teams, listed
// and loaded for a project directory. The composition root supplies the catalogue factory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/expert/center.hpp"

namespace quarn::agentruntime::session {

// The records are the expert subsystem's own.
using ExpertAgentMeta = expert::Frontmatter;
using ExpertAgentDef = expert::AgentDef;
using ExpertTeamInfo = expert::TeamInfo;
using ExpertManifest = expert::Manifest;
using ExpertBundle = expert::Bundle;
using ExpertDisplayName = expert::LocalizedText;
using ExpertSummary = expert::Summary;
/// Lists and loads the expert bundles seen from one project directory. Safe from any thread.
using ExpertCenter = expert::Catalogue;

using ExpertCenterFactory =
    std::function<std::shared_ptr<ExpertCenter>(const std::string& project_dir)>;

}  // namespace quarn::agentruntime::session
