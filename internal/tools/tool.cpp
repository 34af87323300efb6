/*
 * Builds the definition of a tool from its own answers and carries two values of a call, the
 * question asker and the operation id, inside a context. Each setter and its getter share a key
 * private to this namespace block, so other code reaches the values through these functions.
 */
#include "internal/tools/tool.hpp"

namespace quarn::tools {
namespace {

const ContextKey<QuestionAsker*> kQuestionAskerKey{"tools.question-asker"};
const ContextKey<std::string> kOperationIDKey{"tools.operation-id"};

}  // namespace

provider::ToolDefinition ToolDefinition(const Tool& tool) {
  provider::ToolDefinition def;
  def.Name = tool.Name();
  def.Description = tool.Description();
  def.Parameters = tool.Parameters();
  return def;
}

Context ContextWithQuestionAsker(const Context& ctx, QuestionAsker* asker) {
  return Context::WithValue(ctx, kQuestionAskerKey, asker);
}

QuestionAsker* QuestionAskerFromContext(const Context& ctx) {
  // The lookup gives a pointer to the stored pointer, so a missing key and a stored null both come
  // out as null.
  QuestionAsker* const* asker = ctx.Value(kQuestionAskerKey);
  return asker ? *asker : nullptr;
}

Context ContextWithOperationID(const Context& ctx, std::string_view id) {
  if (id.empty()) return ctx;
  return Context::WithValue(ctx, kOperationIDKey, std::string(id));
}

std::optional<std::string> OperationIDFromContext(const Context& ctx) {
  const std::string* id = ctx.Value(kOperationIDKey);
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

}  // namespace quarn::tools
