// Token counts of text with the embedded byte-level BPE vocabulary.
//
// The vocabulary is parsed once, on the first count, into compact tables (symbols interned as
// integers, merges keyed by symbol pairs); afterwards the tables are read-only and shared by
// every thread without locks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quarn::context {

/// The number of tokens of `text`: added tokens count 1 each, the text between them is split
/// into pieces and each piece counted by byte-pair merging. 0 for empty text or when the
/// vocabulary could not be loaded. Safe from any thread; the first call loads the vocabulary.
int64_t deepSeekTokenCount(std::string_view text);

/// True when the vocabulary loaded (loading it first if needed).
bool DeepSeekTokenizerAvailable();

/// The pieces of a segment without added tokens: every non-overlapping match of the
/// pre-tokenisation rules from left to right (text between matches is dropped), or the whole
/// segment when nothing matches. Views into `segment`.
std::vector<std::string_view> deepSeekPretokenize(std::string_view segment);

/// The byte-level character that stands for `byte` in vocabulary entries.
char32_t deepSeekByteToRune(uint8_t byte);

}  // namespace quarn::context
