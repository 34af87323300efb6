// The project-guide prompt lives beside the other front ends' shared pieces; the command line
// keeps its short name for it.
#pragma once

#include "internal/systeminit/systeminit.hpp"

namespace quarn::cli {
using systeminit::systemInitPrompt;
}  // namespace quarn::cli
