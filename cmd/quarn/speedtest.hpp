// `speedtest`: a text-only streaming benchmark of every configured provider and model pair,
// run a few times each; successful runs are averaged and the table is sorted by speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/provider/provider.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::cli {

inline constexpr std::string_view kSpeedtestDefaultPrompt =
    "Reply with exactly 120 English words about terminal software performance. Do not use "
    "markdown, lists, or code.";

struct speedtestFlags {
  std::string provider;
  std::string model;
  std::string prompt = std::string(kSpeedtestDefaultPrompt);
  std::int64_t maxTokens = 256;
  std::chrono::nanoseconds timeout = std::chrono::minutes(2);
  std::int64_t concurrency = 1;
  std::int64_t runs = 3;
  std::string thinking = "off";
};

struct speedtestTarget {
  std::string Provider;
  std::string ModelID;
  std::string ModelName;
};

struct speedtestRequestOptions {
  std::string Prompt;
  std::int64_t MaxTokens = 0;
  std::string ThinkingLevel;
};

struct speedtestResult {
  speedtestTarget Target;
  double TokensPerSecond = 0;
  std::chrono::nanoseconds NetworkLatency{0};
  std::chrono::nanoseconds FirstTokenLatency{0};
  std::chrono::nanoseconds TotalDuration{0};
  std::int64_t OutputTokens = 0;
  bool EstimatedTokens = false;
  std::string StopReason;
  std::optional<Error> Err;
};

/// The whole command: validate, load settings, collect, run, sort, print. Progress to
/// `err`, the table to `out`. Errors: the flag checks, "load settings: %w", "no configured
/// provider/model pairs found", "all speedtest requests failed", a write failure.
Status runSpeedtest(std::ostream& out, std::ostream& err, const speedtestFlags& flags);

/// The trimmed level when it is one of the seven; else "invalid --thinking %q (...)".
Result<std::string> parseSpeedtestThinkingLevel(std::string_view value);
/// The pairs to test, sorted; `skipped` (may be null) receives how many listed models were
/// left out because their provider has no credential.
std::vector<speedtestTarget> collectSpeedtestTargets(const config::Settings* settings,
                                                     std::string_view provider,
                                                     std::string_view model,
                                                     std::size_t* skipped = nullptr);
bool speedtestProviderConfigured(const config::Settings& settings, std::string_view provider);
bool resolvedCredentialConfigured(std::string_view value);

/// One streamed request on `provider` for `target`, bounded by `ctx`.
speedtestResult runSpeedtestRequest(const Context& ctx, provider::Provider& provider,
                                    const provider::Model* model, const speedtestTarget& target,
                                    const speedtestRequestOptions& options);
/// TCP connect time to the host of the provider's own base URL; 0 when not measurable.
std::chrono::nanoseconds measureSpeedtestNetworkLatency(const config::Settings& settings,
                                                        std::string_view provider);
std::int64_t estimateSpeedtestTokens(std::string_view text);
speedtestResult averageSpeedtestResults(const std::vector<speedtestResult>& runs);
void sortSpeedtestResults(std::vector<speedtestResult>& results);

std::string formatSpeedtestDuration(std::chrono::nanoseconds d);
std::string formatSpeedtestOutput(const speedtestResult& r);
std::string shortSpeedtestError(const std::optional<Error>& err);
std::string printSpeedtestProgress(const speedtestResult& r);
std::string printSpeedtestResults(const std::vector<speedtestResult>& results);

}  // namespace quarn::cli
