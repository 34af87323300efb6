/*
 * Builds errors that hold their causes as shared, immutable nodes, and searches those chains.
 * Message text is composed once, at construction, while identity checks walk the causes and ignore
 * the text.
 */
#include "internal/util/error.hpp"

namespace quarn {

Error Error::WithCause(std::string message, Error cause) {
  Error err(std::move(message));
  err.causes_.push_back(std::make_shared<const Error>(std::move(cause)));
  return err;
}

Error Error::Join(std::vector<Error> errors) {
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  Error joined(std::move(text));
  // Moving the errors is possible only now, since the loop above still had to read their messages.
  for (auto& e : errors) joined.causes_.push_back(std::make_shared<const Error>(std::move(e)));
  return joined;
}

Error Wrap(Error cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error::WithCause(std::move(text), std::move(cause));
}

// Depth first, stopping at the first match; joined errors make the chain a tree.
bool IsError(const Error& err, const ErrorKind& kind) {
  if (err.kind() == &kind) return true;
  for (const auto& cause : err.causes()) {
    if (IsError(*cause, kind)) return true;
  }
  return false;
}

}  // namespace quarn
