// The provider user message of a prompt: its text, the manifest of its input resources, the
// audio and video that go inline, and the knowledge-base block.
#pragma once

#include <string>
#include <string_view>

#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/provider/message.hpp"

namespace quarn::agentruntime::session {

/// The wire format of an audio media type ("audio/mpeg" gives "mp3", "audio/x-flac" "flac").
std::string audioWireFormat(std::string_view media_type);
/// The audio block (kind "audio") or video block (any other kind) of the resource's bytes.
provider::ContentBlock mediaContentBlock(std::string_view bytes, const InputResource& resource);

}  // namespace quarn::agentruntime::session
