#include "internal/context/vocabulary.hpp"

#include "internal/util/embed.hpp"

namespace quarn::context {

std::string_view TokenizerVocabulary() { return QUARN_EMBEDDED(tokenizer_vocabulary); }

}  // namespace quarn::context
