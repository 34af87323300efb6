// Short display titles of conversations: asks a model for one and cleans the answer up, with a
// local fallback taken from the first user message. Knows nothing of sessions or storage.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::title {

inline const ErrorKind ErrNilProvider{"title provider is nil"};
inline const ErrorKind ErrNilModel{"title model is nil"};
inline const ErrorKind ErrProviderFailed{"title provider returned an error"};
/// Nothing to title, or nothing usable came back.
inline const ErrorKind ErrEmptyTitle{"title model returned an empty title"};

inline constexpr std::string_view kSystemPrompt =
    "You create short conversation titles. Return only one plain-text title.";
inline constexpr std::string_view kRequestText =
    "Based on this conversation, give it a concise display title. Reply with only the title, "
    "without quotes, markdown, or explanation. Use the user's language. Keep it under 50 "
    "characters.";
/// The longest title, in code points.
inline constexpr size_t kMaxTitleRunes = 50;

/// The model to ask. Generate may be called from any thread; it blocks until the provider's
/// stream ends or `ctx` ends it.
struct Generator {
  std::shared_ptr<provider::Provider> Provider;
  provider::ModelPtr Model;

  /// The cleaned title, or the fallback when the model gives nothing usable or fails; errors
  /// only when neither yields a title.
  [[nodiscard]] Result<std::string> Generate(const Context& ctx,
                                             const std::vector<provider::Message>& messages) const;
};

/// The first user message's cleaned text, or empty.
std::string Fallback(const std::vector<provider::Message>& messages);
/// One line, without surrounding blanks, quotes, backticks or number signs, at most 50 code
/// points; possibly empty.
std::string Normalize(std::string_view text);
/// The message's content when it holds more than white space, else its non-blank text blocks
/// joined by one space.
std::string messageText(const provider::Message& message);

}  // namespace quarn::title
