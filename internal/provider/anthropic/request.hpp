// How one chat becomes one Messages request: the wire records, message and tool conversion,
// the tool choice, cache markers and the thinking dialects with their budgets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/provider/anthropic/adapter.hpp"
#include "internal/provider/chat.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/util/json.hpp"

namespace quarn::provider::anthropic {

/// The answer length of a request that gives none.
inline constexpr int64_t kDefaultMaxTokens = 16384;
/// The smallest thinking budget the service accepts.
inline constexpr int64_t kMinThinkingBudget = 1024;

struct anthropicImage {
  std::string type{};
  std::string media_type{};
  std::string data{};
};

struct anthropicCacheControl {
  std::string type{};
};

struct anthropicContentBlock {
  std::string type{};
  std::string text{};
  std::string thinking{};
  std::string signature{};
  std::optional<anthropicImage> source{};
  std::string id{};
  std::string name{};
  /// A JSON object; written whenever present, also when empty.
  std::optional<ordered_json> input{};
  std::string tool_use_id{};
  std::string content{};
  bool is_error = false;
  std::optional<anthropicCacheControl> cache_control{};
};

/// Content is a plain string or a list of blocks.
using anthropicContent = std::variant<std::string, std::vector<anthropicContentBlock>>;

struct anthropicMessage {
  std::string role{};
  anthropicContent content{};
};

struct anthropicTool {
  std::string type{};
  std::string name{};
  std::string description{};
  std::string input_schema{};  // raw JSON
};

struct anthropicToolChoice {
  std::string type{};
  std::optional<bool> disable_parallel_tool_use{};
};

struct anthropicThinking {
  std::string type{};
  std::optional<int64_t> budget_tokens{};
  std::string display{};
};

struct anthropicOutputConfig {
  std::string effort{};
};

/// The request body, keys written in this order.
struct anthropicRequest {
  std::string model{};
  std::vector<anthropicMessage> messages{};
  /// Absent, a plain string, or a list of blocks (with a cache marker).
  std::variant<std::monostate, std::string, std::vector<anthropicContentBlock>> system{};
  std::vector<anthropicTool> tools{};
  std::optional<anthropicToolChoice> tool_choice{};
  int64_t max_tokens = 0;
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  bool stream = true;
  std::optional<anthropicThinking> thinking{};
  std::optional<anthropicOutputConfig> output_config{};
};

void to_json(ordered_json& j, const anthropicContentBlock& v);
void to_json(ordered_json& j, const anthropicMessage& v);
void to_json(ordered_json& j, const anthropicTool& v);
void to_json(ordered_json& j, const anthropicRequest& v);

/// The model id of a request: the params' own, else the first model's, else
/// "claude-sonnet-4-20250514".
std::string requestModelID(const Adapter& adapter, const ChatParams& params);
/// The request body for `params`. Pure; the tool-argument warning line goes to stderr.
anthropicRequest buildRequest(const Adapter& adapter, const ChatParams& params);
/// The encoded body (compact, keys in field order).
std::string encodeRequest(const anthropicRequest& request);

std::vector<anthropicMessage> convertMessages(const std::vector<Message>& messages,
                                              bool cache_control);
/// One "user" message for the tool results from `start` on: their "tool_result" blocks, then
/// the images they carried. Sets `next` to the first message after the run.
anthropicMessage convertToolResultRun(const std::vector<Message>& messages, size_t start,
                                      bool cache_control, size_t* next);
std::vector<anthropicTool> convertTools(const std::vector<ToolDefinition>& tools);
std::optional<anthropicToolChoice> anthropicToolChoiceFor(const std::vector<anthropicTool>& tools,
                                                          const Model* model,
                                                          const ChatParams& params);
/// "deepseek", "xiaomi", the adapter's or model's own dialect, or empty.
std::string thinkingFormatForModel(const Adapter& adapter, const Model* model);
bool useAdaptiveThinking(const Model* model, std::string_view model_id);
/// The budget of a thinking level in the "enabled" form.
int64_t thinkingBudget(std::string_view level);
/// The effort of a thinking level in the adaptive form.
std::string adaptiveEffort(std::string_view level);

}  // namespace quarn::provider::anthropic
