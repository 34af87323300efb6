// The composition root: the one place where the services of a session hub are chosen. Every
// front end (print mode, the terminal UI, ACP, serve, the IM channels and the auxiliary
// commands) calls ComposeRuntimeServices once with its loaded settings and hands the bundle to
// Builder::Services or SessionResources::Services:
//
//   auto services = ComposeRuntimeServices(settings);
//   Builder builder;
//   builder.Services = services;
//   builder.WorkDir = work_dir;
//   auto hub = builder.Build(settings, level, &ctx);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/agentruntime/session/runtime_services.hpp"

namespace quarn::config {
struct Settings;
struct BrowserSettings;
}

namespace quarn::agentruntime::session {

struct CompositionOptions {
  /// Receives each user warning (one line without the newline, starting "Warning: "); empty
  /// writes them to stderr.
  std::function<void(const std::string& line)> Warn;
};

/// The services for sessions under `settings`, which the worktree factory keeps; null only for a
/// command that runs without settings (its worktree factory then refuses). Cheap:
/// nothing is opened or started until a service is used. Call from any thread; the bundle is
/// immutable and may be shared by every hub of the process.
std::shared_ptr<const RuntimeServices> ComposeRuntimeServices(
    std::shared_ptr<const config::Settings> settings, CompositionOptions options = {});

/// Makes a browser tool bound to a registry.
using BrowserToolMaker =
    std::function<std::shared_ptr<tools::Tool>(const std::shared_ptr<tools::Registry>&)>;
/// The browser service for the user's "browser" settings (program and switches). Every
/// browser launched through the returned maker's tools is closed, and its profile removed,
/// when the last copy of the maker is destroyed.
BrowserToolMaker BrowserToolFactory(const config::BrowserSettings& settings);

/// The workflow tools and the workflow project skill, without the browser tool.
CoreToolServices WorkflowCoreToolServices();

}  // namespace quarn::agentruntime::session
