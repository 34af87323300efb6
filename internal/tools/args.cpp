/*
 * Copies the shared trim's result into a string that outlives `text`.
 */
#include "internal/tools/args.hpp"

#include "internal/util/strings.hpp"

namespace quarn::tools {

std::string TrimSpace(std::string_view text) { return std::string(quarn::TrimSpace(text)); }

}  // namespace quarn::tools
