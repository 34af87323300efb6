// The records of the embedding API: messages and their content, usage, plans, diffs and the
// scalar types. Embedders build and read these; the system converts them at the boundary, so
// no record here is shared with the system's own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::sdk {

using AgentID = std::string;
/// "user", "assistant" or "toolResult".
using Role = std::string;
/// "off", "minimal", "low", "medium", "high", "xhigh" or "max"; empty leaves it to the model.
using ThinkingLevel = std::string;

/// Cancellation and deadlines of calls into and out of the API.
using Context = quarn::Context;
using Error = quarn::Error;
template <class T>
using Result = quarn::Result<T>;
/// Tool-call and approval arguments: a JSON object.
using ToolArgs = quarn::ordered_json;
/// Metadata of attachments and hosted items.
using JSONMap = std::map<std::string, quarn::ordered_json, std::less<>>;

/// How a run ended: "success", "error", "canceled" or "incomplete", compared exactly.
class TaskStatus {
 public:
  TaskStatus() = default;
  TaskStatus(std::string value) : value_(std::move(value)) {}  // NOLINT: implicit
  TaskStatus(const char* value) : value_(value) {}             // NOLINT: implicit

  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  /// One of the four statuses.
  bool IsTerminal() const;
  /// Only "success".
  bool IsSuccessful() const;

  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;

 private:
  std::string value_;
};

inline const TaskStatus kTaskSuccess{"success"};
inline const TaskStatus kTaskError{"error"};
inline const TaskStatus kTaskCanceled{"canceled"};
inline const TaskStatus kTaskIncomplete{"incomplete"};

/// Where a point or rectangle given on an image as sent lands on the original image; `ok`
/// is false when the image does not carry the sizes needed.
struct MappedPoint {
  double X = 0;
  double Y = 0;
  bool ok = false;
};
struct MappedRect {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  bool ok = false;
};

/// An image in a message. Width and Height are the size sent to the model; the original
/// fields describe the source image, and the crop box lies in original-image pixels.
struct ImageContent {
  std::string MimeType;
  std::string Data;  // standard Base64
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Bytes = 0;
  int64_t OriginalWidth = 0;
  int64_t OriginalHeight = 0;
  int64_t OriginalBytes = 0;
  std::string Detail;
  double Scale = 0;
  bool Cropped = false;
  int64_t CropX = 0;
  int64_t CropY = 0;
  int64_t CropWidth = 0;
  int64_t CropHeight = 0;

