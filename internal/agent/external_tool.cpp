/*
 * Lets a tool supplied through the public SDK stand in the registry as a tools::Tool. The adapter
 * forwards calls to the wrapped object, fills gaps in what it describes, and translates its
 * result: reported failures become errors, and content blocks go through contentBlocksToProvider.
 */
#include "internal/agent/external_tool.hpp"

#include "internal/agent/bridge.hpp"

namespace quarn::agent {
namespace {

class externalToolAdapter : public tools::Tool {
 public:
  // The prompt interface is optional, and the cast gives null for a tool without it. inner_ is
  // declared before prompt_, so it is already set when the cast reads it.
  explicit externalToolAdapter(std::shared_ptr<sdk::ExternalTool> inner)
      : inner_(std::move(inner)), prompt_(dynamic_cast<sdk::ExternalToolPromptInfo*>(inner_.get())) {}

  std::string Description() const override { return inner_->Description(); }
  std::string Name() const override { return inner_->Name(); }
  std::string Parameters() const override {
    std::string schema = inner_->Parameters();
    // A tool that declares no schema is offered as one taking an object with no listed properties.
    if (schema.empty()) return R"({"type":"object","properties":{}})";
    return schema;
  }
  std::vector<std::string> PromptGuidelines() const override {
    return prompt_ ? prompt_->PromptGuidelines() : std::vector<std::string>{};
  }
  std::string PromptSnippet() const override {
    if (prompt_) {
      if (std::string snippet = prompt_->PromptSnippet(); !snippet.empty()) return snippet;
    }
    return inner_->Description();
  }

  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    auto result = inner_->Execute(ctx, args);
    if (!result) return Fail(result.error());
    // The call itself succeeded but the tool reports a failure. Only its text survives as the
    // error; its content blocks are dropped.
    if (result->IsError) {
      return Fail(result->Text.empty() ? std::string("tool reported an error") : result->Text);
    }
    tools::ToolResult out;
    out.Text = result->Text;
    out.Contents = contentBlocksToProvider(result->Contents);
    return out;
  }

 private:
  std::shared_ptr<sdk::ExternalTool> inner_;
  const sdk::ExternalToolPromptInfo* prompt_;  // the same object as inner_, or null
};

}  // namespace

std::shared_ptr<tools::Tool> NewExternalToolAdapter(std::shared_ptr<sdk::ExternalTool> inner) {
  return std::make_shared<externalToolAdapter>(std::move(inner));
}

std::vector<provider::ContentBlock> contentBlocksToProvider(
    const std::vector<sdk::ContentBlock>& blocks) {
  std::vector<provider::ContentBlock> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) {
    provider::ContentBlock block;
    block.Type = b.Type;
    block.Text = b.Text;
    block.Thinking = b.Thinking;
    block.Signature = b.Signature;
    if (b.Image) block.Image = ImageFromPublic(*b.Image);
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace quarn::agent
