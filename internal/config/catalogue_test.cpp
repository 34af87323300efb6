/*
 * Pins the contents of the built-in catalogue and the behaviour of its lookups. Some tests walk
 * the shared map and compare totals, others check chosen records, list order and relations between
 * rows, and the last ones check that returned copies are independent and that the default settings
 * point at an existing model. The totals are exact, so adding or removing a provider or model
 * means updating the numbers here along with the tables.
 */
#include "internal/config/catalogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/config/resolve.hpp"
#include "internal/config/settings.hpp"

namespace quarn::config {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Collects pointers into the shared catalogue instead of copies. They stay valid because the map
// lives in a static and is not modified after it is built. A model offered by several rows appears
// once for each row.
std::vector<const ModelConfig*> AllModels() {
  std::vector<const ModelConfig*> out;
  for (const auto& [id, row] : BuiltinProviders()) {
    for (const auto& m : row.models) out.push_back(&m);
  }
  return out;
}

TEST(Catalogue, RowAndRecordCounts) {
  const auto& rows = BuiltinProviders();
  // Also catches a duplicate id in the row table, since the builder would drop the second row and
  // the size would fall short.
  EXPECT_EQ(rows.size(), 63u);
  auto models = AllModels();
  EXPECT_EQ(models.size(), 590u);

  // Gathers distinct ids to compare with the record total: 590 records share 350 ids, because many
  // models are offered by more than one provider.
  std::set<std::string> ids;
  int reasoning = 0, priced = 0, zero_priced = 0, no_window = 0, no_output = 0;
  std::map<std::vector<std::string>, int> inputs;
  for (const auto* m : models) {
    ids.insert(m->id);
    reasoning += m->reasoning;
    // A missing cost and a cost of zero are different facts. Of the 590 records 283 have a cost,
    // 35 of those are zero in all four prices, and the remaining 307 have none.
    if (m->cost) {
      ++priced;
      zero_priced += m->cost->input == 0 && m->cost->output == 0 && m->cost->cacheRead == 0 &&
                     m->cost->cacheWrite == 0;
    }
    // Zero is a legal value in the catalogue for both limits; the openai record gpt-5.6-sol, for
    // example, has neither a context window nor an output limit.
    no_window += m->contextWindow == 0;
    no_output += m->maxTokens == 0;
    // The key is the whole vector, so the order of the input kinds counts: an entry listing image
    // before text would land in a group of its own.
    ++inputs[m->input];
    EXPECT_FALSE(m->name.empty()) << m->id;
    EXPECT_FALSE(m->temperature || m->top_p || m->compat || m->fieldSet) << m->id;
    EXPECT_FALSE(m->MaxTokensWasSet()) << m->id;
  }
  EXPECT_EQ(ids.size(), 350u);
  EXPECT_EQ(reasoning, 477);
  EXPECT_EQ(priced, 283);
  EXPECT_EQ(zero_priced, 35);
  EXPECT_EQ(no_window, 12);
  EXPECT_EQ(no_output, 44);
  // The four groups add up to 590 (234 + 322 + 32 + 2), so no record has another combination. The
  // extra parentheses are needed because the preprocessor would otherwise split the macro argument
  // at the commas inside the braces.
  EXPECT_EQ((inputs[{"text"}]), 234);
  EXPECT_EQ((inputs[{"text", "image"}]), 322);
  EXPECT_EQ((inputs[{"text", "image", "video"}]), 32);
  EXPECT_EQ((inputs[{"text", "image", "audio", "video"}]), 2);
}

TEST(Catalogue, RowFields) {
  std::map<std::string, int> apis, key_uses;
  std::set<std::string> vendors;
  int named_vendor = 0, own_variable = 0;
  for (const auto& [id, row] : BuiltinProviders()) {
    ++apis[row.api];
    if (!row.vendor.empty()) {
      ++named_vendor;
      vendors.insert(row.vendor);
    }
    // An ASSERT, because the next step cuts at fixed positions and relies on this shape. For
    // "${XAI_API_KEY}", 14 characters long, it takes 11 characters from index 2 and leaves
    // XAI_API_KEY.
    ASSERT_TRUE(row.apiKey.starts_with("${") && row.apiKey.ends_with("}")) << id;
    std::string variable = row.apiKey.substr(2, row.apiKey.size() - 3);
    ++key_uses[variable];
    // Adds one when the row's variable equals the name that providerToEnvVar derives from the
    // provider id.
    own_variable += variable == providerToEnvVar(id);
    EXPECT_TRUE(row.baseUrl.starts_with("https://")) << id;
    EXPECT_FALSE(row.baseUrl.ends_with("/")) << id;
    EXPECT_TRUE(row.httpProxy.empty() && !row.forceHTTP11 && !row.cacheControl && !row.fieldSet)
        << id;
    EXPECT_FALSE(responsesConfigHasValues(row.responses)) << id;
  }
  // 35 rows name a vendor but only 26 names are distinct, since agnes, bailian, korbe, longcat,
  // openrouter, qianfan, tencent-hy-plan and zai each cover more than one row.
  EXPECT_EQ(named_vendor, 35);
  EXPECT_EQ(vendors, (std::set<std::string>{"agnes",
                                            "amazon-bedrock",
                                            "amd-radeon",
                                            "bai",
                                            "bailian",
                                            "cloudflare-ai-gateway",
                                            "cloudflare-workers-ai",
                                            "codeok",
                                            "ctyun-plan",
                                            "github-copilot",
                                            "huawei",
                                            "huawei-plan",
                                            "jd-plan",
                                            "korbe",
                                            "longcat",
                                            "minimax",
                                            "mistral",
                                            "mthreads-plan",
                                            "openrouter",
                                            "qianfan",
                                            "tencent-hy-plan",
                                            "volcengine",
                                            "volcengine-agentplan",
                                            "volcengine-codingplan",
                                            "yescode",
                                            "zai"}));
  // The five counts add up to the 63 rows, so a row with a misspelt api value would show up as an
  // additional key.
  EXPECT_EQ(apis, (std::map<std::string, int>{{"openai-chat", 49},
                                              {"anthropic-messages", 9},
                                              {"openai-responses", 3},
                                              {"google-gemini", 1},
                                              {"google-vertex", 1}}));
  // Must come before the lookups below, because operator[] inserts a zero entry for a name that is
  // absent and would change the size. Five variables serve 11 rows and the other 52 serve one
  // each, which gives 63.
  EXPECT_EQ(key_uses.size(), 57u);
  EXPECT_EQ(key_uses["DEEPSEEK_API_KEY"], 2);
  EXPECT_EQ(key_uses["VOLCENGINE_API_KEY"], 3);
  EXPECT_EQ(key_uses["OPENROUTER_API_KEY"], 2);
  EXPECT_EQ(key_uses["HUAWEI_API_KEY"], 2);
  EXPECT_EQ(key_uses["CLOUDFLARE_API_KEY"], 2);
  EXPECT_EQ(own_variable, 45);  // the other 18 fall back to a second variable
}

TEST(Catalogue, RowsWithHeadersCapsAndThinkingFormats) {
  std::map<std::string, std::string> agents, formats;
  std::map<std::string, std::int64_t> caps;
  for (const auto& [id, row] : BuiltinProviders()) {
    if (!row.headers.empty()) {
      // Exactly one header is allowed, and at() throws if it is not User-Agent, so a row with some
      // other header cannot slip through.
      ASSERT_EQ(row.headers.size(), 1u) << id;
      agents[id] = row.headers.at("User-Agent");
    }
    // Only rows with a value are collected. Comparing the complete maps below therefore also
    // proves that the rows not listed have no agent, no format and no cap.
    if (!row.thinkingFormat.empty()) formats[id] = row.thinkingFormat;
    if (row.maxImagesPerRequest != 0) caps[id] = row.maxImagesPerRequest;
  }
  EXPECT_EQ(agents, (std::map<std::string, std::string>{{"openai", "codex_cli_rs/0.144.4"},
                                                        {"codeok", "codex_cli_rs/0.144.4"},
                                                        {"yescode", "codex_cli_rs/0.144.4"},
                                                        {"kimi-coding", "opencode/1.17.18"}}));
  EXPECT_EQ(formats, (std::map<std::string, std::string>{{"xiaomi", "xiaomi"},
                                                         {"zai", "zai"},
                                                         {"zai-coding-cn", "zai"},
                                                         {"kimi-coding", "kimi"}}));
  EXPECT_EQ(caps,
            (std::map<std::string, std::int64_t>{{"openai", 1500}, {"korbe", 5}, {"drovel", 5}}));
}

TEST(Catalogue, EndpointsThatRelate) {
  const auto& rows = BuiltinProviders();
  // at() throws for an unknown id, so a renamed row fails the test instead of comparing empty
  // strings.
  auto url = [&](const char* id) { return rows.at(id).baseUrl; };
  EXPECT_EQ(url("openrouter"), url("openrouter-free-models"));
  EXPECT_EQ(url("minimax"), url("minimax-anthropic"));
  EXPECT_EQ(url("minimax"), url("minimax-cn-anthropic"));
  // Holds because deepseek-openai uses the bare origin while its sibling adds a path to the same
  // host.
  EXPECT_EQ(url("deepseek-anthropic"), url("deepseek-openai") + "/anthropic");
  EXPECT_NE(url("moonshotai"), url("moonshotai-cn"));
  // The placeholders must survive the build literally, as the catalogue has no account values to
  // put in their place.
  EXPECT_TRUE(url("cloudflare-workers-ai").find("{ACCOUNT_ID}") != std::string::npos);
  EXPECT_TRUE(url("cloudflare-ai-gateway").ends_with("/v1/{ACCOUNT_ID}/{GATEWAY_ID}"));
  EXPECT_EQ(url("google-gemini"), "https://generativelanguage.googleapis.com/v1beta/models");
  EXPECT_EQ(url("amazon-bedrock"), "https://bedrock-runtime.us-east-1.amazonaws.com/openai/v1");

  // Every host comes from the one table; unknown ones sit under the reserved domain.
  for (const auto& [id, row] : rows) {
    bool from_table = false;
    for (const auto& host : ServiceHosts()) {
      // A prefix match is enough, because a base URL is an origin followed by the row's path.
      if (row.baseUrl.starts_with(std::string(host.origin))) from_table = true;
    }
    EXPECT_TRUE(from_table) << id;
  }
  EXPECT_TRUE(ServiceOrigin("korbe").ends_with(".invalid"));
  EXPECT_EQ(ServiceOrigin("no-such-service"), "");
}

// One expected record, found by row and id. A cost of nullopt demands that the catalogue has no
// price, and a context or output of 0 demands a stored zero; neither means that the check is
// skipped.
struct TellingRecord {
  const char* row;
  const char* id;
  const char* name;
  bool reasoning;
  std::int64_t context;
  std::int64_t output;
  std::optional<CostConfig> cost;
  std::vector<std::string> input;
};

TEST(Catalogue, TellingRecords) {
  using C = CostConfig;
  const std::vector<std::string> t{"text"}, ti{"text", "image"}, tiv{"text", "image", "video"},
      all{"text", "image", "audio", "video"};
  // The same id can differ between rows, which is why each entry names both. For glm-5.3, huawei
  // has a window of 202752 where zai has 1000000, and volcengine has an output limit of 0 where
  // both of those have 131072.
  const TellingRecord records[] = {
      {"deepseek-openai", "deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000, 384000,
       C{0.14, 0.28, 0.0028, 0}, t},
      {"deepseek-openai", "deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000, 384000,
       C{0.435, 0.87, 0.003625, 0}, t},
      {"deepseek-openai", "deepseek-v4-flash-vision-exp", "DeepSeek V4 Flash Vision Exp", true,
       1000000, 0, std::nullopt, ti},
      {"anthropic", "claude-3-5-haiku-20241022", "Claude Haiku 3.5", false, 200000, 8192,
       C{0.8, 4, 0.08, 1}, ti},
      {"anthropic", "claude-sonnet-4-6", "Claude Sonnet 4.6", true, 1000000, 64000,
       C{3, 15, 0.3, 3.75}, ti},
      {"anthropic", "claude-opus-4-8", "Claude Opus 4.8", true, 1000000, 128000,
       C{5, 25, 0.5, 6.25}, ti},
      {"openai", "gpt-4.1", "GPT-4.1", false, 1047576, 32768, C{2, 8, 0.5, 0}, ti},
      {"openai", "gpt-5.5", "GPT-5.5", true, 272000, 128000, C{5, 30, 0.5, 0}, ti},
      {"openai", "gpt-5.6-sol", "GPT-5.6 Sol", true, 0, 0, std::nullopt, ti},
      {"openai", "o3-mini", "o3-mini", true, 200000, 100000, C{1.1, 4.4, 0.55, 0}, t},
      {"google-gemini", "gemini-2.5-pro", "Gemini 2.5 Pro", true, 1048576, 65536,
       C{1.25, 10, 0.125, 0}, ti},
      {"google-gemini", "gemma-4-26b-a4b-it", "Gemma 4 26B A4B IT", true, 262144, 32768,
       std::nullopt, ti},
      {"openrouter", "google/gemini-3.5-flash", "Gemini 3.5 Flash", true, 1048576, 65536,
       C{1.5, 9, 0.15, 0.083333}, ti},
      {"openrouter-free-models", "google/gemma-4-26b-a4b-it", "Google: Gemma 4 26B A4B (free)",
       true, 262144, 32768, C{0, 0, 0, 0}, tiv},
      {"vercel-ai-gateway", "alibaba/qwen3.6-plus", "Qwen3.6 Plus", true, 65536, 65536,
       C{0.325, 1.95, 0, 0.40625}, ti},
      {"korbe", "auto", "Auto", true, 1000000, 0, std::nullopt, ti},
      {"korbe", "qwen3.8-omni-flash", "Qwen3.8-Omni-Flash", true, 1000000, 131072, std::nullopt,
       all},
      {"korbe", "qwen3.6-plus", "Qwen3.6 Plus", true, 65536, 65536, std::nullopt, ti},
      {"minimax", "MiniMax-M3", "MiniMax-M3", true, 1000000, 128000, std::nullopt, tiv},
      {"minimax-anthropic", "MiniMax-M3", "MiniMax-M3", true, 512000, 128000, C{0.6, 2.4, 0.12, 0},
       ti},
      {"cloudflare-ai-gateway", "meta-llama/llama-4-scout", "Llama 4 Scout", false, 10000000, 16384,
       C{0.1, 0.3, 0, 0}, ti},
      {"kimi-coding", "k3-256k", "Kimi K3 256K", true, 262144, 0, C{0, 0, 0, 0}, ti},
      {"alibaba-standard", "deepseek-v4-flash", "DeepSeek-V4-Flash", false, 1000000, 384000,
       std::nullopt, t},
      {"volcengine", "glm-5.3", "GLM 5.3", true, 1000000, 0, std::nullopt, t},
      {"huawei", "glm-5.3", "GLM-5.3", true, 202752, 131072, std::nullopt, t},
      {"zai", "glm-5.3", "GLM-5.3", true, 1000000, 131072, C{0, 0, 0, 0}, t},
      {"opencode-go", "glm-5.3", "GLM-5.3", true, 1000000, 131072, C{1.4, 4.4, 0.26, 0}, t},
  };
  for (const auto& want : records) {
    // All records run through the same assertions, so the trace is what tells which row and model
    // failed.
    SCOPED_TRACE(std::string(want.row) + " " + want.id);
    auto got = DefaultModelConfig(want.row, want.id);
    // Has to be an ASSERT: the lines below dereference got, which is undefined for an empty
    // optional. A missing record thus ends the test, and later entries are not checked.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, want.name);
    EXPECT_EQ(got->reasoning, want.reasoning);
    EXPECT_EQ(got->contextWindow, want.context);
    EXPECT_EQ(got->maxTokens, want.output);
    EXPECT_EQ(got->input, want.input);
    // Checks that both sides agree on having a price before the branch, which tests only the
    // expected side and then dereferences the actual one.
    ASSERT_EQ(got->cost.has_value(), want.cost.has_value());
    if (want.cost) {
      // Prices such as 0.003625 have no exact binary form, so the comparison allows a few units in
      // the last place.
      EXPECT_DOUBLE_EQ(got->cost->input, want.cost->input);
      EXPECT_DOUBLE_EQ(got->cost->output, want.cost->output);
      EXPECT_DOUBLE_EQ(got->cost->cacheRead, want.cost->cacheRead);
      EXPECT_DOUBLE_EQ(got->cost->cacheWrite, want.cost->cacheWrite);
    }
  }
}

std::vector<std::string> Ids(const std::string& row) {
  std::vector<std::string> out;
  for (const auto& m : BuiltinProviders().at(row).models) out.push_back(m.id);
  return out;
}

TEST(Catalogue, ListOrderAndRowsThatRepeatRecords) {
  // ElementsAre requires this exact sequence and length. The order matters here: the default model
  // is expected to be the first entry of this row.
  EXPECT_THAT(Ids("deepseek-openai"),
              ElementsAre("deepseek-v4-flash", "deepseek-v4-pro", "deepseek-v4-flash-vision-exp"));
  EXPECT_THAT(Ids("codeok"),
              ElementsAre("gpt-5.5", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna"));
  auto agentplan = Ids("volcengine-agentplan");
  auto codingplan = Ids("volcengine-codingplan");
  ASSERT_EQ(codingplan.size(), 12u);
  // This form of std::equal takes no end for the second range, so agentplan must hold at least the
  // 12 entries of codingplan. It checks that the shorter list is a prefix of the longer one.
  EXPECT_TRUE(std::equal(codingplan.begin(), codingplan.end(), agentplan.begin()));
  EXPECT_EQ(agentplan.back(), "kimi-k3");

  const auto& rows = BuiltinProviders();
  // Each pair must list the same models in the same order. Only id, name, context window and the
  // presence of a price are compared, so actual prices and output limits may differ within a pair.
  const std::pair<const char*, const char*> same[] = {
      {"korbe", "drovel"},
      {"deepseek-anthropic", "deepseek-openai"},
      {"codeok", "yescode"},
      {"agnes", "agnes-cn"},
      {"moonshotai", "moonshotai-cn"},
      {"xiaomi", "xiaomi-token-plan-sgp"},
      {"zai", "zai-coding-cn"},
      {"minimax-anthropic", "minimax-cn-anthropic"},
  };
  for (const auto& [a, b] : same) {
    SCOPED_TRACE(std::string(a) + " " + b);
    const auto& ma = rows.at(a).models;
    const auto& mb = rows.at(b).models;
    // The loop indexes both lists by the size of the first, so unequal lengths have to stop the
    // test here.
    ASSERT_EQ(ma.size(), mb.size());
    for (std::size_t i = 0; i < ma.size(); ++i) {
      EXPECT_EQ(ma[i].id, mb[i].id);
      EXPECT_EQ(ma[i].name, mb[i].name);
      EXPECT_EQ(ma[i].contextWindow, mb[i].contextWindow);
      EXPECT_EQ(ma[i].cost.has_value(), mb[i].cost.has_value());
    }
  }
  // Records of the same id follow their own row: the vertex records repeat the gemini ones,
  // and codeok's repeat openai's without prices.
  for (const auto& m : rows.at("google-vertex").models) {
    // Checked in one direction only: each vertex model must exist under google-gemini, but the
    // gemini row may hold models that vertex lacks.
    auto g = DefaultModelConfig("google-gemini", m.id);
    ASSERT_TRUE(g) << m.id;
    EXPECT_EQ(g->contextWindow, m.contextWindow) << m.id;
    EXPECT_EQ(g->maxTokens, m.maxTokens) << m.id;
    EXPECT_EQ(g->name, m.name) << m.id;
  }
  for (const auto& m : rows.at("codeok").models) {
    EXPECT_FALSE(m.cost) << m.id;
    EXPECT_EQ(DefaultModelConfig("openai", m.id)->name, m.name);
  }
  // The reasoning flag belongs to the row, not to the model id: the same deepseek-v4-flash is off
  // here and on in the three rows below.
  EXPECT_FALSE(DefaultModelConfig("alibaba-standard", "deepseek-v4-flash")->reasoning);
  for (const char* row : {"deepseek-openai", "korbe", "qianfan-token-plan"}) {
    EXPECT_TRUE(DefaultModelConfig(row, "deepseek-v4-flash")->reasoning) << row;
  }
}

TEST(Catalogue, CopiesAreIndependent) {
  auto openai = DefaultProviderConfig("openai");
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->api, "openai-responses");
  EXPECT_EQ(openai->apiKey, "${OPENAI_API_KEY}");
  EXPECT_EQ(openai->models.size(), 45u);
  // Lookup is exact, so neither different case nor a leading space finds the row.
  EXPECT_FALSE(DefaultProviderConfig("OpenAI"));
  EXPECT_FALSE(DefaultProviderConfig(" openai"));

  // The edits reach different depths: the header map, the model vector and a price inside the
  // first model. A copy that shared any of these with the catalogue would show the change in the
  // second lookup.
  openai->headers["X-Extra"] = "1";
  ModelConfig mine;
  mine.id = "mine";
  openai->models.push_back(mine);
  openai->models[0].cost->input = 99;
  auto again = DefaultProviderConfig("openai");
  // The one header left is the row's own User-Agent; the added X-Extra exists only in the edited
  // copy.
  EXPECT_EQ(again->headers.size(), 1u);
  EXPECT_EQ(again->models.size(), 45u);
  EXPECT_NE(again->models[0].cost->input, 99);

  auto korbe = DefaultProviderConfig("korbe");
  korbe->models[0].name = "changed";
  // korbe and drovel list the same models, so this would fail if the two rows shared storage and
  // the edit reached it.
  EXPECT_NE(DefaultProviderConfig("drovel")->models[0].name, "changed");
  EXPECT_FALSE(DefaultModelConfig("openai", "GPT-5.5"));
}

TEST(Catalogue, DefaultProviderAndModelArePresent) {
  Settings defaults = DefaultSettings();
  EXPECT_EQ(defaults.providers.size(), 63u);
  // Ties the default settings to the catalogue: a default provider or model that is renamed in the
  // tables but not in the settings fails here.
  auto model = DefaultModelConfig(defaults.defaultProvider, defaults.defaultModel);
  ASSERT_TRUE(model);
  // Given the order checked earlier, this is deepseek-v4-flash, whose limits and text-only input
  // the lines below repeat.
  EXPECT_EQ(BuiltinProviders().at("deepseek-openai").models.front().id, defaults.defaultModel);
  EXPECT_TRUE(model->reasoning);
  EXPECT_EQ(model->contextWindow, 1000000);
  EXPECT_EQ(model->maxTokens, 384000);
  EXPECT_EQ(model->input, std::vector<std::string>{"text"});
}

}  // namespace
}  // namespace quarn::config
