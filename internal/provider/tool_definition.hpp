// Tools offered to a model, the tool choice and structured-output options of a request.
#pragma once

#include <string>

#include "internal/util/json.hpp"

namespace quarn::provider {

/// The schema of one tool offered to a model.
struct ToolDefinition {
  std::string Name{};
  std::string Description{};
  /// Raw JSON Schema of the arguments; written as null when empty.
  std::string Parameters{};
  /// Empty or "function": a function tool; "custom": a free-form tool whose input follows
  /// Format; "hosted": a tool the provider itself runs (web search). Adapters leave out
  /// hosted tools that are not theirs.
  std::string Kind{};
  /// Raw JSON input format of a custom tool (a grammar with a syntax such as "lark").
  std::string Format{};
  /// For a hosted tool: the provider that runs it, that provider's API kind, the model.
  std::string Provider{};
  std::string ProviderType{};
  std::string Model{};
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

/// A Type of "function" or "custom" with a Name forces that tool; any other Type ("auto",
/// "none", "required") is passed as a plain choice.
struct ToolChoice {
  std::string Type{};
  std::string Name{};
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

/// Ask for output that follows a schema.
struct StructuredOutputOptions {
  std::string Name{};
  std::string Description{};
  bool Strict = false;
  std::string Schema{};  // raw JSON Schema
  std::string Format{};
  friend bool operator==(const StructuredOutputOptions&, const StructuredOutputOptions&) = default;
};

void to_json(ordered_json& j, const ToolDefinition& v);
Status ReadOver(const ordered_json& j, ToolDefinition& v);
void to_json(ordered_json& j, const ToolChoice& v);
Status ReadOver(const ordered_json& j, ToolChoice& v);
void to_json(ordered_json& j, const StructuredOutputOptions& v);
Status ReadOver(const ordered_json& j, StructuredOutputOptions& v);

}  // namespace quarn::provider
