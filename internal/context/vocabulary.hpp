// The compiled token table linked into the program.
#pragma once

#include <string_view>

namespace quarn::context {

/// The token table the build compiled from the tokenizer vocabulary document (layout in
/// vocabulary_format.hpp), in read-only memory for the life of the program. Safe from any
/// thread.
std::string_view TokenTable();

/// The SHA-256 (hex) of the vocabulary document this build was configured with; a table
/// made from any other document is not used.
std::string_view TokenTableSourceSha256();

}  // namespace quarn::context
