// Token counts of text with the embedded byte-level BPE vocabulary.
//
// The vocabulary is compiled at build time into a table of fixed-width arrays (symbol texts,
// merges keyed by symbol pairs, the pre-tokeniser's character classes, the added tokens)
// that is read in place: opening it checks its header, nothing is parsed or copied, and
// every thread shares it without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quarn::context {

/// The number of tokens of `text`: added tokens count 1 each, the text between them is split
/// into pieces and each piece counted by byte-pair merging. 0 for empty text or when the
/// vocabulary could not be loaded. Safe from any thread; the first call loads the vocabulary.
int64_t deepSeekTokenCount(std::string_view text);

/// The token ids of `text`, as counted by deepSeekTokenCount: an added token gives its id, a
/// piece the vocabulary ids of the symbols left after merging. Empty when the vocabulary is
/// unavailable.
std::vector<uint32_t> deepSeekTokenIds(std::string_view text);

/// The vocabulary id of an entry, given in its byte-level characters ("Ġthe"), if any.
std::optional<uint32_t> deepSeekVocabularyId(std::string_view symbol);

/// True when the vocabulary loaded (loading it first if needed).
bool DeepSeekTokenizerAvailable();

/// The pieces of a segment without added tokens: every non-overlapping match of the
/// pre-tokenisation rules from left to right (text between matches is dropped), or the whole
/// segment when nothing matches. Views into `segment`.
std::vector<std::string_view> deepSeekPretokenize(std::string_view segment);

/// The byte-level character that stands for `byte` in vocabulary entries.
char32_t deepSeekByteToRune(uint8_t byte);

}  // namespace quarn::context
