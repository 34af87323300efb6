// The read tool's image road: an image file prepared for the model under the registry's
// image policy, returned with a one-line description.
#pragma once

#include <string>
#include <string_view>

#include "internal/imageproc/prepare.hpp"
#include "internal/provider/message.hpp"
#include "internal/tools/tool.hpp"

namespace quarn::tools {

class Registry;

/// Reads the image at `path` (resolved and confined already) whose extension implies
/// `mime`, under the policy of the call's imageMode, maxLongEdge and crop arguments.
/// Errors: "crop must be an object", "cannot stat image file: ...", "image file too large:
/// N bytes (max M)", "cannot read image file: ..." (also for a path that is no regular
/// file).
Result<ToolResult> ReadImageFile(const Registry& registry, const std::string& path,
                                 std::string_view mime, const ToolArgs& args);

/// The image block of a prepared image: its bytes in base64 with every size, the mode and
/// the crop.
provider::ImageContent ImageContentOf(const imageproc::PreparedImage& p);

}  // namespace quarn::tools
