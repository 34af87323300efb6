/*
 * Works out the limits for an image from a mode and a hint about provider and model. PolicyForHint
 * takes the mode's row from a table, asks InferFamily for a family key, adjusts single limits for
 * that family and finally applies a cap for Groq. InferFamily normalises the hint and runs two
 * ordered lists of tests, the model's before the provider's; the first match wins, so the order of
 * the tests is part of the result. NormalizePolicy is a separate path that lays a caller's own
 * limits over the same table.
 */
#include "internal/imageproc/policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include "internal/util/strings.hpp"

namespace quarn::imageproc {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kDefaultMaxFileBytes = 10 * kMiB;
constexpr int64_t kDefaultMaxPixels = 40'000'000;
// The domain under which the cloud's Bedrock endpoints are reached.
constexpr std::string_view kBedrockDomain = "amazonaws.com";

struct ModeLimits {
  std::string_view mode;
  int64_t max_long_edge;
  int64_t max_output_bytes;
};

// The 0 for raw means no scaling, yet raw still has an output budget.
constexpr std::array<ModeLimits, 4> kModeLimits{{
    {kModeRaw, 0, 10 * kMiB},
    {kModeFast, 1024, 2 * kMiB},
    {kModeAuto, 1568, 3 * kMiB},
    {kModeDetail, 2048, 6 * kMiB},
}};

// The limits of `mode` matched exactly; "auto" for anything else.
const ModeLimits& LimitsFor(std::string_view mode) {
  for (const auto& limits : kModeLimits) {
    if (limits.mode == mode) return limits;
  }
  // Index 2 is the auto row; reordering the table would change this fallback.
  return kModeLimits[2];
}

Policy DefaultsFor(std::string_view mode) {
  const ModeLimits& limits = LimitsFor(mode);
  // The mode is the row's name, not the text given: "Detail" matches no row and yields a policy
  // that says "auto".
  return Policy{.Mode = std::string(limits.mode),
                .MaxFileBytes = kDefaultMaxFileBytes,
                .MaxPixels = kDefaultMaxPixels,
                .MaxLongEdge = limits.max_long_edge,
                .MaxOutputBytes = limits.max_output_bytes};
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Trimmed, lower-cased, with "_", " " and ":" turned into "-" ("." stays).
std::string NormalizeFamilyKey(std::string_view text) {
  std::string out = Lower(TrimSpace(text));
  for (char& c : out) {
    if (c == '_' || c == ' ' || c == ':') c = '-';
  }
  return out;
}

bool HoldsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool StartsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return text.starts_with(p); });
}

bool IsGatewayProvider(std::string_view provider) {
  return HoldsAny(provider, {"volcengine-agentplan", "volcengine-codingplan", "alibaba", "bailian",
                             "dashscope", "korbe", "drovel", "opencode"});
}

bool IsBedrockProvider(std::string_view provider) {
  // The joined provider text includes the base URL, so a host under this domain is enough even
  // when no field says "bedrock".
  return HoldsAny(provider, {"bedrock", kBedrockDomain});
}

struct NormalizedHint {
  std::string provider_id, provider_name, vendor, api, base_url, model_id;
  // The provider fields joined with blanks (the API kind is not part of it).
  std::string provider;
};

NormalizedHint Normalize(const Hint& hint) {
  NormalizedHint n{NormalizeFamilyKey(hint.ProviderID),
                   NormalizeFamilyKey(hint.ProviderName),
                   NormalizeFamilyKey(hint.Vendor),
                   NormalizeFamilyKey(hint.API),
                   NormalizeFamilyKey(hint.BaseURL),
                   NormalizeFamilyKey(hint.ModelID),
                   {}};
  // Normalised fields hold no blanks, so the blank between them keeps a needle from matching
  // across the end of one field and the start of the next.
  n.provider = n.provider_id + " " + n.provider_name + " " + n.vendor + " " + n.base_url;
  return n;
}

std::string FamilyByModel(const NormalizedHint& h) {
  std::string_view m = h.model_id;
  // Outside a gateway the id goes on through the tests below; a plain "deepseek-v4" fits none of
  // them and is left to the provider rules.
  if (HoldsAny(m, {"deepseek-v4"}) && IsGatewayProvider(h.provider)) {
    return "deepseek-gateway-vision";
  }
  if (HoldsAny(m, {"doubao", "seed-2", "seed2"})) return "doubao-seed";
  if (HoldsAny(m, {"minimax"})) return "minimax";
  if (HoldsAny(m, {"qwen"})) return "qwen";
  if (HoldsAny(m, {"kimi", "k2p7"})) return "kimi";
  if (HoldsAny(m, {"glm"})) return "glm";
  if (HoldsAny(m, {"mimo"})) return "mimo";
  if (HoldsAny(m, {"grok", "x-ai", "xai/"})) return "grok";
  if (HoldsAny(m, {"amazon.nova", "amazon-nova"})) return "amazon-nova";
  // Needs both parts: "llama-4-scout" matches, "llama-3-70b" does not.
  if (HoldsAny(m, {"llama"}) && HoldsAny(m, {"vision", "scout"})) return "llama-vision";
  if (HoldsAny(m, {"gemma"})) return "gemma-vision";
  if (HoldsAny(m, {"gemini"})) return "gemini";
  if (HoldsAny(m, {"pixtral", "mistral", "devstral"})) return "mistral";
  if (HoldsAny(m, {"claude", "anthropic.claude", "anthropic/claude"})) {
    // The conditional binds more loosely than ||, so either sign of Bedrock, the provider text or
    // the id's "anthropic." prefix, selects the Bedrock family.
    return IsBedrockProvider(h.provider) || m.starts_with("anthropic.") ? "anthropic-bedrock"
                                                                        : "anthropic";
  }
  // Short ids such as "o1" count only at the start, as they could occur inside other names.
  // "openai/gpt-" may stand anywhere, which admits ids with a router's name in front.
  if (StartsWithAny(m, {"gpt-", "o1", "o3", "o4"}) || HoldsAny(m, {"openai/gpt-"})) {
    return "openai";
  }
  return {};
}

