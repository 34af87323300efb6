// Modes, model families and the limits they give.
#include "internal/imageproc/policy.hpp"

#include <gtest/gtest.h>

namespace quarn::imageproc {
namespace {

// Repeated here because the constant in policy.cpp sits in an unnamed namespace.
constexpr int64_t kMiB = 1024 * 1024;

// Covers the tidying of the text and the fallback. PolicyForHint does no such tidying, so free
// text has to pass through NormalizeMode first if " Detail " is to mean detail.
TEST(NormalizeMode, TrimsLowerCasesAndFallsBackToAuto) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"raw", "raw"},   {" Detail ", "detail"}, {"FAST", "fast"},  {"auto", "auto"},
      {"high", "auto"}, {"", "auto"},           {"\tRaw\n", "raw"}};
  // The brackets make surrounding whitespace and an empty input visible in a failure message.
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeMode(in), want) << "[" << in << "]";
}

// Many rows set a single field to show that it decides alone; rows with more fields pin how model
// and provider work together. "deepseek-v4" is generic by itself but becomes the gateway family
// once the provider is "dashscope".
TEST(InferFamily, ByModelFirstThenByProvider) {
  struct Case {
    Hint hint;
    std::string_view family;
  };
  // Several rows depend on normalisation: "x_ai" matches as "x-ai" and "Doubao Seed 1.6" as
  // "doubao-seed-1.6". New rows must name the Hint fields in their declared order, as C++ requires
  // of designated initialisers.
  const Case cases[] = {
      {{}, "generic"},
      {{.ModelID = "claude-sonnet-4"}, "anthropic"},
      {{.Vendor = "bedrock", .ModelID = "claude-sonnet-4"}, "anthropic-bedrock"},
      {{.ModelID = "anthropic.claude-3-haiku"}, "anthropic-bedrock"},
      {{.BaseURL = "https://bedrock-runtime.us-east-1.amazonaws.com", .ModelID = "claude-x"},
       "anthropic-bedrock"},
      {{.ProviderID = "groq", .ModelID = "llama-4-scout"}, "llama-vision"},
      {{.ModelID = "llama-3-70b"}, "generic"},  // llama without vision or scout
      {{.ModelID = "deepseek-v4"}, "generic"},
      {{.ProviderID = "dashscope", .ModelID = "deepseek-v4"}, "deepseek-gateway-vision"},
      {{.ModelID = "Doubao Seed 1.6"}, "doubao-seed"},
      {{.ModelID = "seed2-pro"}, "doubao-seed"},
      {{.ModelID = "Qwen3-VL"}, "qwen"},
      {{.ModelID = "k2p7-turbo"}, "kimi"},
      {{.ModelID = "glm-4.5v"}, "glm"},
      {{.ModelID = "x-ai/grok-4"}, "grok"},
      {{.ModelID = "amazon.nova-pro"}, "amazon-nova"},
      {{.ModelID = "gemma-3"}, "gemma-vision"},
      {{.ModelID = "gemini-2.5-pro"}, "gemini"},
      {{.ModelID = "devstral-small"}, "mistral"},
      {{.ModelID = "gpt-4o"}, "openai"},
      {{.ModelID = "o3-mini"}, "openai"},
      {{.ModelID = "openrouter:openai/gpt-5"}, "openai"},
      {{.API = "openai-responses", .ModelID = "my-model"}, "openai"},
      // No model rule fits: the provider decides.
      {{.ProviderID = "xiaomi", .ModelID = "unknown"}, "mimo"},
      {{.ProviderName = "MiniMax"}, "minimax"},
      {{.ProviderID = "moonshot"}, "kimi"},
      {{.ProviderID = "zai"}, "glm"},
      {{.BaseURL = "https://open.bigmodel.cn"}, "glm"},
      {{.ProviderID = "x_ai"}, "grok"},
      {{.Vendor = "bedrock"}, "amazon-nova"},
      {{.API = "google-generative-ai"}, "gemini"},
      {{.ProviderID = "google-vertex"}, "gemini"},
      {{.ProviderID = "mistral"}, "mistral"},
      {{.ProviderID = "volcengine"}, "doubao-seed"},
      {{.ProviderID = "bailian"}, "qwen"},
      {{.ProviderID = "anthropic"}, "anthropic"},
      {{.API = "anthropic-messages"}, "anthropic"},
      {{.ProviderName = "OpenAI"}, "openai"},
      {{.ProviderID = "openai"}, "generic"},  // only the provider name counts for openai
      {{.API = "openai-chat"}, "generic"},
  };
  for (const auto& c : cases) {
    // All rows share this one assertion, so the message prints the six hint fields to tell which
    // row failed. EXPECT lets the remaining rows run.
    EXPECT_EQ(InferFamily(c.hint), c.family)
        << c.hint.ProviderID << "|" << c.hint.ProviderName << "|" << c.hint.Vendor << "|"
        << c.hint.API << "|" << c.hint.BaseURL << "|" << c.hint.ModelID;
  }
}

