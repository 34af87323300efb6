// Read access to files linked into the program by quarn_embed() (cmake/quarn.cmake).
#pragma once

#include <cstddef>
#include <string_view>

/// The bytes of the file embedded as `symbol` by `quarn_embed(<target> <symbol> <file>)`, as a
/// std::string_view over read-only memory that lives as long as the program. The target that
/// embeds the file must be linked into the program that uses this.
#define QUARN_EMBEDDED(symbol)                                                                     \
  ([]() -> std::string_view {                                                                      \
    /* Names of their own: block-scope externs of one name are one entity per file. */             \
    extern const char quarn_embedded_##symbol##_begin_[] __asm__("quarn_embed_" #symbol "_begin"); \
    extern const char quarn_embedded_##symbol##_end_[] __asm__("quarn_embed_" #symbol "_end");     \
    return std::string_view(                                                                       \
        quarn_embedded_##symbol##_begin_,                                                          \
        static_cast<size_t>(quarn_embedded_##symbol##_end_ - quarn_embedded_##symbol##_begin_));   \
  }())
