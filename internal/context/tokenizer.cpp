/*
 * Estimates how many tokens messages take up in a model's context. Text is counted by the embedded
 * tokenizer, with the counts of longer texts cached for the whole process, while images are priced
 * from their pixel size or, without one, their data size. The estimators share one walk over a
 * message's blocks and differ only in the image rule they pass to it. The usage functions start
 * from the token numbers a provider reported and add estimates for the messages that came later.
 */
#include "internal/context/tokenizer.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/context/context.hpp"
#include "internal/context/deepseek_tokenizer.hpp"
#include "internal/imageproc/policy.hpp"

namespace quarn::context {
namespace {

// Division rounded up for a >= 0 and b > 0: 513 over 512 gives 2, and 0 gives 0.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// A tile that is only partly covered costs a full one: 1024x600 at 800 per tile is 2 * 2 * 800 =
// 3200.
int64_t estimateGenericImageTokens(int64_t width, int64_t height, int64_t per_tile) {
  return CeilDiv(width, 512) * CeilDiv(height, 512) * per_tile;
}

// One flat charge when both sides are at most 384, otherwise the same charge per 768-pixel tile:
// 1000x700 gives 2 * 1 * 258 = 516.
int64_t estimateGeminiImageTokens(int64_t width, int64_t height) {
  if (width <= 384 && height <= 384) return 258;
  return CeilDiv(width, 768) * CeilDiv(height, 768) * 258;
}

int64_t estimatePatchImageTokens(int64_t width, int64_t height) {
  return CeilDiv(width, 28) * CeilDiv(height, 28);
}

std::string LowerTrim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  std::string out(text.substr(begin, end - begin + 1));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Walks the blocks and leaves images to the callback, which must accept null for an image block
// without an image. Content is read only when Contents is empty, so the two are never added
// together. A block of another type counts 0. estimateMessageChars follows the same rules and
// should change along with this.
template <class ImageEstimate>
int64_t estimateMessageTokens(const provider::Message& message, ImageEstimate&& image_tokens) {
  if (message.Contents.empty()) return EstimateTextTokens(message.Content);
  int64_t total = 0;
  for (const provider::ContentBlock& block : message.Contents) {
    if (block.Type == "text") {
      total += EstimateTextTokens(block.Text);
    } else if (block.Type == "thinking") {
      total += EstimateTextTokens(block.Thinking);
    } else if (block.Type == "toolCall") {
      if (block.ToolCall) {
        total += EstimateTextTokens(block.ToolCall->Name);
        total += EstimateTextTokens(block.ToolCall->Arguments.value_or(""));
      }
    } else if (block.Type == "image") {
      total += image_tokens(block.Image ? &*block.Image : nullptr);
    }
  }
  return total;
}

// Measured in characters at four per token: 3200 and 4800 are four times the 800 and 1200 of
// estimateImageTokens, so dividing by 4 in EstimateGuardTokens brings back the same scale.
int64_t estimateImageChars(const provider::ImageContent* image) {
  if (image == nullptr) return 4800;
  if (image->Width > 0 && image->Height > 0) {
    return estimateGenericImageTokens(image->Width, image->Height, 3200);
  }
  return std::max<int64_t>(static_cast<int64_t>(image->Data.size()), 4800);
}

}  // namespace

namespace {

// Counts of longer texts seen before: a run estimates its whole history again and again (each
// request's guard, the compaction check, the usage record, the context line), and a long
// resumed history would be tokenized each time. Keyed by the text's hash and length (the
// tokenizer is the one embedded table, fixed for the process); emptied when full.
class CountCache {
 public:
  // Texts shorter than this skip the cache and are tokenized on every call.
  static constexpr std::size_t kMinBytes = 256;
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 18;

  std::optional<int64_t> Find(std::uint64_t key) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it == counts_.end()) return std::nullopt;
    return it->second;
  }
  void Keep(std::uint64_t key, int64_t count) {
    std::lock_guard lock(mu_);
    // Clearing comes before the insert, so the newest count survives it.
    if (counts_.size() >= kMaxEntries) counts_.clear();
    counts_.emplace(key, count);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::uint64_t, int64_t> counts_;  // guarded by mu_
};

CountCache& Counts() {
  static CountCache* cache = new CountCache();  // never destroyed: late threads estimate too
  return *cache;
}

}  // namespace

