/*
 * Exposes two resources embedded in the program as string views, which callers do not own.
 */
#include "internal/context/vocabulary.hpp"

#include "internal/util/embed.hpp"

namespace quarn::context {

std::string_view TokenTable() { return QUARN_EMBEDDED(token_table); }

std::string_view TokenTableSourceSha256() { return QUARN_EMBEDDED(token_table_source_sha256); }

}  // namespace quarn::context
