/*
 * Normalises token counts, derives prompt sizes and cost from them, and moves usage records to and
 * from JSON. Providers differ in whether Input includes cached tokens, so the derived figures lean
 * on TotalTokens - Output where they can. ReadOver clamps the counts it loads, while the
 * calculations take the fields as they are and CalculateCost stores its result in the record.
 */
#include "internal/provider/usage.hpp"

#include <algorithm>

#include "internal/provider/model.hpp"
#include "internal/provider/token_counts.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::provider {

int64_t ClampTokenCount(int64_t count) { return std::clamp<int64_t>(count, 0, kMaxTokenCount); }

// Clamping each operand first stops a negative count from reducing the other one, and the sum is
// capped again: two counts at the maximum still give the maximum.
int64_t AddTokenCounts(int64_t a, int64_t b) {
  return std::min(ClampTokenCount(a) + ClampTokenCount(b), kMaxTokenCount);
}

void ClampUsageCounts(Usage& u) {
  for (int64_t* count :
       {&u.Input, &u.Output, &u.Reasoning, &u.CacheRead, &u.CacheWrite, &u.TotalTokens}) {
    *count = ClampTokenCount(*count);
  }
}

int64_t Usage::PromptTokens() const {
  // With a total of 120 and output of 20 this gives 100. A total of 15 with the same output would
  // give -5, so Input is used.
  if (TotalTokens > 0 && TotalTokens - Output > 0) return TotalTokens - Output;
  return Input;
}

int64_t Usage::TotalInputTokens() const {
  if (TotalTokens > 0 && TotalTokens - Output > 0) return TotalTokens - Output;
  return Input + CacheRead + CacheWrite;
}

int64_t Usage::UncachedInputTokens() const {
  int64_t rest = TotalTokens - Output;
  // Some totals count reasoning apart from output. With input 100, output 20, reasoning 5 and
  // total 125, the rest is 105 and only matches Input after the 5 is taken off.
  if (Input != rest && Reasoning > 0) rest -= Reasoning;
  int64_t result = Input;
  // The provider counted cached tokens into Input.
  if (rest > 0 && Input == rest) result = Input - CacheRead - CacheWrite;
  // Input 100 with 30 cache reads and a rest of 100 gives 70. Cache counts larger than Input would
  // go negative without this floor.
  return std::max<int64_t>(result, 0);
}

void Usage::CalculateCost(const Model* model) {
  if (model == nullptr) return;
  auto per_million = [](int64_t tokens) { return static_cast<double>(tokens) / 1000000.0; };
  // Uses the uncached part so that tokens priced below as cache reads or writes are not charged a
  // second time at the input price.
  Cost.Input = per_million(UncachedInputTokens()) * model->Cost.Input;
  Cost.Output = per_million(Output) * model->Cost.Output;
  Cost.CacheRead = per_million(CacheRead) * model->Cost.CacheRead;
  Cost.CacheWrite = per_million(CacheWrite) * model->Cost.CacheWrite;
  Cost.Total = ((Cost.Input + Cost.Output) + Cost.CacheRead) + Cost.CacheWrite;
}

std::string Usage::CacheInfo() const {
  int64_t base = TotalInputTokens();
  if (base > 0 && CacheRead > 0) {
    // The cap matters when the counts disagree: 60 cached tokens over a base of 40 would otherwise
    // show 150%.
    double pct = std::min(100.0, static_cast<double>(CacheRead) / static_cast<double>(base) * 100);
    return Sprintf("Cache: %.0f%%", pct);
  }
  // Writes are shown only when nothing was read, so a record with both reports its read
  // percentage.
  if (CacheWrite > 0 && CacheRead == 0) return Sprintf("CacheWrite: %d", CacheWrite);
  if (base > 0 && CacheRead == 0 && CacheWrite == 0) return "Cache: 0%";
  return "";
}

int64_t PromptTokens(const Usage* usage) { return usage ? usage->PromptTokens() : 0; }
int64_t TotalInputTokens(const Usage* usage) { return usage ? usage->TotalInputTokens() : 0; }
std::string CacheInfo(const Usage* usage) { return usage ? usage->CacheInfo() : ""; }

std::string FormatUsage(const Usage* usage) {
  if (usage == nullptr) return "nil";
  return Sprintf("{input:%d output:%d total:%d}", usage->Input, usage->Output, usage->TotalTokens);
}

void to_json(ordered_json& j, const Cost& cost) {
  j = ordered_json::object();
  j["input"] = cost.Input;
  j["output"] = cost.Output;
  j["cacheRead"] = cost.CacheRead;
  j["cacheWrite"] = cost.CacheWrite;
  j["total"] = cost.Total;
}

Status ReadOver(const ordered_json& j, Cost& cost) {
  QUARN_TRY(ReadField(j, "input", cost.Input));
  QUARN_TRY(ReadField(j, "output", cost.Output));
  QUARN_TRY(ReadField(j, "cacheRead", cost.CacheRead));
  QUARN_TRY(ReadField(j, "cacheWrite", cost.CacheWrite));
  QUARN_TRY(ReadField(j, "total", cost.Total));
  return Ok();
}

void to_json(ordered_json& j, const Usage& usage) {
  j = ordered_json::object();
  j["input"] = usage.Input;
  j["output"] = usage.Output;
  SetUnlessEmpty(j, "reasoning", usage.Reasoning);
  j["cacheRead"] = usage.CacheRead;
  j["cacheWrite"] = usage.CacheWrite;
  j["totalTokens"] = usage.TotalTokens;
  j["cost"] = usage.Cost;
}

Status ReadOver(const ordered_json& j, Usage& usage) {
  QUARN_TRY(ReadField(j, "input", usage.Input));
  QUARN_TRY(ReadField(j, "output", usage.Output));
  QUARN_TRY(ReadField(j, "reasoning", usage.Reasoning));
  QUARN_TRY(ReadField(j, "cacheRead", usage.CacheRead));
  QUARN_TRY(ReadField(j, "cacheWrite", usage.CacheWrite));
  QUARN_TRY(ReadField(j, "totalTokens", usage.TotalTokens));
  QUARN_TRY(ReadField(j, "cost", usage.Cost));
  // Runs after the last field, so stored counts obey the same limits as computed ones; Cost is not
  // touched.
  ClampUsageCounts(usage);
  return Ok();
}

}  // namespace quarn::provider