// The cache lock is not held while tokenizing, so a long text does not hold up other threads. Two
// threads that miss on the same text both count it and reach the same number, and emplace keeps
// the first.
int64_t EstimateTextTokens(std::string_view text) {
  if (text.size() < CountCache::kMinBytes) return deepSeekTokenCount(text);
  const std::uint64_t key =
      std::hash<std::string_view>{}(text) * 0x9E3779B97F4A7C15ULL ^ text.size();
  if (std::optional<int64_t> known = Counts().Find(key)) return *known;
  const int64_t count = deepSeekTokenCount(text);
  Counts().Keep(key, count);
  return count;
}

int64_t TokenEstimator::EstimateMessagesTokens(
    const std::vector<provider::Message>& messages) const {
  int64_t total = 0;
  for (const provider::Message& m : messages) total += EstimateTokens(m);
  return total;
}

int64_t GenericTokenEstimator::EstimateTokens(const provider::Message& message) const {
  return estimateMessageTokens(message, [](const provider::ImageContent* image) {
    return estimateImageTokens(image);
  });
}

int64_t ModelAwareTokenEstimator::EstimateTokens(const provider::Message& message) const {
  return estimateMessageTokens(message, [&](const provider::ImageContent* image) {
    return estimateImageTokensForModelOrGeneric(image, Model.get());
  });
}

// With a model, a new estimator that shares ownership of it; without one, a single generic
// estimator shared by all callers.
std::shared_ptr<const TokenEstimator> ResolveTokenEstimator(
    std::shared_ptr<const provider::Model> model) {
  if (model) return std::make_shared<ModelAwareTokenEstimator>(std::move(model));
  static const auto generic = std::make_shared<GenericTokenEstimator>();
  return generic;
}

int64_t estimateImageTokens(const provider::ImageContent* image) {
  if (image == nullptr) return 1200;
  if (image->Width > 0 && image->Height > 0) {
    return estimateGenericImageTokens(image->Width, image->Height, 800);
  }
  auto length = static_cast<int64_t>(image->Data.size());
  // Four bytes per token, rounded up. The threshold fits the flat 1200 below: 4800 bytes give 1200
  // and 4801 give 1201.
  if (length > 4800) return (length + 3) / 4;
  return 1200;
}

// Low detail costs a flat 85 whatever the size; otherwise 170 per 512-pixel tile is added to that
// base, so 1024x1024 gives 4 * 170 + 85 = 765. The caller has already checked that both sides are
// positive.
int64_t estimateOpenAIImageTokens(const provider::ImageContent& image) {
  std::string detail = LowerTrim(image.Detail);
  if (detail == "low" || detail == "fast") return 85;
  return estimateGenericImageTokens(image.Width, image.Height, 170) + 85;
}

// A result of 0 means that no family rule applies (no image, size or model, or a family without a
// formula), and estimateImageTokensForModelOrGeneric then falls back to the generic estimate.
int64_t estimateImageTokensForModel(const provider::ImageContent* image,
                                    const provider::Model* model) {
  if (image == nullptr || image->Width <= 0 || image->Height <= 0 || model == nullptr) return 0;
  std::string family =
      imageproc::InferFamily(imageproc::Hint{.ProviderID = model->Provider, .ModelID = model->ID});
  if (family == "openai" || family == "grok") return estimateOpenAIImageTokens(*image);
  if (family == "gemini") return estimateGeminiImageTokens(image->Width, image->Height);
  if (family == "qwen" || family == "anthropic" || family == "anthropic-bedrock") {
    return estimatePatchImageTokens(image->Width, image->Height);
  }
  return 0;
}

int64_t estimateImageTokensForModelOrGeneric(const provider::ImageContent* image,
                                             const provider::Model* model) {
  int64_t family = estimateImageTokensForModel(image, model);
  return family >= 1 ? family : estimateImageTokens(image);
}

