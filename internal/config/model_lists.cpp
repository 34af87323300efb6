// The model lists of the catalogue rows. Ids, order, reasoning flags, input kinds and which
// records carry prices are fixed; names, context windows, output limits and prices are ours,
// taken from the vendors' published figures where we know them. Where a vendor publishes no
// output limit, 0 leaves the choice to the adapter; rows that list the same records share
// one array. Plain aggregates, so the table costs nothing until the catalogue is built.
#include "internal/config/model_lists.hpp"

#include <cstdint>
#include <span>

namespace quarn::config {

namespace {

// Holds the built-in model catalogue as constant tables and turns one provider's part of it into
// ModelConfig objects on request. Model arrays hold the records, kModelLists maps a provider id to
// a leading slice of one array, and BuiltinModelList scans that map, then copies the matching
// slice record by record. InputKinds expands the compact input enum into strings during that copy,
// and the pricing flag decides whether a cost is set at all. The tables are read and never
// changed, so calls may come in any order. A slice length is written by hand beside each provider,
// so it has to move together with its array.
enum Inputs : std::uint8_t { kText, kTextImage, kTextImageVideo, kAll };
// Separates a price of zero from having no price. A kPriced record with four zeros, such as those
// in kNvidia, gets a cost whose fields are all 0, while a kUnpriced record leaves the cost of the
// ModelConfig untouched. Testing the numbers instead of this flag would merge the two cases.
enum Pricing : std::uint8_t { kUnpriced, kPriced };

// One model as one provider offers it, filled by position in the arrays below. Reordering or
// inserting a field therefore shifts the meaning of every row. Swapping two fields of the same
// type, such as the two token counts or two prices, would still compile. The two enum fields give
// some protection, since a plain number or a value of the other enum does not convert to them.
struct ModelEntry {
  // Handed out exactly as written, including slashes, colons, dots and letter case. Nothing here
  // splits or normalises it, so "claude-opus-4-8" in kAnthropic and "claude-opus-4.8" in
  // kGithubCopilot are unrelated strings. It views a string literal, which lives as long as the
  // program.
  std::string_view id;
  // Display text that plays no part in the lookup. It can differ between lists for the same id:
  // "glm-5.3" is "GLM 5.3" in kVolcengine and "GLM-5.3" in kZai.
  std::string_view name;
  // Stored per record and never worked out from the id or name. The same id can carry different
  // values: "deepseek-v4-flash" is true in kKorbe and false in kAlibabaTokenPlan. Code that needs
  // the flag must therefore know the provider as well as the model.
  bool reasoning;
  // Passed on without any check. The gpt-5.6 records hold 0 here, and that 0 reaches contextWindow
  // unchanged, so a reader of the result must not divide by it or take it as a real size.
  std::int64_t context_window;
  // Not compared with context_window. It may equal it, as in "codestral-latest" with 256000 for
  // both, so subtracting the output limit from the window can leave nothing for the prompt.
  std::int64_t max_tokens;
  // Kept as a one-byte enum so the tables can stay constant data. The list of strings is built by
  // InputKinds when a record is copied, which means that a new combination needs both an
  // enumerator and a case there.
  Inputs input;
  // Decides whether the four numbers after it are used. With kUnpriced they are ignored, so typing
  // prices into such a row changes nothing until the flag is switched to kPriced as well.
  Pricing pricing;
  // Whole numbers such as 3 or 15 are accepted in the braces because a constant that a double
  // holds exactly is not a narrowing conversion. The value is copied as it stands, with no scaling
  // or change of unit in this code.
  double input_price;
  // Sits directly after the input price and has the same type, so a swapped pair goes unnoticed by
  // the compiler. A quick check by eye is that no priced row below has an output price lower than
  // its input price.
  double output_price;
  // There is no marker for a single missing price. A 0 here in a kPriced record comes out as a
  // cache read price of 0, as in "gpt-4", whose cost becomes 30, 60, 0, 0.
  double cache_read_price;
  // Last in the row, so leaving it out would still compile and give 0. Rows spell the zero out,
  // which keeps the columns aligned and shows that the value was not forgotten.
  double cache_write_price;
};

// Ties a provider id to the records it offers without owning them. The span points into one of the
// constant arrays above, which is how several providers can refer to the same records without a
// second copy.
struct ModelListRef {
  // The lookup key. It should occur once in kModelLists, because the scan returns at the first
  // match and a second row with the same key would never be reached.
  std::string_view provider;
  // A pointer and a length over one contiguous run. A provider that needs a selection with gaps,
  // or records in another order, must have an array of its own. The arrays have static storage, so
  // the view cannot outlive them.
  std::span<const ModelEntry> models;
};

// clang-format off
constexpr ModelEntry kAnthropic[] = {
    {"claude-3-5-haiku-20241022", "Claude Haiku 3.5", false, 200000, 8192, kTextImage, kPriced, 0.8, 4, 0.08, 1},
    {"claude-3-5-haiku-latest", "Claude Haiku 3.5 (latest)", false, 200000, 8192, kTextImage, kPriced, 0.8, 4, 0.08, 1},
    {"claude-3-5-sonnet-20240620", "Claude Sonnet 3.5", false, 200000, 8192, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"claude-3-5-sonnet-20241022", "Claude Sonnet 3.5 v2", false, 200000, 8192, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"claude-3-7-sonnet-20250219", "Claude Sonnet 3.7", true, 200000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"claude-3-haiku-20240307", "Claude Haiku 3", false, 200000, 4096, kTextImage, kPriced, 0.25, 1.25, 0.03, 0.3},
    {"claude-3-opus-20240229", "Claude Opus 3", false, 200000, 4096, kTextImage, kPriced, 15, 75, 1.5, 18.75},
    {"claude-3-sonnet-20240229", "Claude Sonnet 3", false, 200000, 4096, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"claude-fable-5", "Claude Fable 5", true, 1000000, 128000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
    {"claude-haiku-4-5", "Claude Haiku 4.5 (latest)", true, 200000, 64000, kTextImage, kPriced, 1, 5, 0.1, 1.25},
    {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", true, 200000, 64000, kTextImage, kPriced, 1, 5, 0.1, 1.25},
    {"claude-opus-4-0", "Claude Opus 4 (latest)", true, 200000, 32000, kTextImage, kPriced, 15, 75, 1.5, 18.75},
    {"claude-opus-4-1", "Claude Opus 4.1 (latest)", true, 200000, 32000, kTextImage, kPriced, 15, 75, 1.5, 18.75},
    {"claude-opus-4-1-20250805", "Claude Opus 4.1", true, 200000, 32000, kTextImage, kPriced, 15, 75, 1.5, 18.75},
    {"claude-opus-4-20250514", "Claude Opus 4", true, 200000, 32000, kTextImage, kPriced, 15, 75, 1.5, 18.75},
    {"claude-opus-4-5", "Claude Opus 4.5 (latest)", true, 200000, 64000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
    {"claude-opus-4-5-20251101", "Claude Opus 4.5", true, 200000, 64000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
    {"claude-opus-4-6", "Claude Opus 4.6", true, 1000000, 128000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
    {"claude-opus-4-7", "Claude Opus 4.7", true, 1000000, 128000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
    {"claude-opus-4-8", "Claude Opus 4.8", true, 1000000, 128000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
    {"claude-sonnet-4-0", "Claude Sonnet 4 (latest)", true, 200000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"claude-sonnet-4-20250514", "Claude Sonnet 4", true, 200000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"claude-sonnet-4-5", "Claude Sonnet 4.5 (latest)", true, 200000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"claude-sonnet-4-5-20250929", "Claude Sonnet 4.5", true, 200000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6", true, 1000000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
};

// Used by both "deepseek-anthropic" and "deepseek-openai", so an edit shows up under both ids. The
// first two records carry a cost and the third does not: a caller gets 0.14, 0.28, 0.0028 and 0
// for "deepseek-v4-flash", but an unset cost for the vision record, which also passes on an output
// limit of 0.
constexpr ModelEntry kDeepseekAnthropic[] = {
    {"deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000, kText, kPriced, 0.14, 0.28, 0.0028, 0},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kText, kPriced, 0.435, 0.87, 0.003625, 0},
    {"deepseek-v4-flash-vision-exp", "DeepSeek V4 Flash Vision Exp", true, 1000000, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// The three gpt-5.6 records are the unpriced ones here, and they also have 0 for both token
// counts. Every cache write price in this list is 0, and several records, such as "gpt-5-pro" and
// "o1-pro", have a cache read price of 0 too; since they are marked kPriced, those zeros are
// reported as prices.
constexpr ModelEntry kOpenai[] = {
    {"gpt-4", "GPT-4", false, 8192, 8192, kText, kPriced, 30, 60, 0, 0},
    {"gpt-4-turbo", "GPT-4 Turbo", false, 128000, 4096, kTextImage, kPriced, 10, 30, 0, 0},
    {"gpt-4.1", "GPT-4.1", false, 1047576, 32768, kTextImage, kPriced, 2, 8, 0.5, 0},
    {"gpt-4.1-mini", "GPT-4.1 mini", false, 1047576, 32768, kTextImage, kPriced, 0.4, 1.6, 0.1, 0},
    {"gpt-4.1-nano", "GPT-4.1 nano", false, 1047576, 32768, kTextImage, kPriced, 0.1, 0.4, 0.025, 0},
    {"gpt-4o", "GPT-4o", false, 128000, 16384, kTextImage, kPriced, 2.5, 10, 1.25, 0},
    {"gpt-4o-2024-05-13", "GPT-4o (2024-05-13)", false, 128000, 4096, kTextImage, kPriced, 5, 15, 0, 0},
    {"gpt-4o-2024-08-06", "GPT-4o (2024-08-06)", false, 128000, 16384, kTextImage, kPriced, 2.5, 10, 1.25, 0},
    {"gpt-4o-2024-11-20", "GPT-4o (2024-11-20)", false, 128000, 16384, kTextImage, kPriced, 2.5, 10, 1.25, 0},
    {"gpt-4o-mini", "GPT-4o mini", false, 128000, 16384, kTextImage, kPriced, 0.15, 0.6, 0.075, 0},
    {"gpt-5", "GPT-5", true, 400000, 128000, kTextImage, kPriced, 1.25, 10, 0.125, 0},
    {"gpt-5-chat-latest", "GPT-5 Chat", false, 128000, 16384, kTextImage, kPriced, 1.25, 10, 0.125, 0},
    {"gpt-5-codex", "GPT-5-Codex", true, 400000, 128000, kTextImage, kPriced, 1.25, 10, 0.125, 0},
    {"gpt-5-mini", "GPT-5 mini", true, 400000, 128000, kTextImage, kPriced, 0.25, 2, 0.025, 0},
    {"gpt-5-nano", "GPT-5 nano", true, 400000, 128000, kTextImage, kPriced, 0.05, 0.4, 0.005, 0},
    {"gpt-5-pro", "GPT-5 pro", true, 400000, 272000, kTextImage, kPriced, 15, 120, 0, 0},
    {"gpt-5.1", "GPT-5.1", true, 400000, 128000, kTextImage, kPriced, 1.25, 10, 0.125, 0},
    {"gpt-5.1-chat-latest", "GPT-5.1 Chat", true, 128000, 16384, kTextImage, kPriced, 1.25, 10, 0.125, 0},
    {"gpt-5.1-codex", "GPT-5.1-Codex", true, 400000, 128000, kTextImage, kPriced, 1.25, 10, 0.125, 0},
    {"gpt-5.1-codex-max", "GPT-5.1-Codex-Max", true, 400000, 128000, kTextImage, kPriced, 1.25, 10, 0.125, 0},
    {"gpt-5.1-codex-mini", "GPT-5.1-Codex-Mini", true, 400000, 128000, kTextImage, kPriced, 0.25, 2, 0.025, 0},
    {"gpt-5.2", "GPT-5.2", true, 400000, 128000, kTextImage, kPriced, 1.75, 14, 0.175, 0},
    {"gpt-5.2-chat-latest", "GPT-5.2 Chat", true, 128000, 16384, kTextImage, kPriced, 1.75, 14, 0.175, 0},
    {"gpt-5.2-codex", "GPT-5.2-Codex", true, 400000, 128000, kTextImage, kPriced, 1.75, 14, 0.175, 0},
    {"gpt-5.2-pro", "GPT-5.2 pro", true, 400000, 128000, kTextImage, kPriced, 21, 168, 0, 0},
    {"gpt-5.3-chat-latest", "GPT-5.3 Chat", false, 128000, 16384, kTextImage, kPriced, 1.75, 14, 0.175, 0},
    {"gpt-5.3-codex", "GPT-5.3-Codex", true, 400000, 128000, kTextImage, kPriced, 1.75, 14, 0.175, 0},
    {"gpt-5.3-codex-spark", "GPT-5.3-Codex-Spark", true, 128000, 32000, kTextImage, kPriced, 1.75, 14, 0.175, 0},
    {"gpt-5.4", "GPT-5.4", true, 1050000, 128000, kTextImage, kPriced, 2.5, 15, 0.25, 0},
    {"gpt-5.4-mini", "GPT-5.4 mini", true, 400000, 128000, kTextImage, kPriced, 0.75, 4.5, 0.075, 0},
    {"gpt-5.4-nano", "GPT-5.4 nano", true, 400000, 128000, kTextImage, kPriced, 0.2, 1.25, 0.02, 0},
    {"gpt-5.4-pro", "GPT-5.4 pro", true, 1050000, 128000, kTextImage, kPriced, 30, 180, 0, 0},
    {"gpt-5.5", "GPT-5.5", true, 272000, 128000, kTextImage, kPriced, 5, 30, 0.5, 0},
    {"gpt-5.5-pro", "GPT-5.5 pro", true, 272000, 128000, kTextImage, kPriced, 30, 180, 0, 0},
    {"gpt-5.6-sol", "GPT-5.6 Sol", true, 0, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.6-terra", "GPT-5.6 Terra", true, 0, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.6-luna", "GPT-5.6 Luna", true, 0, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"o1", "o1", true, 200000, 100000, kTextImage, kPriced, 15, 60, 7.5, 0},
    {"o1-pro", "o1-pro", true, 200000, 100000, kTextImage, kPriced, 150, 600, 0, 0},
    {"o3", "o3", true, 200000, 100000, kTextImage, kPriced, 2, 8, 0.5, 0},
    {"o3-deep-research", "o3-deep-research", true, 200000, 100000, kTextImage, kPriced, 10, 40, 2.5, 0},
    {"o3-mini", "o3-mini", true, 200000, 100000, kText, kPriced, 1.1, 4.4, 0.55, 0},
    {"o3-pro", "o3-pro", true, 200000, 100000, kTextImage, kPriced, 20, 80, 0, 0},
    {"o4-mini", "o4-mini", true, 200000, 100000, kTextImage, kPriced, 1.1, 4.4, 0.275, 0},
    {"o4-mini-deep-research", "o4-mini-deep-research", true, 200000, 100000, kTextImage, kPriced, 2, 8, 0.5, 0},
};

// Served to "codeok" and "yescode". The same four ids occur in kOpenai, but "gpt-5.5" is priced
// there at 5 and 30 and unpriced here. The pricing flag belongs to the record and a provider row
// cannot override it, so this list needs its own copies.
constexpr ModelEntry kCodeok[] = {
    {"gpt-5.5", "GPT-5.5", true, 272000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.6-sol", "GPT-5.6 Sol", true, 0, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.6-terra", "GPT-5.6 Terra", true, 0, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.6-luna", "GPT-5.6 Luna", true, 0, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// Mixes priced Gemini records with two unpriced Gemma ones at the end. The two 2.0 records are the
// ones without reasoning. "gemini-3.5-flash" is alone in having a cache write price other than 0,
// so a change to that column is easy to miss when rows are copied from one another.
constexpr ModelEntry kGoogleGemini[] = {
    {"gemini-2.0-flash", "Gemini 2.0 Flash", false, 1048576, 8192, kTextImage, kPriced, 0.1, 0.4, 0.025, 0},
    {"gemini-2.0-flash-lite", "Gemini 2.0 Flash-Lite", false, 1048576, 8192, kTextImage, kPriced, 0.075, 0.3, 0, 0},
    {"gemini-2.5-flash", "Gemini 2.5 Flash", true, 1048576, 65536, kTextImage, kPriced, 0.3, 2.5, 0.03, 0},
    {"gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", true, 1048576, 65536, kTextImage, kPriced, 0.1, 0.4, 0.01, 0},
    {"gemini-2.5-pro", "Gemini 2.5 Pro", true, 1048576, 65536, kTextImage, kPriced, 1.25, 10, 0.125, 0},
    {"gemini-3-flash-preview", "Gemini 3 Flash Preview", true, 1048576, 65536, kTextImage, kPriced, 0.5, 3, 0.05, 0},
    {"gemini-3-pro-preview", "Gemini 3 Pro Preview", true, 1048576, 65536, kTextImage, kPriced, 2, 12, 0.2, 0},
    {"gemini-3.1-flash-lite", "Gemini 3.1 Flash-Lite", true, 1048576, 65536, kTextImage, kPriced, 0.25, 1.5, 0.025, 0},
    {"gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash-Lite Preview", true, 1048576, 65536, kTextImage, kPriced, 0.25, 1.5, 0.025, 0},
    {"gemini-3.1-pro-preview", "Gemini 3.1 Pro Preview", true, 1048576, 65536, kTextImage, kPriced, 2, 12, 0.2, 0},
    {"gemini-3.1-pro-preview-customtools", "Gemini 3.1 Pro Preview (Custom Tools)", true, 1048576, 65536, kTextImage, kPriced, 2, 12, 0.2, 0},
    {"gemini-3.5-flash", "Gemini 3.5 Flash", true, 1048576, 65536, kTextImage, kPriced, 1.5, 9, 0.15, 0.083333},
    {"gemini-flash-latest", "Gemini Flash Latest", true, 1048576, 65536, kTextImage, kPriced, 0.3, 2.5, 0.03, 0},
    {"gemini-flash-lite-latest", "Gemini Flash-Lite Latest", true, 1048576, 65536, kTextImage, kPriced, 0.1, 0.4, 0.01, 0},
    {"gemma-4-26b-a4b-it", "Gemma 4 26B A4B IT", true, 262144, 32768, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gemma-4-31b-it", "Gemma 4 31B IT", true, 262144, 32768, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// Repeats ten of the sixteen kGoogleGemini records with the same values. It cannot be a slice of
// that array, because the records left out, among them "gemini-3-pro-preview", lie between ones
// that are kept. A price changed in one array has to be changed in the other if both are to stay
// equal.
constexpr ModelEntry kGoogleVertex[] = {
    {"gemini-2.5-flash", "Gemini 2.5 Flash", true, 1048576, 65536, kTextImage, kPriced, 0.3, 2.5, 0.03, 0},
    {"gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", true, 1048576, 65536, kTextImage, kPriced, 0.1, 0.4, 0.01, 0},
    {"gemini-2.5-pro", "Gemini 2.5 Pro", true, 1048576, 65536, kTextImage, kPriced, 1.25, 10, 0.125, 0},
    {"gemini-3-flash-preview", "Gemini 3 Flash Preview", true, 1048576, 65536, kTextImage, kPriced, 0.5, 3, 0.05, 0},
    {"gemini-3.1-flash-lite", "Gemini 3.1 Flash-Lite", true, 1048576, 65536, kTextImage, kPriced, 0.25, 1.5, 0.025, 0},
    {"gemini-3.1-pro-preview", "Gemini 3.1 Pro Preview", true, 1048576, 65536, kTextImage, kPriced, 2, 12, 0.2, 0},
    {"gemini-3.1-pro-preview-customtools", "Gemini 3.1 Pro Preview (Custom Tools)", true, 1048576, 65536, kTextImage, kPriced, 2, 12, 0.2, 0},
    {"gemini-3.5-flash", "Gemini 3.5 Flash", true, 1048576, 65536, kTextImage, kPriced, 1.5, 9, 0.15, 0.083333},
    {"gemini-flash-latest", "Gemini Flash Latest", true, 1048576, 65536, kTextImage, kPriced, 0.3, 2.5, 0.03, 0},
    {"gemini-flash-lite-latest", "Gemini Flash-Lite Latest", true, 1048576, 65536, kTextImage, kPriced, 0.1, 0.4, 0.01, 0},
};

// Shared by four provider rows: "xiaomi" and the three "xiaomi-token-plan" ones for ams, cn and
// sgp. Adding a record means raising the count in all four rows; a row that is missed keeps
// returning two models.
constexpr ModelEntry kXiaomi[] = {
    {"mimo-v2.6-flash", "MiMo V2.6 Flash", true, 1048576, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"mimo-v2.6-pro", "MiMo V2.6 Pro", true, 1048576, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// The order carries meaning beyond display. "volcengine-agentplan" takes all fifteen records,
// while "volcengine-codingplan" takes the first twelve and so stops after "minimax-m3". Inserting
// a record anywhere above that point pushes "minimax-m3" out of the shorter list unless its count
// goes up to thirteen. Records meant for the longer list alone belong after the twelfth.
constexpr ModelEntry kVolcengineAgentplan[] = {
    {"ark-code-latest", "Ark Code Latest", true, 256000, 32768, kText, kUnpriced, 0, 0, 0, 0},
    {"doubao-seed-2.1-turbo", "Doubao Seed 2.1 Turbo", true, 256000, 32768, kText, kUnpriced, 0, 0, 0, 0},
    {"doubao-seed-evolving", "Doubao Seed Evolving", true, 256000, 32768, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"doubao-seed-2-0-lite", "Doubao Seed 2.0 Lite", true, 256000, 32768, kText, kUnpriced, 0, 0, 0, 0},
    {"doubao-seed-2-0-mini", "Doubao Seed 2.0 Mini", true, 256000, 32768, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3", "GLM-5.3", true, 1000000, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3-flash", "GLM-5.3 Flash", true, 200000, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.7-code", "Kimi K2.7 Code", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4.1-flash", "DeepSeek V4.1 Flash", true, 1000000, 384000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"minimax-m3", "MiniMax M3", true, 1000000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"minimax-m2.7", "MiniMax M2.7", true, 204800, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.6", "Kimi K2.6", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"kimi-k3", "Kimi K3", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// Separate from kVolcengineAgentplan because shared ids differ in their details.
// "doubao-seed-evolving" has reasoning off here and on there, and "glm-5.3" passes on an output
// limit of 0 here against 131072 there. Ids with a date suffix, such as
// "doubao-seed-2-1-turbo-260628", are kept whole.
constexpr ModelEntry kVolcengine[] = {
    {"doubao-seed-2-1-turbo-260628", "Doubao Seed 2.1 Turbo (260628)", false, 256000, 32768, kText, kUnpriced, 0, 0, 0, 0},
    {"doubao-seed-evolving", "Doubao Seed Evolving", false, 256000, 32768, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"doubao-seed-2-1-pro-260628", "Doubao Seed 2.1 Pro (260628)", false, 256000, 32768, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3", "GLM 5.3", true, 1000000, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3-flash", "GLM-5.3 Flash", true, 200000, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4.1-flash", "DeepSeek V4.1 Flash", true, 1000000, 384000, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// Ids contain a vendor part and a slash, and both belong to the id. The provider key is
// "openrouter" alone, so asking BuiltinModelList for "anthropic" returns the kAnthropic records
// and none of these. All records are priced. "google/gemini-2.5-pro" has a cache write price of
// 1.625 here and 0 in kGoogleGemini.
constexpr ModelEntry kOpenrouter[] = {
    {"anthropic/claude-sonnet-4.6", "Claude Sonnet 4.6", true, 1000000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"anthropic/claude-opus-4.8", "Claude Opus 4.8", true, 1000000, 128000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
    {"anthropic/claude-sonnet-4.5", "Claude Sonnet 4.5", true, 1000000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"anthropic/claude-haiku-4.5", "Claude Haiku 4.5", true, 200000, 64000, kTextImage, kPriced, 1, 5, 0.1, 1.25},
    {"openai/gpt-5.5", "GPT-5.5", true, 272000, 128000, kTextImage, kPriced, 5, 30, 0.5, 0},
    {"openai/gpt-5.5-pro", "GPT-5.5 Pro", true, 272000, 128000, kTextImage, kPriced, 30, 180, 0, 0},
    {"openai/gpt-5.4", "GPT-5.4", true, 1050000, 128000, kTextImage, kPriced, 2.5, 15, 0.25, 0},
    {"google/gemini-3.5-flash", "Gemini 3.5 Flash", true, 1048576, 65536, kTextImage, kPriced, 1.5, 9, 0.15, 0.083333},
    {"google/gemini-2.5-pro", "Gemini 2.5 Pro", true, 1048576, 65536, kTextImage, kPriced, 1.25, 10, 0.125, 1.625},
    {"deepseek/deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000, kText, kPriced, 0.14, 0.28, 0.0028, 0},
    {"deepseek/deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kText, kPriced, 0.435, 0.87, 0.003625, 0},
    {"qwen/qwen3.7-plus", "Qwen3.7 Plus", true, 1000000, 65536, kTextImage, kPriced, 0.4, 2.4, 0, 0},
    {"moonshotai/kimi-k2.7-code", "Kimi K2.7 Code", true, 262144, 65536, kText, kPriced, 0.6, 2.5, 0.15, 0},
    {"minimax/minimax-m3", "MiniMax M3", true, 1000000, 128000, kTextImage, kPriced, 0.6, 2.4, 0.12, 0},
    {"meta-llama/llama-4-scout", "Llama 4 Scout", false, 10000000, 16384, kTextImage, kPriced, 0.1, 0.3, 0, 0},
    {"z-ai/glm-5", "GLM 5", true, 202752, 131072, kText, kPriced, 1, 3.2, 0.2, 0},
    {"z-ai/glm-5.3", "GLM 5.3", true, 1000000, 131072, kText, kPriced, 1.4, 4.4, 0.26, 0},
    {"x-ai/grok-4.3", "Grok 4.3", true, 1000000, 65536, kTextImage, kPriced, 3, 15, 0.75, 0},
};

// Every record is kPriced with four zeros, so callers receive a cost that says 0 rather than no
// cost. Switching these rows to kUnpriced would look harmless in the table but would leave the
// cost unset. The "(free)" marker is part of the display name and does not appear in the ids.
constexpr ModelEntry kOpenrouterFreeModels[] = {
    {"google/gemma-4-26b-a4b-it", "Google: Gemma 4 26B A4B (free)", true, 262144, 32768, kTextImageVideo, kPriced, 0, 0, 0, 0},
    {"google/gemma-4-31b-it", "Google: Gemma 4 31B (free)", true, 262144, 32768, kTextImageVideo, kPriced, 0, 0, 0, 0},
    {"nvidia/nemotron-3-nano-omni-30b-a3b-reasoning", "NVIDIA: Nemotron 3 Nano Omni 30B A3B Reasoning (free)", true, 131072, 32768, kTextImageVideo, kPriced, 0, 0, 0, 0},
    {"nvidia/nemotron-3-super-120b-a12b", "NVIDIA: Nemotron 3 Super 120B A12B (free)", true, 262144, 65536, kText, kPriced, 0, 0, 0, 0},
    {"nvidia/nemotron-3-ultra-550b-a55b", "NVIDIA: Nemotron 3 Ultra 550B A55B (free)", true, 262144, 65536, kText, kPriced, 0, 0, 0, 0},
    {"nvidia/nemotron-3.5-content-safety", "NVIDIA: Nemotron 3.5 Content Safety (free)", true, 131072, 8192, kTextImage, kPriced, 0, 0, 0, 0},
    {"nvidia/nemotron-nano-12b-v2-vl", "NVIDIA: Nemotron Nano 12B 2 VL (free)", true, 128000, 32768, kTextImageVideo, kPriced, 0, 0, 0, 0},
    {"openai/gpt-oss-20b", "OpenAI: gpt-oss-20b (free)", true, 131072, 32768, kText, kPriced, 0, 0, 0, 0},
    {"poolside/laguna-m.1", "Poolside: Laguna M.1 (free)", true, 131072, 32768, kText, kPriced, 0, 0, 0, 0},
    {"poolside/laguna-xs-2.1", "Poolside: Laguna XS 2.1 (free)", true, 131072, 32768, kText, kPriced, 0, 0, 0, 0},
    {"tencent/hy3", "Tencent: Hy3 (free)", true, 262144, 65536, kText, kPriced, 0, 0, 0, 0},
};

// Unpriced counterpart of kMinimaxAnthropic. The ids overlap but the records do not agree:
// "MiniMax-M3" has a window of 1000000 and accepts video here, against 512000 and no video there.
// Take care to edit the array whose provider row is meant.
constexpr ModelEntry kMinimax[] = {
    {"MiniMax-M3", "MiniMax-M3", true, 1000000, 128000, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"MiniMax-M2.7", "MiniMax-M2.7", true, 204800, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"MiniMax-M2.7-highspeed", "MiniMax-M2.7-highspeed", true, 204800, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"MiniMax-M2.5", "MiniMax-M2.5", true, 204800, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"MiniMax-M2.5-highspeed", "MiniMax-M2.5-highspeed", true, 204800, 131072, kText, kUnpriced, 0, 0, 0, 0},
};

// Used by "zai" and "zai-coding-cn". The zero prices are deliberate data, marked kPriced, so both
// providers report a cost of 0 for these models. The same "glm-5.3" id is priced at 1.4 and 4.4 in
// kOpencodeGo, which shows that a price belongs to a provider and a model together.
constexpr ModelEntry kZai[] = {
    {"glm-4.5-air", "GLM-4.5-Air", true, 131072, 98304, kText, kPriced, 0, 0, 0, 0},
    {"glm-4.7", "GLM-4.7", true, 204800, 131072, kText, kPriced, 0, 0, 0, 0},
    {"glm-5-turbo", "GLM-5-Turbo", true, 202752, 131072, kText, kPriced, 0, 0, 0, 0},
    {"glm-5.1", "GLM-5.1", true, 202752, 131072, kText, kPriced, 0, 0, 0, 0},
    {"glm-5.3", "GLM-5.3", true, 1000000, 131072, kText, kPriced, 0, 0, 0, 0},
    {"glm-5.3-flash", "GLM-5.3 Flash", true, 200000, 131072, kTextImage, kPriced, 0, 0, 0, 0},
    {"glm-5v-turbo", "GLM-5V-Turbo", true, 202752, 131072, kTextImage, kPriced, 0, 0, 0, 0},
};

// All records are unpriced, and many have an output limit of 0, "Qwen/Qwen3-14B" being one. Ids
// keep their mixed case and their owner prefix, and the id may be spelled differently from the
// name: "InternVL3_5" in the id stands beside "InternVL3.5" in the name. Tidying an id to match
// its name would change what callers receive.
constexpr ModelEntry kModelscope[] = {
    {"deepseek-ai/DeepSeek-V4-Flash-0731", "DeepSeek-V4-Flash-0731", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-ai/DeepSeek-V4-Pro", "DeepSeek-V4-Pro", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-ai/DeepSeek-V4-Pro-0813", "DeepSeek-V4-Pro-0813", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"MedAIBase/AntAngelMed", "AntAngelMed", false, 131072, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"meituan-longcat/LongCat-Flash-Lite", "LongCat-Flash-Lite", false, 131072, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"MiniMax/MiniMax-M1-80k", "MiniMax-M1-80k", true, 1000000, 80000, kText, kUnpriced, 0, 0, 0, 0},
    {"MiniMax/MiniMax-M3", "MiniMax-M3", true, 1000000, 128000, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"mistralai/Mistral-Large-Instruct-2407", "Mistral-Large-Instruct-2407", false, 131072, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"MusePublic/Qwen-Image-Edit", "Qwen-Image-Edit (MusePublic)", false, 32768, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"opencompass/CompassJudger-1-32B-Instruct", "CompassJudger-1-32B-Instruct", false, 32768, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"OpenGVLab/InternVL3_5-241B-A28B", "InternVL3.5-241B-A28B", false, 65536, 0, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"PaddlePaddle/ERNIE-4.5-0.3B-PT", "ERNIE-4.5-0.3B-PT", false, 131072, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"PaddlePaddle/ERNIE-4.5-21B-A3B-PT", "ERNIE-4.5-21B-A3B-PT", false, 131072, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"PaddlePaddle/ERNIE-4.5-300B-A47B-PT", "ERNIE-4.5-300B-A47B-PT", false, 131072, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"PaddlePaddle/ERNIE-4.5-VL-28B-A3B-PT", "ERNIE-4.5-VL-28B-A3B-PT", false, 131072, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen-Image-Edit", "Qwen-Image-Edit", false, 32768, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-14B", "Qwen3-14B", false, 131072, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-235B-A22B", "Qwen3-235B-A22B", false, 131072, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-235B-A22B-Instruct-2507", "Qwen3-235B-A22B-Instruct-2507", false, 262144, 32768, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-235B-A22B-Thinking-2507", "Qwen3-235B-A22B-Thinking-2507", true, 262144, 81920, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-30B-A3B", "Qwen3-30B-A3B", false, 131072, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-30B-A3B-Thinking-2507", "Qwen3-30B-A3B-Thinking-2507", true, 262144, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-4B", "Qwen3-4B", false, 131072, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-8B", "Qwen3-8B", false, 131072, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-Coder-30B-A3B-Instruct", "Qwen3-Coder-30B-A3B-Instruct", false, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-Next-80B-A3B-Instruct", "Qwen3-Next-80B-A3B-Instruct", false, 262144, 32768, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-Next-80B-A3B-Thinking", "Qwen3-Next-80B-A3B-Thinking", true, 262144, 32768, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-VL-235B-A22B-Instruct", "Qwen3-VL-235B-A22B-Instruct", false, 262144, 0, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-VL-8B-Instruct", "Qwen3-VL-8B-Instruct", false, 262144, 0, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3-VL-8B-Thinking", "Qwen3-VL-8B-Thinking", true, 262144, 0, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3.5-122B-A10B", "Qwen3.5-122B-A10B", true, 262144, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3.5-27B", "Qwen3.5-27B", true, 262144, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3.5-35B-A3B", "Qwen3.5-35B-A3B", true, 262144, 0, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3.5-397B-A17B", "Qwen3.5-397B-A17B", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen/Qwen3.8-27B", "Qwen3.8-27B", true, 262144, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"Shanghai_AI_Laboratory/Intern-S1", "Intern-S1", true, 131072, 0, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"Shanghai_AI_Laboratory/Intern-S1-mini", "Intern-S1-mini", true, 131072, 0, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"Shanghai_AI_Laboratory/Intern-S2-Preview", "Intern-S2-Preview", true, 131072, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"stepfun-ai/Step-3.5-Flash", "Step-3.5-Flash", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"stepfun-ai/Step-3.7-Flash", "Step-3.7-Flash", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"Tencent-Hunyuan/Hy3", "Hy3", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"XGenerationLab/XiYanSQL-QwenCoder-32B-2412", "XiYanSQL-QwenCoder-32B-2412", false, 32768, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"XGenerationLab/XiYanSQL-QwenCoder-32B-2504", "XiYanSQL-QwenCoder-32B-2504", false, 32768, 0, kText, kUnpriced, 0, 0, 0, 0},
    {"ZhipuAI/GLM-4.7-Flash", "GLM-4.7-Flash", true, 202752, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"ZhipuAI/GLM-5.2", "GLM-5.2", true, 202752, 131072, kText, kUnpriced, 0, 0, 0, 0},
};

// One of three Alibaba lists that overlap without being equal. "qwen3.6-plus" accepts video here
// but not in kAlibabaTokenPlan or kAlibabaStandard, and "MiniMax-M2.5" has reasoning on here and
// off in kAlibabaTokenPlan. The two qwen3-coder records are the ones without reasoning in this
// list.
constexpr ModelEntry kAlibabaCodingPlan[] = {
    {"qwen3.5-plus", "Qwen3.5 Plus", true, 1000000, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"qwen3.6-plus", "Qwen3.6 Plus", true, 65536, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"qwen3.7-plus", "Qwen3.7 Plus", true, 1000000, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5", "GLM-5", true, 202752, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.5", "Kimi K2.5", true, 262144, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"MiniMax-M2.5", "MiniMax-M2.5", true, 204800, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"qwen3-coder-plus", "Qwen3 Coder Plus", false, 1000000, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"qwen3-coder-next", "Qwen3 Coder Next", false, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"qwen3-max-2026-01-23", "Qwen3 Max (2026-01-23)", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-4.7", "GLM-4.7", true, 204800, 131072, kText, kUnpriced, 0, 0, 0, 0},
};

// Reasoning is off for "deepseek-v4-pro", "deepseek-v4-flash" and "MiniMax-M2.5", although other
// lists switch it on for the same ids. Copying a row over from another array would silently flip
// that flag for this provider.
constexpr ModelEntry kAlibabaTokenPlan[] = {
    {"qwen3.8-max-preview", "Qwen3.8 Max Preview", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"qwen3.6-plus", "Qwen3.6 Plus", true, 65536, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.7-max", "Qwen3.7 Max", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"qwen3.7-plus", "Qwen3.7 Plus", true, 1000000, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.6-flash", "Qwen3.6 Flash", true, 1000000, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", false, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-flash", "DeepSeek V4 Flash", false, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v3.2", "DeepSeek V3.2", true, 131072, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.6", "Kimi K2.6", true, 262144, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.5", "Kimi K2.5", true, 262144, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3", "GLM-5.3", true, 1000000, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-5.1", "GLM-5.1", true, 202752, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-5", "GLM-5", true, 202752, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"MiniMax-M2.5", "MiniMax-M2.5", false, 204800, 131072, kText, kUnpriced, 0, 0, 0, 0},
};

// Serves "korbe" and "drovel", each with a count of 30, so both counts change when the length
// does. It holds the one record in the catalogue that uses kAll, "qwen3.8-omni-flash", which comes
// out with text, image, audio and video. "auto" is an ordinary record here: the lookup gives it no
// special handling and passes on its output limit of 0.
constexpr ModelEntry kKorbe[] = {
    {"deepseek-v4.1-flash", "DeepSeek V4.1 Flash", true, 1000000, 384000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.8-flash", "Qwen3.8 Flash", true, 1000000, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3-flash", "GLM-5.3 Flash", true, 200000, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.8-max-0902", "Qwen3.8 Max (0902)", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3", "GLM-5.3", true, 1000000, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"kimi-k3", "Kimi K3", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"minimax-m3", "MiniMax M3", true, 1000000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"mimo-v2.5-pro", "MiMo V2.5 Pro", true, 1048576, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"qwen3.8-omni-flash", "Qwen3.8-Omni-Flash", true, 1000000, 131072, kAll, kUnpriced, 0, 0, 0, 0},
    {"qwen3.5-flash", "Qwen3.5 Flash", true, 1000000, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.6-flash", "Qwen3.6 Flash", true, 1000000, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.7-plus", "Qwen3.7 Plus", true, 1000000, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.7-max", "Qwen3.7 Max", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"auto", "Auto", true, 1000000, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.8-max", "Qwen3.8 Max", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.8-27b", "Qwen3.8 27B", true, 262144, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-flash-0731", "DeepSeek V4 Flash (0731)", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-pro-0813", "DeepSeek V4 Pro (0813)", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.5", "Kimi K2.5", true, 262144, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.6", "Kimi K2.6", true, 262144, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.7-code", "Kimi K2.7 Code", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"minimax-m2.7", "MiniMax M2.7", true, 204800, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"step-3.7-flash", "Step 3.7 Flash", false, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5.1", "GLM-5.1", true, 202752, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-5", "GLM-5", true, 202752, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"ernie-5.0-thinking", "ERNIE 5.0 Thinking", true, 131072, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"gemma-4-26b-a4b-it", "Gemma 4 26B A4B IT", true, 262144, 32768, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.6-plus", "Qwen3.6 Plus", true, 65536, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// Figures apply to this provider's row alone. "glm-5.3" has a window of 202752 here and 1000000 in
// most other lists that carry it, and because each array holds its own records, editing one leaves
// the others as they are.
constexpr ModelEntry kHuawei[] = {
    {"openpangu-2.0-flash", "openPangu 2.0 Flash", true, 131072, 32768, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3", "GLM-5.3", true, 202752, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-5.1", "GLM-5.1", true, 202752, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.6", "Kimi K2.6", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5", "GLM-5", true, 202752, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"qwen3-235b-a22b", "Qwen3-235B-A22B", true, 131072, 32768, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// Not a slice of kHuawei, since it lists "glm-5" before "glm-5.1" and includes "deepseek-v3.2",
// which kHuawei does not have. The order of this array is the order in which the models are
// returned.
constexpr ModelEntry kHuaweiPlan[] = {
    {"glm-5", "GLM-5", true, 202752, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5.1", "GLM-5.1", true, 202752, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.6", "Kimi K2.6", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v3.2", "DeepSeek V3.2", true, 131072, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
};

// A single record still goes through an array, because the provider row builds its span from one.
// The window of "glm-4.7" is 200000 here and 204800 in kZai.
constexpr ModelEntry kMthreadsPlan[] = {
    {"glm-4.7", "GLM-4.7", true, 200000, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// All three records are unpriced, so their zeros never reach a cost. "deepseek-v3.2-pro" is a
// separate id from the "deepseek-v3.2" of other lists; matching ids by prefix would confuse the
// two.
constexpr ModelEntry kCtyunPlan[] = {
    {"glm-5-turbo", "GLM-5-Turbo", true, 202752, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5-pro", "GLM-5-Pro", true, 202752, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v3.2-pro", "DeepSeek V3.2 Pro", true, 131072, 65536, kText, kUnpriced, 0, 0, 0, 0},
};

// Close to the other plan lists but with its own order and a final "joyai-llm-flash", the one
// record here without reasoning. The provider row counts ten records, so a model appended after
// that one stays invisible until the count becomes eleven.
constexpr ModelEntry kJdPlan[] = {
    {"glm-5", "GLM-5", true, 202752, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5.1", "GLM-5.1", true, 202752, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3", "GLM-5.3", true, 1000000, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"qwen3.7-plus", "Qwen3.7 Plus", true, 1000000, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.7-max", "Qwen3.7 Max", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.6", "Kimi K2.6", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"minimax-m2.7", "MiniMax M2.7", true, 204800, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"joyai-llm-flash", "JoyAI LLM Flash", false, 131072, 32768, kText, kUnpriced, 0, 0, 0, 0},
};

// The shortest of the three Alibaba lists. Its "deepseek-v4-flash" record has reasoning off while
// its "deepseek-v4-pro" record has it on, so the flag cannot be set for a model family as a whole.
constexpr ModelEntry kAlibabaStandard[] = {
    {"qwen3.6-plus", "Qwen3.6 Plus", true, 65536, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.7-plus", "Qwen3.7 Plus", true, 1000000, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.7-max", "Qwen3.7 Max", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-5.1", "GLM-5.1", true, 202752, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-flash", "DeepSeek-V4-Flash", false, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
};

// Priced for input and output, with 0 for both cache prices. "Ling-2.6-1T" and "Ring-2.6-1T" share
// limits and prices and differ in the reasoning flag, so that flag is what tells the two apart
// beyond their names.
constexpr ModelEntry kAntLing[] = {
    {"Ling-2.6-1T", "Ling 2.6 1T", false, 262144, 65536, kText, kPriced, 0.57, 2.29, 0, 0},
    {"Ling-2.6-flash", "Ling 2.6 Flash", false, 262144, 65536, kText, kPriced, 0.14, 0.57, 0, 0},
    {"Ring-2.6-1T", "Ring 2.6 1T", true, 262144, 65536, kText, kPriced, 0.57, 2.29, 0, 0},
};

// Shared by "agnes" and "agnes-cn". The three records have equal limits and input kinds, but each
// stores them itself, so changing a limit for all of them takes three edits.
constexpr ModelEntry kAgnes[] = {
    {"agnes-2.5-flash", "Agnes 2.5 Flash", true, 131072, 32768, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"agnes-2.5-pro", "Agnes 2.5 Pro", true, 131072, 32768, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"agnes-3.0-flash", "Agnes 3.0 Flash", true, 131072, 32768, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// The output limit of 40960 belongs to this provider: kGroq gives its gpt-oss-120b record 65536
// and kFireworks gives 32768. Both cache prices are 0 in a kPriced record, so they are reported as
// 0.
constexpr ModelEntry kCerebras[] = {
    {"gpt-oss-120b", "GPT OSS 120B", true, 131072, 40960, kText, kPriced, 0.35, 0.75, 0, 0},
    {"zai-glm-4.7", "Z.ai GLM 4.7", true, 131072, 40960, kText, kPriced, 2.25, 2.75, 0, 0},
};

// Some ids have an owner prefix and others, such as "llama-3.1-8b-instant", have none, so code
// that reads the result cannot expect a slash. That same record has an output limit equal to its
// window, 131072 for both.
constexpr ModelEntry kGroq[] = {
    {"llama-3.1-8b-instant", "Llama 3.1 8B Instant", false, 131072, 131072, kText, kPriced, 0.05, 0.08, 0, 0},
    {"llama-3.3-70b-versatile", "Llama 3.3 70B Versatile", false, 131072, 32768, kText, kPriced, 0.59, 0.79, 0, 0},
    {"meta-llama/llama-4-scout-17b-16e-instruct", "Llama 4 Scout 17B 16E Instruct", false, 131072, 8192, kTextImage, kPriced, 0.11, 0.34, 0, 0},
    {"openai/gpt-oss-120b", "GPT OSS 120B", true, 131072, 65536, kText, kPriced, 0.15, 0.6, 0, 0},
    {"openai/gpt-oss-20b", "GPT OSS 20B", true, 131072, 65536, kText, kPriced, 0.075, 0.3, 0, 0},
    {"openai/gpt-oss-safeguard-20b", "GPT OSS Safeguard 20B", true, 131072, 65536, kText, kPriced, 0.075, 0.3, 0, 0},
    {"qwen/qwen3-32b", "Qwen3 32B", true, 131072, 40960, kText, kPriced, 0.29, 0.59, 0, 0},
};

// Serves "moonshotai" and "moonshotai-cn", which therefore report equal prices. If the two ever
// need different prices, a second array is required, because a provider row can choose a slice but
// cannot change a value. "kimi-k2-0711-preview" has half the window of the others, 131072 against
// 262144.
constexpr ModelEntry kMoonshotai[] = {
    {"kimi-k2-0711-preview", "Kimi K2 0711 Preview", false, 131072, 16384, kText, kPriced, 0.6, 2.5, 0.15, 0},
    {"kimi-k2-0905-preview", "Kimi K2 0905 Preview", false, 262144, 16384, kText, kPriced, 0.6, 2.5, 0.15, 0},
    {"kimi-k2-thinking", "Kimi K2 Thinking", true, 262144, 65536, kText, kPriced, 0.6, 2.5, 0.15, 0},
    {"kimi-k2-thinking-turbo", "Kimi K2 Thinking Turbo", true, 262144, 65536, kText, kPriced, 1.15, 8, 0.15, 0},
    {"kimi-k2-turbo-preview", "Kimi K2 Turbo Preview", false, 262144, 16384, kText, kPriced, 2.4, 10, 0.6, 0},
    {"kimi-k2.7-code", "Kimi K2.7 Code", true, 262144, 65536, kText, kPriced, 0.6, 2.5, 0.15, 0},
    {"kimi-k2.7-code-highspeed", "Kimi K2.7 Code Highspeed", true, 262144, 65536, kText, kPriced, 1.2, 5, 0.3, 0},
};

// Zero prices marked kPriced, so each model gets a cost of 0 rather than an unset one. The two
// vision records add image input; apart from that the five rows differ in id and name alone.
constexpr ModelEntry kNvidia[] = {
    {"meta/llama-3.1-70b-instruct", "Llama 3.1 70B Instruct", false, 128000, 4096, kText, kPriced, 0, 0, 0, 0},
    {"meta/llama-3.1-8b-instruct", "Llama 3.1 8B Instruct", false, 128000, 4096, kText, kPriced, 0, 0, 0, 0},
    {"meta/llama-3.2-11b-vision-instruct", "Llama 3.2 11B Vision Instruct", false, 128000, 4096, kTextImage, kPriced, 0, 0, 0, 0},
    {"meta/llama-3.2-90b-vision-instruct", "Llama 3.2 90B Vision Instruct", false, 128000, 4096, kTextImage, kPriced, 0, 0, 0, 0},
    {"meta/llama-3.3-70b-instruct", "Llama 3.3 70B Instruct", false, 128000, 4096, kText, kPriced, 0, 0, 0, 0},
};

// "Qwen/Qwen3.5-397B-A17B" is also an id in kModelscope, where it is unpriced and accepts text
// alone; here it costs 0.6 and 3.6 and accepts images. A model id is therefore not a unique key
// over the whole catalogue, and a caller has to keep the provider id beside it.
constexpr ModelEntry kTogether[] = {
    {"MiniMaxAI/MiniMax-M2.7", "MiniMax M2.7", true, 204800, 131072, kText, kPriced, 0.3, 1.2, 0, 0},
    {"MiniMaxAI/MiniMax-M3", "MiniMax M3", true, 1000000, 128000, kTextImage, kPriced, 0.6, 2.4, 0, 0},
    {"Qwen/Qwen2.5-7B-Instruct-Turbo", "Qwen2.5 7B Instruct Turbo", false, 32768, 8192, kText, kPriced, 0.3, 0.3, 0, 0},
    {"Qwen/Qwen3-235B-A22B-Instruct-2507-tput", "Qwen3 235B A22B Instruct 2507 FP8", false, 262144, 32768, kText, kPriced, 0.2, 0.6, 0, 0},
    {"Qwen/Qwen3.5-397B-A17B", "Qwen3.5-397B-A17B", true, 262144, 65536, kTextImage, kPriced, 0.6, 3.6, 0, 0},
};

// The two grok-4.20 records have the same limits and prices and differ in id and reasoning flag,
// so the flag must follow the id when either row is edited. Cache write prices are 0 throughout,
// while each record has a cache read price above 0.
constexpr ModelEntry kXai[] = {
    {"grok-3", "Grok 3", false, 131072, 8192, kText, kPriced, 3, 15, 0.75, 0},
    {"grok-3-fast", "Grok 3 Fast", false, 131072, 8192, kText, kPriced, 5, 25, 1.25, 0},
    {"grok-4.20-0309-non-reasoning", "Grok 4.20 (non-reasoning)", false, 2000000, 30000, kTextImage, kPriced, 2, 6, 0.2, 0},
    {"grok-4.20-0309-reasoning", "Grok 4.20 (reasoning)", true, 2000000, 30000, kTextImage, kPriced, 2, 6, 0.2, 0},
    {"grok-4.3", "Grok 4.3", true, 1000000, 65536, kTextImage, kPriced, 3, 15, 0.75, 0},
    {"grok-build-0.1", "Grok Build 0.1", true, 256000, 65536, kTextImage, kPriced, 0.2, 1.5, 0.02, 0},
    {"grok-code-fast-1", "Grok Code Fast 1", false, 256000, 10000, kText, kPriced, 0.2, 1.5, 0.02, 0},
};

// Priced at zero, unlike kMoonshotai: "kimi-k2-thinking" costs 0 here and 0.6 and 2.5 there. "k3"
// and "k3-256k" have the same window of 262144, but the second passes on an output limit of 0.
constexpr ModelEntry kKimiCoding[] = {
    {"kimi-for-coding", "Kimi For Coding", true, 262144, 32768, kTextImage, kPriced, 0, 0, 0, 0},
    {"kimi-k2-thinking", "Kimi K2 Thinking", true, 262144, 65536, kText, kPriced, 0, 0, 0, 0},
    {"k3", "Kimi K3", true, 262144, 65536, kTextImage, kPriced, 0, 0, 0, 0},
    {"k3-256k", "Kimi K3 256K", true, 262144, 0, kTextImage, kPriced, 0, 0, 0, 0},
};

// Ids are whole paths, and one of them lies under "routers" instead of "models", so the leading
// part cannot be added by a common rule. Version numbers use "p" in the id, as in "glm-5p1" beside
// the name "GLM 5.1". The router record costs twice its plain counterpart: 1.2, 5 and 0.3 against
// 0.6, 2.5 and 0.15.
constexpr ModelEntry kFireworks[] = {
    {"accounts/fireworks/models/deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000, kText, kPriced, 0.14, 0.28, 0.0028, 0},
    {"accounts/fireworks/models/deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kText, kPriced, 0.435, 0.87, 0.003625, 0},
    {"accounts/fireworks/models/glm-5p1", "GLM 5.1", true, 202752, 131072, kText, kPriced, 1, 3.2, 0.2, 0},
    {"accounts/fireworks/models/kimi-k2p7-code", "Kimi K2.7 Code", true, 262144, 65536, kText, kPriced, 0.6, 2.5, 0.15, 0},
    {"accounts/fireworks/routers/kimi-k2p7-code-fast", "Kimi K2.7 Code Fast", true, 262144, 65536, kText, kPriced, 1.2, 5, 0.3, 0},
    {"accounts/fireworks/models/gpt-oss-120b", "GPT OSS 120B", true, 131072, 32768, kText, kPriced, 0.15, 0.6, 0, 0},
    {"accounts/fireworks/models/gpt-oss-20b", "GPT OSS 20B", true, 131072, 32768, kText, kPriced, 0.07, 0.3, 0, 0},
};

// Both cache prices are 0 in every row and are reported as such.
// "Qwen/Qwen3-235B-A22B-Thinking-2507" has the same limits as in kModelscope but is priced here,
// so only the cost tells the two results apart, besides the provider that was asked for.
constexpr ModelEntry kHuggingface[] = {
    {"MiniMaxAI/MiniMax-M2.1", "MiniMax M2.1", true, 204800, 131072, kText, kPriced, 0.3, 1.2, 0, 0},
    {"MiniMaxAI/MiniMax-M2.5", "MiniMax M2.5", true, 204800, 131072, kText, kPriced, 0.3, 1.2, 0, 0},
    {"MiniMaxAI/MiniMax-M2.7", "MiniMax M2.7", true, 204800, 131072, kText, kPriced, 0.3, 1.2, 0, 0},
    {"Qwen/Qwen3-235B-A22B-Thinking-2507", "Qwen3-235B-A22B-Thinking-2507", true, 262144, 81920, kText, kPriced, 0.3, 3, 0, 0},
    {"Qwen/Qwen3-Coder-480B-A35B-Instruct", "Qwen3 Coder 480B A35B Instruct", false, 262144, 65536, kText, kPriced, 2, 2, 0, 0},
};

// One record behind two provider rows, "longcat" and "longcat-anthropic". The record is unpriced,
// so neither of them reports a cost.
constexpr ModelEntry kLongcat[] = {
    {"LongCat-2.0", "LongCat 2.0", true, 1000000, 131072, kText, kUnpriced, 0, 0, 0, 0},
};

// Shared by "minimax-anthropic" and "minimax-cn-anthropic". The highspeed record doubles the input
// and output prices of "MiniMax-M2.7" but keeps its cache prices, so the four numbers cannot be
// produced by one factor. "MiniMax-M3" has a cache write price of 0.
constexpr ModelEntry kMinimaxAnthropic[] = {
    {"MiniMax-M2.7", "MiniMax-M2.7", true, 204800, 131072, kText, kPriced, 0.3, 1.2, 0.06, 0.375},
    {"MiniMax-M2.7-highspeed", "MiniMax-M2.7-highspeed", true, 204800, 131072, kText, kPriced, 0.6, 2.4, 0.06, 0.375},
    {"MiniMax-M3", "MiniMax-M3", true, 512000, 128000, kTextImage, kPriced, 0.6, 2.4, 0.12, 0},
};

// The four Claude rows repeat their kAnthropic records value for value. Nothing links the copies,
// so a change in kAnthropic does not reach this provider by itself. "big-pickle" is priced at
// zero, which gives it a cost of 0 rather than none.
constexpr ModelEntry kOpencode[] = {
    {"big-pickle", "Big Pickle", true, 200000, 128000, kText, kPriced, 0, 0, 0, 0},
    {"claude-haiku-4-5", "Claude Haiku 4.5 (latest)", true, 200000, 64000, kTextImage, kPriced, 1, 5, 0.1, 1.25},
    {"claude-opus-4-1", "Claude Opus 4.1 (latest)", true, 200000, 32000, kTextImage, kPriced, 15, 75, 1.5, 18.75},
    {"claude-opus-4-5", "Claude Opus 4.5 (latest)", true, 200000, 64000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
    {"claude-opus-4-6", "Claude Opus 4.6", true, 1000000, 128000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
};

// A separate provider from "opencode", with no model in common. Each record has a cache read
// price, and the cache write price is 0 in all seven. "glm-5" and "glm-5.1" cost the same, while
// "glm-5.3" costs more at 1.4 and 4.4.
constexpr ModelEntry kOpencodeGo[] = {
    {"deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000, kText, kPriced, 0.14, 0.28, 0.0028, 0},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kText, kPriced, 0.435, 0.87, 0.003625, 0},
    {"glm-5", "GLM-5", true, 202752, 131072, kText, kPriced, 1, 3.2, 0.2, 0},
    {"glm-5.1", "GLM-5.1", true, 202752, 131072, kText, kPriced, 1, 3.2, 0.2, 0},
    {"glm-5.3", "GLM-5.3", true, 1000000, 131072, kText, kPriced, 1.4, 4.4, 0.26, 0},
    {"kimi-k2.6", "Kimi K2.6", true, 262144, 65536, kTextImage, kPriced, 0.6, 2.5, 0.15, 0},
    {"kimi-k2.7-code", "Kimi K2.7 Code", true, 262144, 65536, kText, kPriced, 0.6, 2.5, 0.15, 0},
};

// Looks like kOpenrouter but spells some prefixes differently: "xai/" and "zai/" here, "x-ai/" and
// "z-ai/" there. Copying an id from one list to the other would give a string this list never
// used. "alibaba/qwen3.6-plus" is unusual in having a cache write price of 0.40625 and a cache
// read price of 0.
constexpr ModelEntry kVercelAiGateway[] = {
    {"anthropic/claude-sonnet-4.6", "Claude Sonnet 4.6", true, 1000000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"anthropic/claude-opus-4.8", "Claude Opus 4.8", true, 1000000, 128000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
    {"anthropic/claude-sonnet-4.5", "Claude Sonnet 4.5", true, 1000000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"anthropic/claude-haiku-4.5", "Claude Haiku 4.5", true, 200000, 64000, kTextImage, kPriced, 1, 5, 0.1, 1.25},
    {"openai/gpt-5.5", "GPT-5.5", true, 272000, 128000, kTextImage, kPriced, 5, 30, 0.5, 0},
    {"openai/gpt-5.4", "GPT-5.4", true, 1050000, 128000, kTextImage, kPriced, 2.5, 15, 0.25, 0},
    {"google/gemini-3.5-flash", "Gemini 3.5 Flash", true, 1048576, 65536, kTextImage, kPriced, 1.5, 9, 0.15, 0.083333},
    {"deepseek/deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000, kText, kPriced, 0.14, 0.28, 0.0028, 0},
    {"deepseek/deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kText, kPriced, 0.435, 0.87, 0.003625, 0},
    {"alibaba/qwen3.6-plus", "Qwen3.6 Plus", true, 65536, 65536, kTextImage, kPriced, 0.325, 1.95, 0, 0.40625},
    {"minimax/minimax-m3", "MiniMax M3", true, 1000000, 128000, kTextImage, kPriced, 0.6, 2.4, 0.12, 0},
    {"moonshotai/kimi-k2.7-code", "Kimi K2.7 Code", true, 262144, 65536, kText, kPriced, 0.6, 2.5, 0.15, 0},
    {"xai/grok-4.3", "Grok 4.3", true, 1000000, 65536, kTextImage, kPriced, 3, 15, 0.75, 0},
    {"zai/glm-5.3", "GLM 5.3", true, 1000000, 131072, kText, kPriced, 1.4, 4.4, 0.26, 0},
};

// "labs-devstral-small-2512" is the single unpriced record among thirty, so it alone comes back
// with its cost unset. Ids ending in "-latest" are plain records and are not resolved to a dated
// one: "mistral-medium-latest" has reasoning off while "mistral-medium-2604" has it on. Many rows
// have an output limit equal to the window.
constexpr ModelEntry kMistral[] = {
    {"codestral-latest", "Codestral (latest)", false, 256000, 256000, kText, kPriced, 0.3, 0.9, 0, 0},
    {"devstral-2512", "Devstral 2 (2512)", false, 262144, 262144, kText, kPriced, 0.4, 2, 0, 0},
    {"devstral-latest", "Devstral (latest)", false, 262144, 262144, kText, kPriced, 0.4, 2, 0, 0},
    {"devstral-medium-2507", "Devstral Medium (2507)", false, 128000, 128000, kText, kPriced, 0.4, 2, 0, 0},
    {"devstral-medium-latest", "Devstral Medium (latest)", false, 262144, 262144, kText, kPriced, 0.4, 2, 0, 0},
    {"devstral-small-2505", "Devstral Small (2505)", false, 128000, 128000, kText, kPriced, 0.1, 0.3, 0, 0},
    {"devstral-small-2507", "Devstral Small (2507)", false, 128000, 128000, kText, kPriced, 0.1, 0.3, 0, 0},
    {"labs-devstral-small-2512", "Devstral Small 2 (2512)", false, 262144, 262144, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"magistral-medium-latest", "Magistral Medium (latest)", true, 128000, 16384, kText, kPriced, 2, 5, 0, 0},
    {"magistral-small", "Magistral Small", true, 128000, 128000, kText, kPriced, 0.5, 1.5, 0, 0},
    {"ministral-3b-latest", "Ministral 3B (latest)", false, 128000, 128000, kText, kPriced, 0.04, 0.04, 0, 0},
    {"ministral-8b-latest", "Ministral 8B (latest)", false, 128000, 128000, kText, kPriced, 0.1, 0.1, 0, 0},
    {"mistral-large-2411", "Mistral Large (2411)", false, 131072, 16384, kText, kPriced, 2, 6, 0, 0},
    {"mistral-large-2512", "Mistral Large 3 (2512)", false, 262144, 262144, kTextImage, kPriced, 0.5, 1.5, 0, 0},
    {"mistral-large-latest", "Mistral Large (latest)", false, 262144, 262144, kTextImage, kPriced, 0.5, 1.5, 0, 0},
    {"mistral-medium-2505", "Mistral Medium 3 (2505)", false, 131072, 131072, kTextImage, kPriced, 0.4, 2, 0, 0},
    {"mistral-medium-2508", "Mistral Medium 3.1 (2508)", false, 262144, 262144, kTextImage, kPriced, 0.4, 2, 0, 0},
    {"mistral-medium-2604", "Mistral Medium (2604)", true, 262144, 262144, kTextImage, kPriced, 0.4, 2, 0, 0},
    {"mistral-medium-3.5", "Mistral Medium 3.5", true, 262144, 262144, kTextImage, kPriced, 0.4, 2, 0, 0},
    {"mistral-medium-latest", "Mistral Medium (latest)", false, 262144, 262144, kTextImage, kPriced, 0.4, 2, 0, 0},
    {"mistral-nemo", "Mistral Nemo", false, 128000, 128000, kText, kPriced, 0.15, 0.15, 0, 0},
    {"mistral-small-2506", "Mistral Small 3.2 (2506)", false, 128000, 16384, kTextImage, kPriced, 0.1, 0.3, 0, 0},
    {"mistral-small-2603", "Mistral Small (2603)", true, 262144, 262144, kTextImage, kPriced, 0.1, 0.3, 0, 0},
    {"mistral-small-latest", "Mistral Small (latest)", true, 262144, 262144, kTextImage, kPriced, 0.1, 0.3, 0, 0},
    {"open-mistral-7b", "Mistral 7B", false, 32768, 8192, kText, kPriced, 0.25, 0.25, 0, 0},
    {"open-mistral-nemo", "Mistral Nemo (open)", false, 128000, 128000, kText, kPriced, 0.15, 0.15, 0, 0},
    {"open-mixtral-8x22b", "Mixtral 8x22B", false, 65536, 65536, kText, kPriced, 2, 6, 0, 0},
    {"open-mixtral-8x7b", "Mixtral 8x7B", false, 32768, 32768, kText, kPriced, 0.7, 0.7, 0, 0},
    {"pixtral-12b", "Pixtral 12B", false, 128000, 128000, kTextImage, kPriced, 0.15, 0.15, 0, 0},
    {"pixtral-large-latest", "Pixtral Large (latest)", false, 128000, 128000, kTextImage, kPriced, 2, 6, 0, 0},
};

// Claude ids use a dot here, as in "claude-opus-4.8", and a hyphen in kAnthropic. The limits
// differ as well: that model has 200000 and 64000 here against 1000000 and 128000 there, though
// its prices are the same. Searching for one spelling will therefore miss the other row when
// figures are updated.
constexpr ModelEntry kGithubCopilot[] = {
    {"claude-sonnet-4.6", "Claude Sonnet 4.6", true, 200000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"claude-opus-4.8", "Claude Opus 4.8", true, 200000, 64000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
    {"claude-sonnet-4.5", "Claude Sonnet 4.5", true, 200000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"claude-haiku-4.5", "Claude Haiku 4.5", true, 200000, 64000, kTextImage, kPriced, 1, 5, 0.1, 1.25},
    {"claude-fable-5", "Claude Fable 5", true, 1000000, 128000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
    {"gpt-5.5", "GPT-5.5", true, 272000, 128000, kTextImage, kPriced, 5, 30, 0.5, 0},
    {"gpt-5.4", "GPT-5.4", true, 1050000, 128000, kTextImage, kPriced, 2.5, 15, 0.25, 0},
    {"gpt-5.2", "GPT-5.2", true, 400000, 128000, kTextImage, kPriced, 1.75, 14, 0.175, 0},
    {"gemini-2.5-pro", "Gemini 2.5 Pro", true, 1048576, 65536, kTextImage, kPriced, 1.25, 10, 0.125, 0},
    {"gemini-3.5-flash", "Gemini 3.5 Flash", true, 1048576, 65536, kTextImage, kPriced, 1.5, 9, 0.15, 0.083333},
};

// Every record is priced, and the ids keep their vendor prefix. "google/gemini-2.5-pro" has a
// cache write price of 1.625, as in kOpenrouter, whereas the unprefixed id in kGithubCopilot has
// 0. "meta-llama/llama-4-scout" is the one record without reasoning.
constexpr ModelEntry kCloudflareAiGateway[] = {
    {"anthropic/claude-sonnet-4.6", "Claude Sonnet 4.6", true, 1000000, 64000, kTextImage, kPriced, 3, 15, 0.3, 3.75},
    {"anthropic/claude-opus-4.8", "Claude Opus 4.8", true, 1000000, 128000, kTextImage, kPriced, 5, 25, 0.5, 6.25},
    {"openai/gpt-5.4", "GPT-5.4", true, 1050000, 128000, kTextImage, kPriced, 2.5, 15, 0.25, 0},
    {"openai/gpt-5.2", "GPT-5.2", true, 400000, 128000, kTextImage, kPriced, 1.75, 14, 0.175, 0},
    {"google/gemini-2.5-pro", "Gemini 2.5 Pro", true, 1048576, 65536, kTextImage, kPriced, 1.25, 10, 0.125, 1.625},
    {"google/gemini-3.5-flash", "Gemini 3.5 Flash", true, 1048576, 65536, kTextImage, kPriced, 1.5, 9, 0.15, 0.083333},
    {"meta-llama/llama-4-scout", "Llama 4 Scout", false, 10000000, 16384, kTextImage, kPriced, 0.1, 0.3, 0, 0},
};

// The "@cf/" start is part of each id. This array and kCloudflareAiGateway belong to two different
// provider rows and share no id. Limits are those of this provider: the "gemma-4-26b-a4b-it" model
// has a window of 131072 here and 262144 in kGoogleGemini. Both cache prices are 0 in all eight
// rows.
constexpr ModelEntry kCloudflareWorkersAi[] = {
    {"@cf/meta/llama-4-scout-17b-16e-instruct", "Llama 4 Scout 17B 16E Instruct", false, 131000, 16384, kTextImage, kPriced, 0.27, 0.85, 0, 0},
    {"@cf/meta/llama-3.3-70b-instruct-fp8-fast", "Llama 3.3 70B Instruct FP8 Fast", false, 24000, 8192, kText, kPriced, 0.29, 2.25, 0, 0},
    {"@cf/google/gemma-4-26b-a4b-it", "Gemma 4 26B A4B IT", true, 131072, 32768, kTextImage, kPriced, 0.1, 0.4, 0, 0},
    {"@cf/mistralai/mistral-small-3.1-24b-instruct", "Mistral Small 3.1 24B Instruct", false, 128000, 8192, kText, kPriced, 0.35, 0.56, 0, 0},
    {"@cf/openai/gpt-oss-120b", "GPT OSS 120B", true, 128000, 32768, kText, kPriced, 0.35, 0.75, 0, 0},
    {"@cf/openai/gpt-oss-20b", "GPT OSS 20B", true, 128000, 32768, kText, kPriced, 0.2, 0.3, 0, 0},
    {"@cf/moonshotai/kimi-k2.7-code", "Kimi K2.7 Code", true, 262144, 65536, kText, kPriced, 0.6, 2.5, 0, 0},
    {"@cf/zai-org/glm-5.3", "GLM 5.3", true, 1000000, 131072, kText, kPriced, 1.4, 4.4, 0, 0},
};

// Behind both "tencent-hy-plan" and "tencent-hy-plan-anthropic". Each row has a count of 1, so a
// second record would need both counts raised before either provider returned it.
constexpr ModelEntry kTencentHyPlan[] = {
    {"hy3", "Hy3", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
};

// The three models it shares with kQianfanTokenPlan have equal values in both arrays, but they
// stand in a different order and beside different neighbours, so neither list can be a slice of
// the other.
constexpr ModelEntry kQianfanCodePlan[] = {
    {"qianfan-code-latest", "Qianfan Code Latest", true, 131072, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5.1", "GLM-5.1", true, 202752, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// "kimi-k2.6" accepts video here, while kHuawei and kJdPlan limit the same id to text and image.
// The input kinds have to be checked in the provider's own row and not taken from another list.
constexpr ModelEntry kQianfanTokenPlan[] = {
    {"deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3", "GLM-5.3", true, 1000000, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-5.1", "GLM-5.1", true, 202752, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.6", "Kimi K2.6", true, 262144, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"ernie-5.1", "ERNIE 5.1", true, 131072, 65536, kText, kUnpriced, 0, 0, 0, 0},
};

// Endings such as "-v1:0" are part of the id, and not every record has one:
// "anthropic.claude-opus-4-8" stands without it. A rule that added or removed the ending would
// break some of the ids. All ten records are unpriced, including the Claude ones that have prices
// in kAnthropic.
constexpr ModelEntry kAmazonBedrock[] = {
    {"anthropic.claude-sonnet-4-6-v1", "Claude Sonnet 4.6", true, 1000000, 64000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"anthropic.claude-opus-4-8", "Claude Opus 4.8", true, 1000000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"anthropic.claude-sonnet-4-5-20250929-v1:0", "Claude Sonnet 4.5", true, 200000, 64000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"anthropic.claude-haiku-4-5-20251001-v1:0", "Claude Haiku 4.5", true, 200000, 64000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"anthropic.claude-fable-5", "Claude Fable 5", true, 1000000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"amazon.nova-pro-v1:0", "Nova Pro", false, 300000, 10000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"amazon.nova-micro-v1:0", "Nova Micro", false, 128000, 10000, kText, kUnpriced, 0, 0, 0, 0},
    {"amazon.nova-lite-v1:0", "Nova Lite", false, 300000, 10000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"deepseek.v3.2", "DeepSeek V3.2", false, 163840, 81920, kText, kUnpriced, 0, 0, 0, 0},
    {"deepseek.r1-v1:0", "DeepSeek R1", true, 128000, 32768, kText, kUnpriced, 0, 0, 0, 0},
};

// "step-3.7-flash" has reasoning off here and in kKorbe, while "stepfun-ai/Step-3.7-Flash" in
// kModelscope has it on. The flag is set per row, so neither spelling says anything about the
// other.
constexpr ModelEntry kStepfun[] = {
    {"step-3.7-flash", "Step 3.7 Flash", false, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"step-5-preview", "Step 5 Preview", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// Ids start with capitals here. "DeepSeek-V4-Flash" is not the same string as the
// "deepseek-v4-flash" of other lists, and a comparison that respects case keeps them apart.
constexpr ModelEntry kAmdRadeon[] = {
    {"DeepSeek-V4-Flash", "DeepSeek V4 Flash", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"Qwen3.8-Flash-Next", "Qwen3.8 Flash Next", true, 1000000, 65536, kText, kUnpriced, 0, 0, 0, 0},
};

constexpr ModelEntry kBai[] = {
    {"minimax-m3", "MiniMax M3", true, 1000000, 128000, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"minimax-m2.7", "MiniMax M2.7", true, 204800, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-5.1", "GLM-5.1", true, 202752, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-5.2", "GLM-5.2", true, 202752, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.6-sol", "GPT-5.6 Sol", true, 0, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.6-terra", "GPT-5.6 Terra", true, 0, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.6-luna", "GPT-5.6 Luna", true, 0, 0, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.5", "GPT-5.5", true, 272000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.5-instant", "GPT-5.5 Instant", true, 128000, 16384, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.4", "GPT-5.4", true, 1050000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.2", "GPT-5.2", true, 400000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.4-pro", "GPT-5.4 pro", true, 1050000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.4-mini", "GPT-5.4 mini", true, 400000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5-mini", "GPT-5 mini", true, 400000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5.4-nano", "GPT-5.4 nano", true, 400000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-5-nano", "GPT-5 nano", true, 400000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"claude-fable-5.1", "Claude Fable 5.1", true, 1000000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"claude-fable-5", "Claude Fable 5", true, 1000000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"claude-opus-5", "Claude Opus 5", true, 1000000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"claude-opus-4.8", "Claude Opus 4.8", true, 200000, 64000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"claude-opus-4.7", "Claude Opus 4.7", true, 1000000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"claude-opus-4.6", "Claude Opus 4.6", true, 1000000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"claude-opus-4.5", "Claude Opus 4.5", true, 200000, 64000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"claude-sonnet-5", "Claude Sonnet 5", true, 1000000, 64000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"claude-sonnet-4.6", "Claude Sonnet 4.6", true, 200000, 64000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"claude-sonnet-4.5", "Claude Sonnet 4.5", true, 200000, 64000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"claude-haiku-4.5", "Claude Haiku 4.5", true, 200000, 64000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gemini-3.1-pro", "Gemini 3.1 Pro", true, 1048576, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gemini-3-flash", "Gemini 3 Flash", true, 1048576, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gemini-3.5-flash-lite", "Gemini 3.5 Flash-Lite", true, 1048576, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gemini-3.6-flash", "Gemini 3.6 Flash", true, 1048576, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"hy3", "Hy3", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"mimo-v2.5-pro", "MiMo V2.5 Pro", true, 1048576, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3-flash", "GLM-5.3 Flash", true, 200000, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3-flashx", "GLM-5.3 FlashX", true, 200000, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"kimi-k3", "Kimi K3", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"glm-5.3", "GLM-5.3", true, 1000000, 131072, kText, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.8-preview", "Kimi K2.8 Preview", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"kimi-k2.6", "Kimi K2.6", true, 262144, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"mimo-v2.5", "MiMo V2.5", true, 1048576, 131072, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"hy4-preview", "Hy4 Preview", true, 262144, 65536, kText, kUnpriced, 0, 0, 0, 0},
    {"qwen3.8-flash", "Qwen3.8 Flash", true, 1000000, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.8-max", "Qwen3.8 Max", true, 262144, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"qwen3.8-27b", "Qwen3.8 27B", true, 262144, 65536, kTextImageVideo, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4.1-flash", "DeepSeek V4.1 Flash", true, 1000000, 384000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gpt-6-astra", "GPT-6 Astra", true, 1050000, 128000, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"gemini-3.8-flash", "Gemini 3.8 Flash", true, 1048576, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000, kText, kUnpriced, 0, 0, 0, 0},
    {"gemini-3.5-flash", "Gemini 3.5 Flash", true, 1048576, 65536, kTextImage, kUnpriced, 0, 0, 0, 0},
};

// Maps provider ids to slices and is searched from the top. The number in first() is kept by hand:
// too small hides the tail of the array, too large breaks the precondition of span and would reach
// past the end. For example, a 46th record in kOpenai stays unseen while its row says 45. Every
// row covers its whole array except "volcengine-codingplan", which takes 12 of 15. Rows that share
// an array each have a count to update.
constexpr ModelListRef kModelLists[] = {
    {"anthropic", std::span<const ModelEntry>(kAnthropic).first(25)},
    {"deepseek-anthropic", std::span<const ModelEntry>(kDeepseekAnthropic).first(3)},
    {"deepseek-openai", std::span<const ModelEntry>(kDeepseekAnthropic).first(3)},
    {"openai", std::span<const ModelEntry>(kOpenai).first(45)},
    {"codeok", std::span<const ModelEntry>(kCodeok).first(4)},
    {"yescode", std::span<const ModelEntry>(kCodeok).first(4)},
    {"google-gemini", std::span<const ModelEntry>(kGoogleGemini).first(16)},
    {"google-vertex", std::span<const ModelEntry>(kGoogleVertex).first(10)},
    {"xiaomi", std::span<const ModelEntry>(kXiaomi).first(2)},
    {"volcengine-agentplan", std::span<const ModelEntry>(kVolcengineAgentplan).first(15)},
    {"volcengine-codingplan", std::span<const ModelEntry>(kVolcengineAgentplan).first(12)},
    {"volcengine", std::span<const ModelEntry>(kVolcengine).first(6)},
    {"openrouter", std::span<const ModelEntry>(kOpenrouter).first(18)},
    {"openrouter-free-models", std::span<const ModelEntry>(kOpenrouterFreeModels).first(11)},
    {"minimax", std::span<const ModelEntry>(kMinimax).first(5)},
    {"zai", std::span<const ModelEntry>(kZai).first(7)},
    {"modelscope", std::span<const ModelEntry>(kModelscope).first(45)},
    {"alibaba-coding-plan", std::span<const ModelEntry>(kAlibabaCodingPlan).first(10)},
    {"alibaba-token-plan", std::span<const ModelEntry>(kAlibabaTokenPlan).first(14)},
    {"korbe", std::span<const ModelEntry>(kKorbe).first(30)},
    {"huawei", std::span<const ModelEntry>(kHuawei).first(8)},
    {"huawei-plan", std::span<const ModelEntry>(kHuaweiPlan).first(5)},
    {"mthreads-plan", std::span<const ModelEntry>(kMthreadsPlan).first(1)},
    {"ctyun-plan", std::span<const ModelEntry>(kCtyunPlan).first(3)},
    {"jd-plan", std::span<const ModelEntry>(kJdPlan).first(10)},
    {"drovel", std::span<const ModelEntry>(kKorbe).first(30)},
    {"alibaba-standard", std::span<const ModelEntry>(kAlibabaStandard).first(6)},
    {"ant-ling", std::span<const ModelEntry>(kAntLing).first(3)},
    {"agnes", std::span<const ModelEntry>(kAgnes).first(3)},
    {"agnes-cn", std::span<const ModelEntry>(kAgnes).first(3)},
    {"cerebras", std::span<const ModelEntry>(kCerebras).first(2)},
    {"groq", std::span<const ModelEntry>(kGroq).first(7)},
    {"moonshotai", std::span<const ModelEntry>(kMoonshotai).first(7)},
    {"moonshotai-cn", std::span<const ModelEntry>(kMoonshotai).first(7)},
    {"nvidia", std::span<const ModelEntry>(kNvidia).first(5)},
    {"together", std::span<const ModelEntry>(kTogether).first(5)},
    {"xai", std::span<const ModelEntry>(kXai).first(7)},
    {"kimi-coding", std::span<const ModelEntry>(kKimiCoding).first(4)},
    {"fireworks", std::span<const ModelEntry>(kFireworks).first(7)},
    {"huggingface", std::span<const ModelEntry>(kHuggingface).first(5)},
    {"xiaomi-token-plan-ams", std::span<const ModelEntry>(kXiaomi).first(2)},
    {"xiaomi-token-plan-cn", std::span<const ModelEntry>(kXiaomi).first(2)},
    {"xiaomi-token-plan-sgp", std::span<const ModelEntry>(kXiaomi).first(2)},
    {"zai-coding-cn", std::span<const ModelEntry>(kZai).first(7)},
    {"longcat", std::span<const ModelEntry>(kLongcat).first(1)},
    {"longcat-anthropic", std::span<const ModelEntry>(kLongcat).first(1)},
    {"minimax-anthropic", std::span<const ModelEntry>(kMinimaxAnthropic).first(3)},
    {"minimax-cn-anthropic", std::span<const ModelEntry>(kMinimaxAnthropic).first(3)},
    {"opencode", std::span<const ModelEntry>(kOpencode).first(5)},
    {"opencode-go", std::span<const ModelEntry>(kOpencodeGo).first(7)},
    {"vercel-ai-gateway", std::span<const ModelEntry>(kVercelAiGateway).first(14)},
    {"mistral", std::span<const ModelEntry>(kMistral).first(30)},
    {"github-copilot", std::span<const ModelEntry>(kGithubCopilot).first(10)},
    {"cloudflare-ai-gateway", std::span<const ModelEntry>(kCloudflareAiGateway).first(7)},
    {"cloudflare-workers-ai", std::span<const ModelEntry>(kCloudflareWorkersAi).first(8)},
    {"tencent-hy-plan", std::span<const ModelEntry>(kTencentHyPlan).first(1)},
    {"tencent-hy-plan-anthropic", std::span<const ModelEntry>(kTencentHyPlan).first(1)},
    {"qianfan-code-plan", std::span<const ModelEntry>(kQianfanCodePlan).first(4)},
    {"qianfan-token-plan", std::span<const ModelEntry>(kQianfanTokenPlan).first(6)},
    {"amazon-bedrock", std::span<const ModelEntry>(kAmazonBedrock).first(10)},
    {"stepfun", std::span<const ModelEntry>(kStepfun).first(2)},
    {"amd-radeon", std::span<const ModelEntry>(kAmdRadeon).first(2)},
    {"bai", std::span<const ModelEntry>(kBai).first(49)},
};
// clang-format on

std::vector<std::string> InputKinds(Inputs input) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when Inputs grows. Each case builds a new vector, and the caller owns it.
  switch (input) {
    // Also the value a record would get if its input field were left out of the braces, since
    // kText is the first enumerator and so equals 0.
    case kText:
      return {"text"};
    // "text" comes first in each result, followed by the other kinds in a fixed order, so two
    // records with the same enum value give equal lists.
    case kTextImage:
      return {"text", "image"};
    // Video comes without audio here. Audio is reported by kAll alone, so a model that takes audio
    // but not video has no matching enumerator.
    case kTextImageVideo:
      return {"text", "image", "video"};
    // Audio stands before video, so this list is not the previous one with a word added at the
    // end. Code that compares whole lists or reads them by index depends on that order.
    case kAll:
      return {"text", "image", "audio", "video"};
  }
  // Reached when the value matches none of the enumerators, which the tables above never produce.
  // Without it such a value would run off the end of a function that returns a vector, which is
  // undefined behaviour. Text alone is the narrowest answer the function gives.
  return {"text"};
}

}  // namespace

// Finds the row for the provider, then builds one ModelConfig per record of its slice. For
// "volcengine-codingplan" it passes ten rows, matches the eleventh and returns twelve models, the
// last being "minimax-m3". It keeps nothing between calls and builds a new vector each time, so
// changing a result does not affect the tables or a later call. The id is read during the call and
// not stored.
std::vector<ModelConfig> BuiltinModelList(std::string_view provider_id) {
  // A plain scan from the top is enough for a few dozen rows. The loop takes each row by
  // reference, and the rows themselves hold only views, so no model is touched until a row
  // matches.
  for (const auto& list : kModelLists) {
    // Compares the full text, including case. "minimax" does not match "minimax-anthropic", and
    // "OpenAI" matches nothing. An empty id matches no row either, because every key has text.
    if (list.provider != provider_id) continue;
    std::vector<ModelConfig> models;
    // The final size is known from the slice, so one allocation is enough and the objects already
    // built are not moved as the vector grows. Leaving it out would change the cost but not the
    // result.
    models.reserve(list.models.size());
    // Follows the slice from front to back, which is what carries the order of the array into the
    // result. Duplicates are not looked for, so an id written twice in an array would come back
    // twice.
    for (const auto& entry : list.models) {
      // Creates the object in place with its own defaults and fills it through the reference.
      // Members not assigned below keep those defaults. The reference is used within this pass
      // alone, since a later emplace_back may invalidate it if the vector ever has to grow.
      ModelConfig& model = models.emplace_back();
      // The id goes out without the provider in front of it. As the same id occurs under several
      // providers, the caller has to remember which provider it asked for.
      model.id = entry.id;
      // Taken from the record and not derived from the id, so an id changed in the table keeps its
      // old name until that is edited too.
      model.name = entry.name;
      // Copied from this provider's record, so the answer for one model can change with the
      // provider that was asked for.
      model.reasoning = entry.reasoning;
      // No lower bound is applied, so the 0 of "gpt-5.6-sol" arrives here as 0.
      model.contextWindow = entry.context_window;
      // A 0 is passed through and not replaced by the window or by a default. Filling in a number
      // here would take away the signal that no limit is listed.
      model.maxTokens = entry.max_tokens;
      // Turns the enum into strings at this point, so every model gets a list of its own. A record
      // with kTextImage ends up with "text" and "image".
      model.input = InputKinds(entry.input);
      // Tests the flag and not the numbers. For a kUnpriced record the block is skipped and cost
      // stays as the ModelConfig constructor left it, while "glm-4.7" in kZai enters the block and
      // gets four zeros.
      if (entry.pricing == kPriced) {
        // Naming the members ties each price to its meaning, so a mix-up is easier to see than in
        // the positional tables. The names must follow the order in which CostConfig declares
        // them, or the code does not compile. For "claude-3-5-haiku-latest" this gives input 0.8,
        // output 4, cacheRead 0.08 and cacheWrite 1.
        model.cost = CostConfig{.input = entry.input_price,
                                .output = entry.output_price,
                                .cacheRead = entry.cache_read_price,
                                .cacheWrite = entry.cache_write_price};
      }
    }
    // Leaves at the first matching row, inside the outer loop, so later rows are not examined. The
    // result has at least one model, because no row has a count of 0.
    return models;
  }
  // An unknown provider gives an empty list and no error. Since every known row yields at least
  // one model, a caller can read an empty result as "no built-in list for this id". A new row with
  // a count of 0 would end that distinction.
  return {};
}

}  // namespace quarn::config