// Compares whole policies, so a family rule that touched a limit it should leave alone would fail
// as well.
TEST(PolicyForHint, ModeDefaultsAndFamilyCaps) {
  struct Case {
    std::string_view mode;
    Hint hint;
    // Filled by position: mode, file bytes, pixels, long edge, output bytes, with the crop left
    // empty. Reordering the members of Policy would shift these numbers.
    Policy want;
  };
  // Rows with an empty hint end in the generic family and show the bare mode defaults. The others
  // change what their rule names: "gpt-4o" raises only the file size, from 10 to 20 MiB. The last
  // row shows a cap without effect, as fast's 2 MiB is already under Groq's 3 MiB.
  const Case cases[] = {
      {"auto", {}, {"auto", 10 * kMiB, 40'000'000, 1568, 3 * kMiB}},
      {"raw", {}, {"raw", 10 * kMiB, 40'000'000, 0, 10 * kMiB}},
      {"fast", {}, {"fast", 10 * kMiB, 40'000'000, 1024, 2 * kMiB}},
      {"detail", {}, {"detail", 10 * kMiB, 40'000'000, 2048, 6 * kMiB}},
      // The mode text is matched exactly, not normalised.
      {"Detail", {}, {"auto", 10 * kMiB, 40'000'000, 1568, 3 * kMiB}},
      {"detail", {.ModelID = "qwen-vl"}, {"detail", 10 * kMiB, 40'000'000, 2560, 6 * kMiB}},
      {"auto", {.ModelID = "qwen-vl"}, {"auto", 10 * kMiB, 40'000'000, 1568, 3 * kMiB}},
      {"auto", {.ModelID = "gpt-4o"}, {"auto", 20 * kMiB, 40'000'000, 1568, 3 * kMiB}},
      {"detail", {.ModelID = "gemma-3"}, {"detail", 10 * kMiB, 40'000'000, 2048, 4 * kMiB}},
      // raw has a budget of 10 MiB: capped too.
      {"raw", {.ModelID = "pixtral"}, {"raw", 10 * kMiB, 40'000'000, 0, 5 * kMiB}},
      {"detail",
       {.Vendor = "bedrock", .ModelID = "claude-sonnet-4"},
       {"detail", 4 * kMiB, 40'000'000, 2048, 3 * kMiB}},
      // Family cap to 4 MiB, then Groq's to 3 MiB.
      {"detail",
       {.ProviderID = "groq", .ModelID = "llama-4-scout"},
       {"detail", 10 * kMiB, 40'000'000, 2048, 3 * kMiB}},
      {"fast",
       {.BaseURL = "https://api.groq.com"},
       {"fast", 10 * kMiB, 40'000'000, 1024, 2 * kMiB}},
  };
  for (const auto& c : cases) {
    Policy got = PolicyForHint(c.mode, c.hint);
    EXPECT_EQ(got, c.want) << c.mode << " " << c.hint.ModelID << ": " << got.Mode << " "
                           << got.MaxFileBytes << " " << got.MaxLongEdge << " "
                           << got.MaxOutputBytes;
  }
}

TEST(NormalizePolicy, PositiveLimitsReplaceTheModeDefaults) {
  // One call covers three cases: 300 is positive and replaces 1568, -1 is ignored in favour of
  // auto's 3 MiB, and the limits left at 0 take their defaults. The mode is left empty to reach
  // auto.
  Policy got =
      NormalizePolicy({.MaxLongEdge = 300, .MaxOutputBytes = -1, .Crop = Crop{1, 2, 3, 4}});
  EXPECT_EQ(got, (Policy{"auto", 10 * kMiB, 40'000'000, 300, 3 * kMiB, Crop{1, 2, 3, 4}}));
  // The pixel limit of 7 is taken over, while raw's long edge stays 0, so raw still means no
  // scaling.
  EXPECT_EQ(NormalizePolicy({.Mode = "raw", .MaxPixels = 7}),
            (Policy{"raw", 10 * kMiB, 7, 0, 10 * kMiB}));
}

}  // namespace
}  // namespace quarn::imageproc