int64_t estimateMessageChars(const provider::Message& message) {
  if (message.Contents.empty()) return static_cast<int64_t>(message.Content.size());
  int64_t total = 0;
  for (const provider::ContentBlock& block : message.Contents) {
    if (block.Type == "text") {
      total += static_cast<int64_t>(block.Text.size());
    } else if (block.Type == "thinking") {
      total += static_cast<int64_t>(block.Thinking.size());
    } else if (block.Type == "toolCall") {
      if (block.ToolCall) {
        total += static_cast<int64_t>(block.ToolCall->Name.size());
        total += static_cast<int64_t>(block.ToolCall->Arguments.value_or("").size());
      }
    } else if (block.Type == "image") {
      total += estimateImageChars(block.Image ? &*block.Image : nullptr);
    }
  }
  return total;
}

// A tool result counts at least one token per four bytes, rounded up: 4000 bytes that tokenize to
// 600 count as 1000. Other roles keep the plain estimate, and a null estimator means the generic
// one.
int64_t EstimateGuardTokens(const TokenEstimator* estimator, const provider::Message& message) {
  static const GenericTokenEstimator generic;
  const TokenEstimator& est = estimator ? *estimator : generic;
  int64_t tokens = est.EstimateTokens(message);
  if (message.Role != "toolResult") return tokens;
  return std::max(tokens, (estimateMessageChars(message) + 3) / 4);
}

// ---------------------------------------------------------------------------------------

void to_json(ordered_json& j, const ContextUsage& usage) {
  j = ordered_json::object();
  j["tokens"] = usage.Tokens;
  j["total_tokens"] = usage.TotalTokens;
  j["input"] = usage.Input;
  j["cache_read"] = usage.CacheRead;
  j["cache_write"] = usage.CacheWrite;
  j["context_window"] = usage.ContextWindow;
  // Left out, not written as null, when there is no percentage.
  if (usage.Percent) j["percent"] = *usage.Percent;
}

// The prompt side of a request: total less output, so 1200 with 200 of output gives 1000. If the
// total is missing or does not exceed the output, the input and cache parts are summed instead.
int64_t CalculateContextTokens(const provider::Usage& usage) {
  if (usage.TotalTokens > 0 && usage.Output >= 0 && usage.TotalTokens - usage.Output > 0) {
    return usage.TotalTokens - usage.Output;
  }
  return usage.Input + usage.CacheRead + usage.CacheWrite;
}

ContextUsage ContextUsageFromMessages(const std::vector<provider::Message>& messages,
                                      const TokenEstimator* estimator) {
  static const GenericTokenEstimator generic;
  const TokenEstimator& est = estimator ? *estimator : generic;
  ContextUsage out;
  size_t start = 0;
  // Searches backwards for the latest assistant message whose usage gives a positive prompt size.
  // If none is found, start stays 0 and the whole list is estimated.
  for (size_t i = messages.size(); i-- > 0;) {
    const provider::Message& m = messages[i];
    if (m.Role != "assistant" || !m.Usage) continue;
    int64_t prompt = CalculateContextTokens(*m.Usage);
    if (prompt <= 0) continue;
    out.Tokens = prompt;
    out.CacheRead = m.Usage->CacheRead;
    out.CacheWrite = m.Usage->CacheWrite;
    out.Input = prompt - out.CacheRead - out.CacheWrite;
    // Cache figures can add up to more than the prompt: 100 less 80 and 30 would give -10, so the
    // reported input is used.
    if (out.Input < 0) out.Input = m.Usage->Input;
    start = i + 1;
    break;
  }
  // Estimated tokens go to Input as well as Tokens, since nothing is known about their caching.
  for (size_t i = start; i < messages.size(); ++i) {
    int64_t tokens = est.EstimateTokens(messages[i]);
    out.Tokens += tokens;
    out.Input += tokens;
  }
  out.TotalTokens = out.Tokens;
  return out;
}

}  // namespace quarn::context