std::string FamilyByProvider(const NormalizedHint& h) {
  std::string_view p = h.provider;
  if (HoldsAny(p, {"xiaomi", "mimo"})) return "mimo";
  if (HoldsAny(p, {"minimax"})) return "minimax";
  if (HoldsAny(p, {"moonshot", "kimi"})) return "kimi";
  if (HoldsAny(p, {"zai", "bigmodel"})) return "glm";
  if (HoldsAny(p, {"xai", "x-ai"})) return "grok";
  // Reached only when the model id named no family, so a bare Bedrock hint is taken as
  // amazon-nova.
  if (IsBedrockProvider(p)) return "amazon-nova";
  if (HoldsAny(h.api, {"google"}) || HoldsAny(p, {"google-gemini", "google-vertex"})) {
    return "gemini";
  }
  if (HoldsAny(p, {"mistral"})) return "mistral";
  if (HoldsAny(p, {"volcengine"})) return "doubao-seed";
  if (HoldsAny(p, {"alibaba", "bailian", "dashscope"})) return "qwen";
  if (HoldsAny(p, {"anthropic"}) || h.api == "anthropic-messages") return "anthropic";
  // Both are compared whole, not searched for: a provider id of "openai" with no name or API kind
  // ends as "generic".
  if (h.provider_name == "openai" || h.api == "openai-responses") return "openai";
  return "generic";
}

// A limit between 1 and n - 1 becomes n; none (0 or less) and larger limits stay.
void RaiseTo(int64_t& limit, int64_t n) {
  // A limit of 0 has to stay, since it means none and raising it would introduce one.
  if (limit >= 1 && limit < n) limit = n;
}

// No limit (0 or less) and larger limits become n.
void CapAt(int64_t& limit, int64_t n) {
  // Here 0 has to change, because no limit at all is looser than any cap.
  if (limit <= 0 || limit > n) limit = n;
}

}  // namespace

std::string NormalizeMode(std::string_view mode) {
  std::string m = Lower(TrimSpace(mode));
  if (m == kModeRaw || m == kModeFast || m == kModeDetail) return m;
  return std::string(kModeAuto);
}

Policy NormalizePolicy(const Policy& policy) {
  Policy out = DefaultsFor(policy.Mode.empty() ? kModeAuto : std::string_view(policy.Mode));
  // Zero and negative values count as not given, so a caller cannot switch off a mode's limit: -1
  // for MaxOutputBytes in auto still gives 3 MiB.
  if (policy.MaxFileBytes > 0) out.MaxFileBytes = policy.MaxFileBytes;
  if (policy.MaxPixels > 0) out.MaxPixels = policy.MaxPixels;
  if (policy.MaxLongEdge > 0) out.MaxLongEdge = policy.MaxLongEdge;
  if (policy.MaxOutputBytes > 0) out.MaxOutputBytes = policy.MaxOutputBytes;
  out.Crop = policy.Crop;
  return out;
}

std::string InferFamily(const Hint& hint) {
  NormalizedHint h = Normalize(hint);
  if (!h.model_id.empty()) {
    // An id that fits no rule is treated like a missing one, and the provider decides.
    if (std::string family = FamilyByModel(h); !family.empty()) return family;
  }
  return FamilyByProvider(h);
}

Policy PolicyForHint(std::string_view mode, const Hint& hint) {
  Policy policy = DefaultsFor(mode);
  const std::string family = InferFamily(hint);
  if (family == "glm" || family == "qwen" || family == "kimi" || family == "doubao-seed") {
    // Only detail changes, from 2048 to 2560. The test reads the resolved mode, so text that fell
    // back to auto does not qualify.
    if (policy.Mode == kModeDetail) RaiseTo(policy.MaxLongEdge, 2560);
  } else if (family == "grok" || family == "gemini" || family == "openai" ||
             family == "anthropic") {
    RaiseTo(policy.MaxFileBytes, 20 * kMiB);
  } else if (family == "mimo" || family == "amazon-nova" || family == "gemma-vision" ||
             family == "llama-vision") {
    // Affects raw (10 MiB) and detail (6 MiB); auto and fast are already below 4 MiB.
    CapAt(policy.MaxOutputBytes, 4 * kMiB);
  } else if (family == "minimax" || family == "mistral") {
    CapAt(policy.MaxOutputBytes, 5 * kMiB);
  } else if (family == "anthropic-bedrock") {
    // Input drops from 10 to 4 MiB in every mode; the output cap leaves fast at its 2 MiB.
    CapAt(policy.MaxFileBytes, 4 * kMiB);
    CapAt(policy.MaxOutputBytes, 3 * kMiB);
  }
  NormalizedHint h = Normalize(hint);
  // Independent of the family and applied after it, so the tighter cap wins: a gemma model on Groq
  // in detail goes from 6 to 4 to 3 MiB. The base URL is searched as well.
  if (h.provider.find("groq") != std::string::npos) CapAt(policy.MaxOutputBytes, 3 * kMiB);
  return policy;
}

}  // namespace quarn::imageproc
