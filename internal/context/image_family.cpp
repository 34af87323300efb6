/*
 * Maps a model to an image family name by substring tests on normalised copies of its two ids. The
 * model id is tried first and the provider id only when no id rule matches, so a vendor's model
 * served through another provider keeps its own family. Within both lists the first match wins,
 * which makes the order of the tests part of the result.
 */
#include "internal/context/image_family.hpp"

#include <cctype>

namespace quarn::context {
namespace {

// Trims, lower-cases and turns '_', ' ' and ':' into '-', so " Amazon_Nova Pro " becomes
// "amazon-nova-pro". '/' and '.' stay, as tests such as "xai/" and "amazon.nova" rely on them.
// Blank text gives an empty string.
std::string Hint(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  std::string out(text.substr(begin, end - begin + 1));
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '_' || c == ' ' || c == ':') c = '-';
  }
  return out;
}

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string ImageFamilyOfModel(std::string_view provider_id, std::string_view model_id) {
  const std::string provider = Hint(provider_id);
  const std::string id = Hint(model_id);
  const bool bedrock = Has(provider, "bedrock") || Has(provider, "amazonaws");
  if (!id.empty()) {
    if (Has(id, "doubao") || Has(id, "seed-2") || Has(id, "seed2")) return "doubao-seed";
    if (Has(id, "minimax")) return "minimax";
    if (Has(id, "qwen")) return "qwen";
    if (Has(id, "kimi") || Has(id, "k2p7")) return "kimi";
    if (Has(id, "glm")) return "glm";
    if (Has(id, "mimo")) return "mimo";
    if (Has(id, "grok") || Has(id, "x-ai") || Has(id, "xai/")) return "grok";
    if (Has(id, "amazon.nova") || Has(id, "amazon-nova")) return "amazon-nova";
    // A llama id without "vision" or "scout" falls through to the later tests.
    if (Has(id, "llama") && (Has(id, "vision") || Has(id, "scout"))) return "llama-vision";
    if (Has(id, "gemma")) return "gemma-vision";
    if (Has(id, "gemini")) return "gemini";
    if (Has(id, "pixtral") || Has(id, "mistral") || Has(id, "devstral")) return "mistral";
    if (Has(id, "claude") || Has(id, "anthropic.claude") || Has(id, "anthropic/claude")) {
      return bedrock || id.starts_with("anthropic.") ? "anthropic-bedrock" : "anthropic";
    }
    // Anchored at the start because strings as short as "o1" could turn up inside unrelated ids.
    if (id.starts_with("gpt-") || id.starts_with("o1") || id.starts_with("o3") ||
        id.starts_with("o4") || Has(id, "openai/gpt-")) {
      return "openai";
    }
  }
  if (Has(provider, "xiaomi") || Has(provider, "mimo")) return "mimo";
  if (Has(provider, "minimax")) return "minimax";
  if (Has(provider, "moonshot") || Has(provider, "kimi")) return "kimi";
  if (Has(provider, "zai") || Has(provider, "bigmodel")) return "glm";
  if (Has(provider, "xai") || Has(provider, "x-ai")) return "grok";
  if (bedrock) return "amazon-nova";
  if (Has(provider, "google-gemini") || Has(provider, "google-vertex")) return "gemini";
  if (Has(provider, "mistral")) return "mistral";
  if (Has(provider, "volcengine")) return "doubao-seed";
  if (Has(provider, "alibaba") || Has(provider, "bailian") || Has(provider, "dashscope")) {
    return "qwen";
  }
  if (Has(provider, "anthropic")) return "anthropic";
  // An exact match, so "openai-compatible" ends as "generic".
  if (provider == "openai") return "openai";
  return "generic";
}

}  // namespace quarn::context
