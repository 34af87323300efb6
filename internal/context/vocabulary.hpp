// The tokenizer vocabulary linked into the program.
#pragma once

#include <string_view>

namespace quarn::context {

/// The published tokenizer JSON document (vocabulary, merges and added tokens), about 7.8 MB,
/// in read-only memory for the life of the program. Safe from any thread.
std::string_view TokenizerVocabulary();

}  // namespace quarn::context
