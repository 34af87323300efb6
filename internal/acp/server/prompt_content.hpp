// A prompt's content blocks as the session runtime's input: the text, the input ingresses of
// media and workspace files, the request snapshot and the editor context.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::acp::server {

struct promptIngresses {
  std::string text;
  std::vector<agentruntime::session::InputIngress> items;
};

/// The first failing block fails the whole prompt.
Result<promptIngresses> promptToIngresses(const ordered_json& blocks, const std::string& root,
                                          const std::vector<std::string>& additional,
                                          const std::string& origin);

/// A file resolved inside the negotiated workspace, opened at resolution so that a file
/// swapped afterwards is never read.
struct resolvedResource {
  std::string path;
  std::shared_ptr<int> fd;  // closed when the last holder lets go
  int64_t size = 0;
};
Result<resolvedResource> resolveACPResourcePath(std::string_view uri, const std::string& root,
                                                const std::vector<std::string>& additional);

std::string acpAttachmentKind(std::string_view block_type, std::string_view media_type);

/// Empty when there is nothing to show.
std::string formatEditorContext(const ordered_json* editor_context);

Result<std::string> acpPromptRequestSnapshot(const Context& ctx,
                                             agentruntime::session::SessionRuntime& runtime,
                                             std::string_view text,
                                             const agentruntime::session::InputSubmission& sub);

}  // namespace quarn::acp::server
