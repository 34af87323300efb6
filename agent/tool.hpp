// Tools an embedder adds to an agent beside the built-in ones.
#pragma once

#include <string>
#include <vector>

#include "agent/types.hpp"

namespace quarn::sdk {

/// What one call of an external tool returns. With IsError set the call fails and Text is
/// the error the model sees (never returned as output).
struct ExternalToolResult {
  std::string Text;
  bool IsError = false;
  std::vector<ContentBlock> Contents;
};

/// A tool written by the embedder. The agent may run several calls of one tool at once (on
/// threads of its own), so Execute must tolerate concurrent calls; the other members must be
/// quick and safe from any thread.
class ExternalTool {
 public:
  virtual ~ExternalTool() = default;
  virtual std::string Description() const = 0;
  /// Runs one call. An error fails the call; its text is what the model sees.
  virtual Result<ExternalToolResult> Execute(const Context& ctx, const ToolArgs& args) = 0;
  /// Unique among the agent's tools; a later tool of the same name replaces an earlier one.
  virtual std::string Name() const = 0;
  /// The JSON Schema of the arguments; empty offers an object without properties.
  virtual std::string Parameters() const = 0;
};

/// Optional, on an ExternalTool: what the system prompt says about the tool. Without it the
/// prompt lists the tool with its description and no guidelines.
class ExternalToolPromptInfo {
 public:
  virtual ~ExternalToolPromptInfo() = default;
  virtual std::vector<std::string> PromptGuidelines() const = 0;
  /// One line for the prompt's tool list; empty falls back to the description.
  virtual std::string PromptSnippet() const = 0;
};

}  // namespace quarn::sdk
