// The catalogue rows and the one table of service hosts they are built from.
#include <cstdint>
#include <string>

#include "internal/config/catalogue.hpp"
#include "internal/config/model_lists.hpp"
#include "internal/util/paths.hpp"

namespace quarn::config {

namespace {

// Where each service is reached. The public API hosts are the vendors' own; a service whose
// host we do not know gets one under ".invalid" (reserved, never resolves), so its requests
// fail with a clear error until the user gives the provider a `baseUrl`.
constexpr ServiceHost kServiceHosts[] = {
    {"anthropic", "https://api.anthropic.com"},
    {"deepseek", "https://api.deepseek.com"},
    {"openai", "https://api.openai.com"},
    {"codeok", "https://api.codeok.invalid"},
    {"yescode", "https://api.yescode.invalid"},
    {"google-gemini", "https://generativelanguage.googleapis.com"},
    {"google-vertex", "https://aiplatform.googleapis.com"},
    {"xiaomi", "https://api.xiaomimimo.com"},
    {"volcengine", "https://ark.cn-beijing.volces.com"},
    {"openrouter", "https://openrouter.ai"},
    {"minimax", "https://api.minimaxi.com"},
    {"zai", "https://api.z.ai"},
    {"modelscope", "https://api-inference.modelscope.cn"},
    {"alibaba-coding-plan", "https://coding.dashscope.aliyuncs.com"},
    {"alibaba-token-plan", "https://token-plan.cn-beijing.dashscope.invalid"},
    {"alibaba-standard", "https://dashscope.aliyuncs.com"},
    {"korbe", "https://api.korbe.invalid"},
    {"huawei", "https://api.modelarts-maas.com"},
    {"mthreads-plan", "https://coding-plan.mthreads.invalid"},
    {"ctyun-plan", "https://coding-plan.ctyun.invalid"},
    {"jd-plan", "https://agent-plan.jdcloud.invalid"},
    {"drovel", "https://api.drovel.invalid"},
    {"ant-ling", "https://api.ant-ling.invalid"},
    {"agnes", "https://api.agnes.invalid"},
    {"agnes-cn", "https://api.agnes-cn.invalid"},
    {"cerebras", "https://api.cerebras.ai"},
    {"groq", "https://api.groq.com"},
    {"moonshotai", "https://api.moonshot.ai"},
    {"moonshotai-cn", "https://api.moonshot.cn"},
    {"nvidia", "https://integrate.api.nvidia.com"},
    {"together", "https://api.together.xyz"},
    {"xai", "https://api.x.ai"},
    {"kimi-coding", "https://api.kimi.com"},
    {"fireworks", "https://api.fireworks.ai"},
    {"huggingface", "https://router.huggingface.co"},
    {"xiaomi-token-plan-ams", "https://token-plan-ams.xiaomimimo.invalid"},
    {"xiaomi-token-plan-cn", "https://token-plan-cn.xiaomimimo.invalid"},
    {"xiaomi-token-plan-sgp", "https://token-plan-sgp.xiaomimimo.invalid"},
    {"zai-coding-cn", "https://open.bigmodel.cn"},
    {"longcat", "https://api.longcat.chat"},
    {"opencode", "https://opencode.ai"},
    {"vercel-ai-gateway", "https://ai-gateway.vercel.sh"},
    {"mistral", "https://api.mistral.ai"},
    {"github-copilot", "https://api.githubcopilot.com"},
    {"cloudflare-ai-gateway", "https://gateway.ai.cloudflare.com"},
    {"cloudflare-workers-ai", "https://api.cloudflare.com"},
    {"tencent-hy-plan", "https://hy-plan.tencent.invalid"},
    {"qianfan", "https://qianfan.baidubce.com"},
    {"amazon-bedrock", "https://bedrock-runtime.us-east-1.amazonaws.com"},
    {"stepfun", "https://api.stepfun.com"},
    {"amd-radeon", "https://developer.amd-radeon.invalid"},
    {"bai", "https://api.bai.invalid"},
};

// The identifiers that some services expect in the User-Agent header.
constexpr std::string_view kCodexUserAgent = "codex_cli_rs/0.144.4";
// Sent by the kimi-coding row only; openai, codeok and yescode send the codex string above. The
// tests pin both strings exactly, so changing a version here means changing it there too.
constexpr std::string_view kOpencodeUserAgent = "opencode/1.17.18";

// The compact compile-time form of one provider, which BuildCatalogue expands into a
// ProviderConfig. Rows are filled by position and nearly every field is a string_view, so a field
// inserted in the middle would shift the values of existing rows without a compile error. The last
// three fields have defaults, which lets most rows stop after path.
struct ProviderRow {
  // Serves both as the map key and as the argument that selects the model list, so it must be
  // unique within kRows and must be an id that BuiltinModelList knows.
  std::string_view id;
  // Several rows may share a vendor: the three alibaba rows all say "bailian", and drovel says
  // "korbe". Empty is allowed and is copied as it is.
  std::string_view vendor;
  std::string_view api;
  // The bare variable name, without the "${" and "}" that BuildCatalogue puts around it. Rows may
  // share one, as the three volcengine rows do with VOLCENGINE_API_KEY.
  std::string_view key_variable;
  std::string_view service;  // key of kServiceHosts
  // Starts with a slash when it is not empty, because it is appended directly to an origin that
  // has none at its end. It must not end with a slash either; the tests reject such a base URL.
  std::string_view path;     // after the host; empty for the root
  // Since fields are positional, a row that wants only a later field has to pass "" here first, as
  // openai does before its user agent.
  std::string_view thinking_format = {};
  std::string_view user_agent = {};
  // Zero is the value for rows that name no cap. Only openai (1500), korbe (5) and drovel (5) set
  // one.
  std::int64_t max_images = 0;
};

// These constants keep the spelling the same across rows. The two Google rows write their api
// value out instead, as each value is used only once.
constexpr std::string_view kChat = "openai-chat";
constexpr std::string_view kResponses = "openai-responses";
constexpr std::string_view kMessages = "anthropic-messages";

// clang-format off
constexpr ProviderRow kRows[] = {
    {"anthropic", "", kMessages, "ANTHROPIC_API_KEY", "anthropic", ""},
    {"deepseek-anthropic", "", kMessages, "DEEPSEEK_API_KEY", "deepseek", "/anthropic"},
    {"deepseek-openai", "", kChat, "DEEPSEEK_API_KEY", "deepseek", ""},
    {"openai", "", kResponses, "OPENAI_API_KEY", "openai", "/v1", "", kCodexUserAgent, 1500},
    {"codeok", "codeok", kResponses, "CODEOK_API_KEY", "codeok", "/v1", "", kCodexUserAgent},
    {"yescode", "yescode", kResponses, "YESCODE_API_KEY", "yescode", "/v1", "", kCodexUserAgent},
    {"google-gemini", "", "google-gemini", "GOOGLE_API_KEY", "google-gemini", "/v1beta/models"},
    {"google-vertex", "", "google-vertex", "GOOGLE_CLOUD_API_KEY", "google-vertex", "/v1/publishers/google/models"},
    {"xiaomi", "", kChat, "XIAOMI_API_KEY", "xiaomi", "/v1", "xiaomi"},
    {"volcengine-agentplan", "volcengine-agentplan", kChat, "VOLCENGINE_API_KEY", "volcengine", "/api/plan/v3"},
    {"volcengine-codingplan", "volcengine-codingplan", kChat, "VOLCENGINE_API_KEY", "volcengine", "/api/coding/v3"},
    {"volcengine", "volcengine", kChat, "VOLCENGINE_API_KEY", "volcengine", "/api/v3"},
    {"openrouter", "openrouter", kChat, "OPENROUTER_API_KEY", "openrouter", "/api/v1"},
    {"openrouter-free-models", "openrouter", kChat, "OPENROUTER_API_KEY", "openrouter", "/api/v1"},
    {"minimax", "minimax", kMessages, "MINIMAX_API_KEY", "minimax", "/anthropic"},
    {"zai", "zai", kChat, "ZAI_API_KEY", "zai", "/api/coding/paas/v4", "zai"},
    {"modelscope", "", kChat, "MODELSCOPE_API_KEY", "modelscope", "/v1"},
    {"alibaba-coding-plan", "bailian", kChat, "BAILIAN_CODING_PLAN_API_KEY", "alibaba-coding-plan", "/v1"},
    {"alibaba-token-plan", "bailian", kChat, "BAILIAN_TOKEN_PLAN_API_KEY", "alibaba-token-plan", "/compatible-mode/v1"},
    {"korbe", "korbe", kChat, "KORBE_API_KEY", "korbe", "/v1", "", "", 5},
    {"huawei", "huawei", kChat, "HUAWEI_API_KEY", "huawei", "/openai/v1"},
    {"huawei-plan", "huawei-plan", kChat, "HUAWEI_API_KEY", "huawei", "/plan/v2"},
    {"mthreads-plan", "mthreads-plan", kChat, "MTHREADS_API_KEY", "mthreads-plan", "/v1"},
    {"ctyun-plan", "ctyun-plan", kChat, "CTYUN_API_KEY", "ctyun-plan", "/coding/v1"},
    {"jd-plan", "jd-plan", kChat, "JD_API_KEY", "jd-plan", "/api/saas/openai-u/v1"},
    {"drovel", "korbe", kChat, "DROVEL_API_KEY", "drovel", "/v1", "", "", 5},
    {"alibaba-standard", "bailian", kChat, "DASHSCOPE_API_KEY", "alibaba-standard", "/compatible-mode/v1"},
    {"ant-ling", "", kChat, "ANT_LING_API_KEY", "ant-ling", "/v1"},
    {"agnes", "agnes", kChat, "AGNES_API_KEY", "agnes", "/v1"},
    {"agnes-cn", "agnes", kChat, "AGNES_CN_API_KEY", "agnes-cn", "/v1"},
    {"cerebras", "", kChat, "CEREBRAS_API_KEY", "cerebras", "/v1"},
    {"groq", "", kChat, "GROQ_API_KEY", "groq", "/openai/v1"},
    {"moonshotai", "", kChat, "MOONSHOTAI_API_KEY", "moonshotai", "/v1"},
    {"moonshotai-cn", "", kChat, "MOONSHOTAI_CN_API_KEY", "moonshotai-cn", "/v1"},
    {"nvidia", "", kChat, "NVIDIA_API_KEY", "nvidia", "/v1"},
    {"together", "", kChat, "TOGETHER_API_KEY", "together", "/v1"},
    {"xai", "", kChat, "XAI_API_KEY", "xai", "/v1"},
    {"kimi-coding", "", kChat, "KIMI_CODING_API_KEY", "kimi-coding", "/coding/v1", "kimi", kOpencodeUserAgent},
    {"fireworks", "", kMessages, "FIREWORKS_API_KEY", "fireworks", "/inference"},
    {"huggingface", "", kChat, "HUGGINGFACE_API_KEY", "huggingface", "/v1"},
    {"xiaomi-token-plan-ams", "", kChat, "XIAOMI_TOKEN_PLAN_AMS_API_KEY", "xiaomi-token-plan-ams", "/v1"},
    {"xiaomi-token-plan-cn", "", kChat, "XIAOMI_TOKEN_PLAN_CN_API_KEY", "xiaomi-token-plan-cn", "/v1"},
    {"xiaomi-token-plan-sgp", "", kChat, "XIAOMI_TOKEN_PLAN_SGP_API_KEY", "xiaomi-token-plan-sgp", "/v1"},
    {"zai-coding-cn", "zai", kChat, "ZAI_CODING_CN_API_KEY", "zai-coding-cn", "/api/coding/paas/v4", "zai"},
    {"longcat", "longcat", kChat, "LONGCAT_API_KEY", "longcat", "/openai"},
    {"longcat-anthropic", "longcat", kMessages, "LONGCAT_ANTHROPIC_API_KEY", "longcat", "/anthropic"},
    {"minimax-anthropic", "", kMessages, "MINIMAX_ANTHROPIC_API_KEY", "minimax", "/anthropic"},
    {"minimax-cn-anthropic", "", kMessages, "MINIMAX_CN_ANTHROPIC_API_KEY", "minimax", "/anthropic"},
    {"opencode", "", kChat, "OPENCODE_API_KEY", "opencode", "/zen/v1"},
    {"opencode-go", "", kChat, "OPENCODE_GO_API_KEY", "opencode", "/zen/go/v1"},
    {"vercel-ai-gateway", "", kMessages, "VERCEL_AI_GATEWAY_API_KEY", "vercel-ai-gateway", ""},
    {"mistral", "mistral", kChat, "MISTRAL_API_KEY", "mistral", "/v1"},
    {"github-copilot", "github-copilot", kChat, "COPILOT_GITHUB_TOKEN", "github-copilot", ""},
    {"cloudflare-ai-gateway", "cloudflare-ai-gateway", kChat, "CLOUDFLARE_API_KEY", "cloudflare-ai-gateway", "/v1/{ACCOUNT_ID}/{GATEWAY_ID}"},
    {"cloudflare-workers-ai", "cloudflare-workers-ai", kChat, "CLOUDFLARE_API_KEY", "cloudflare-workers-ai", "/client/v4/accounts/{ACCOUNT_ID}/ai/v1"},
    {"tencent-hy-plan", "tencent-hy-plan", kChat, "TENCENT_HY_PLAN_API_KEY", "tencent-hy-plan", "/plan/v3"},
    {"tencent-hy-plan-anthropic", "tencent-hy-plan", kMessages, "TENCENT_HY_PLAN_ANTHROPIC_API_KEY", "tencent-hy-plan", "/plan/anthropic"},
    {"qianfan-code-plan", "qianfan", kChat, "QIANFAN_CODE_PLAN_API_KEY", "qianfan", "/v2"},
    {"qianfan-token-plan", "qianfan", kChat, "QIANFAN_TOKEN_PLAN_API_KEY", "qianfan", "/v2/tokenplan/personal"},
    {"amazon-bedrock", "amazon-bedrock", kChat, "AWS_BEARER_TOKEN_BEDROCK", "amazon-bedrock", "/openai/v1"},
    {"stepfun", "", kChat, "STEPFUN_API_KEY", "stepfun", "/step_plan/v1"},
    {"amd-radeon", "amd-radeon", kChat, "AMD_RADEON_API_KEY", "amd-radeon", "/radeon/api/v1"},
    {"bai", "bai", kChat, "BAI_API_KEY", "bai", "/v1"},
};
// clang-format on

}  // namespace

// The span views a constant array with static storage, so callers may keep it for as long as the
// program runs.
std::span<const ServiceHost> ServiceHosts() { return kServiceHosts; }

// A linear scan with exact comparison; the table is short and the catalogue is built only once.
// The returned view points at a string literal, so it never dangles.
std::string_view ServiceOrigin(std::string_view service) {
  for (const auto& host : kServiceHosts) {
    if (host.service == service) return host.origin;
  }
  // An unknown service is not an error here. In BuildCatalogue it would leave a base URL made of
  // the path alone, such as "/v1", so each row's service has to match a table entry letter for
  // letter.
  return {};
}

// Builds the catalogue map; called once by BuiltinProviders.
ProviderMap BuildCatalogue() {
  ProviderMap rows;
  // The order of kRows matters only if two rows had the same id, because the resulting map sorts
  // by id.
  for (const auto& row : kRows) {
    ProviderConfig config;
    config.vendor = row.vendor;
    // Stores a reference to the variable, not its value: for xai the result is "${XAI_API_KEY}".
    // The environment is not consulted here, so the catalogue is the same whatever keys are set.
    config.apiKey = "${" + std::string(row.key_variable) + "}";
    config.baseUrl = std::string(ServiceOrigin(row.service)) + std::string(row.path);
    config.api = row.api;
    config.thinkingFormat = row.thinking_format;
    // Without this test, rows that name no agent would carry a User-Agent header with an empty
    // value instead of no header at all.
    if (!row.user_agent.empty()) config.headers.emplace("User-Agent", row.user_agent);
    config.maxImagesPerRequest = row.max_images;
    // Selected by row id, not by service or vendor, so rows that share an endpoint, such as
    // openrouter and openrouter-free-models, can still offer different models.
    config.models = BuiltinModelList(row.id);
    // emplace keeps the first entry when a key is already present, so a second row with the same
    // id would vanish without notice; the row count in the tests is what reveals it. Moving config
    // avoids copying the whole model list.
    rows.emplace(std::string(row.id), std::move(config));
  }
  return rows;
}

}  // namespace quarn::config
