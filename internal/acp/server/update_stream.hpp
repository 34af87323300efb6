// The pure pieces of what an editor is told while a prompt runs: stop reasons, run states,
// retry texts, plans, hosted items and tool call titles and contents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/event.hpp"
#include "internal/util/json.hpp"

namespace quarn::acp::server {

/// The `stopReason` of an agent's stop reason.
std::string acpStopReason(std::string_view agent_stop_reason);
/// The ACP status of a stored run status.
std::string acpRunStatus(std::string_view stored);
/// "250ms", "1.5s", "1m30s", "1h0m0s".
std::string acpRetryDelay(int64_t ms);
std::string acpRetryMessage(const sdk::Event& ev);
/// The "plan" update of a plan.
ordered_json planUpdate(const sdk::TaskPlan& plan);
/// The "tool_call_update" of a hosted item.
ordered_json hostedItemUpdate(const sdk::HostedItem& item);

std::string toolKind(std::string_view tool_name);
/// Line feeds become spaces; over 160 bytes the text is cut at a character boundary within
/// 157 bytes and "..." follows.
std::string truncateTitle(std::string_view text);
std::string toolTitle(std::string_view tool_name, const ordered_json* args);
/// {args: the whole object, then each argument at the top level}.
ordered_json toolRawInput(const ordered_json* args);
/// A partial tool result as text; strings as they are, JSON written compact.
std::string partialResultText(const std::any& partial);
/// Short byte counts: "512B", "1.5KB", "2.0MB".
std::string acpByteSize(int64_t n);
/// The image items of a tool result (at most four, none over 2 MiB decoded), then one text
/// note per image left out.
ordered_json acpToolImageContents(const std::vector<sdk::ToolImage>& images);
/// `content`, `locations`, `rawOutput` and `status` of a tool execution end (title and kind
/// are the caller's).
ordered_json toolEndUpdate(const sdk::Event& ev);

/// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cutAtCodePoint(std::string_view text, size_t max);

}  // namespace quarn::acp::server