  /// A point the model gave on the image it saw, on the original image.
  MappedPoint MapPointToOriginal(double x, double y) const;
  /// Both corners mapped; the rectangle between them.
  MappedRect MapRectToOriginal(double x, double y, double width, double height) const;
  /// The same for coordinates on a scale of 0 to `range` (such as 1000).
  MappedPoint MapNormalizedPointToOriginal(double x, double y, double range) const;
  MappedRect MapNormalizedRectToOriginal(double x, double y, double width, double height,
                                         double range) const;

  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

struct AudioContent {
  std::string MimeType;
  std::string Format;
  std::string Data;
  std::string URL;
  int64_t Bytes = 0;
  friend bool operator==(const AudioContent&, const AudioContent&) = default;
};

struct VideoContent {
  std::string MimeType;
  std::string Data;
  std::string URL;
  int64_t Bytes = 0;
  friend bool operator==(const VideoContent&, const VideoContent&) = default;
};

struct FileContent {
  std::string ID;
  std::string URL;
  std::string Data;
  std::string Filename;
  std::string MimeType;
  std::string Title;
  std::string Description;
  std::optional<int64_t> Size;
  friend bool operator==(const FileContent&, const FileContent&) = default;
};

/// One tool call made by a model.
struct ToolCallBlock {
  std::string ID;
  std::string Name;
  std::string Kind;  // "custom" for a free-form call
  std::string Input;
  /// Raw JSON text of the arguments; absent and empty differ.
  std::optional<std::string> Arguments;
  std::string InvalidArguments;
  std::string ThoughtSignature;
  friend bool operator==(const ToolCallBlock&, const ToolCallBlock&) = default;
};

struct CacheControl {
  std::string Type;
  friend bool operator==(const CacheControl&, const CacheControl&) = default;
};

/// One typed block of a message: "text", "thinking", "image", "audio", "video", "file" or
/// "toolCall".
struct ContentBlock {
  std::string Type;
  std::string Text;
  std::optional<ToolCallBlock> ToolCall;
  std::string Thinking;
  std::string Signature;
  std::optional<ImageContent> Image;
  std::optional<AudioContent> Audio;
  std::optional<VideoContent> Video;
  std::optional<FileContent> File;
  std::optional<sdk::CacheControl> CacheControl;
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct Attachment {
  std::string Kind;
  std::string Name;
  std::string URL;
  std::string MediaType;
  JSONMap Metadata;
  std::string ProviderRef;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

/// The cost of a turn per part, in the unit of the prices given to CalculateCost.
struct CostBreakdown {
  double Input = 0;
  double Output = 0;
  double CacheRead = 0;
  double CacheWrite = 0;
  double Total = 0;
  friend bool operator==(const CostBreakdown&, const CostBreakdown&) = default;
};

/// Token counts of one model turn as the provider reported them.
struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t TotalTokens = 0;
  CostBreakdown Cost;

  /// The prompt size: TotalTokens - OutputTokens when that is positive, else InputTokens +
  /// CacheRead + CacheWrite.
  int64_t TotalInputTokens() const;
  /// Fills Cost from prices per million tokens. Cached tokens that the provider counted
  /// inside InputTokens are billed only at the cache prices.
  void CalculateCost(double input_price, double output_price, double cache_read_price,
                     double cache_write_price);

  friend bool operator==(const Usage&, const Usage&) = default;
};

/// TotalInputTokens of a usage that may be absent (0 then).
int64_t TotalInputTokens(const Usage* usage);

/// How full an agent's context window is.
struct ContextUsage {
  int64_t Tokens = 0;
  int64_t TotalTokens = 0;
  int64_t Input = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t ContextWindow = 0;
  std::optional<double> Percent;
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

struct Message {
  sdk::Role Role;
  std::string Content;
  std::vector<ContentBlock> Contents;
  std::vector<Attachment> Attachments;
  bool IsError = false;
  bool SystemInjected = false;
  std::string ToolCallID;
  std::string ToolName;
  std::string ToolKind;
  std::optional<sdk::Usage> Usage;
  friend bool operator==(const Message&, const Message&) = default;
};

/// The schema of one tool offered to a model.
struct ToolDefinition {
  std::string Name;
  std::string Description;
  std::string Parameters;  // JSON Schema text
  std::string Kind;        // "hosted" for a tool the provider runs itself
  std::string Format;      // JSON text
  std::string Provider;
  std::string ProviderType;
  std::string Model;
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

/// The conversation an agent sends: its system prompt, messages and tools.
struct AgentContext {
  std::string SystemPrompt;
  std::vector<Message> Messages;
  std::vector<ToolDefinition> Tools;
  friend bool operator==(const AgentContext&, const AgentContext&) = default;
};

struct HostedItem {
  std::string ID;
  std::string Type;
  std::string Status;
  int64_t OutputIndex = 0;
  JSONMap Metadata;
  friend bool operator==(const HostedItem&, const HostedItem&) = default;
};

/// The change a file tool made.
struct FileDiff {
  std::string Path;
  int64_t Added = 0;
  int64_t Deleted = 0;
  std::vector<int64_t> AddedLines;
  std::vector<int64_t> DeletedLines;
  std::string Unified;
  std::optional<std::string> OldText;
  std::string NewText;
  bool Truncated = false;
  friend bool operator==(const FileDiff&, const FileDiff&) = default;
};

struct PlanStep {
  std::string Title;
  std::string Status;  // "pending", "running", "done" or "failed"
  friend bool operator==(const PlanStep&, const PlanStep&) = default;
};

struct TaskPlan {
  std::string Title;
  std::vector<PlanStep> Steps;
  std::string Note;
  friend bool operator==(const TaskPlan&, const TaskPlan&) = default;
};

/// An image of a tool result, as shown to the user.
struct ToolImage {
  std::string MimeType;
  std::string Data;
  friend bool operator==(const ToolImage&, const ToolImage&) = default;
};

}  // namespace quarn::sdk
