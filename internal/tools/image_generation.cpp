// The image_generation tool: a text prompt turned into images through the configured
// OpenAI-style images or Responses endpoint, returned as image blocks.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "internal/config/resolve.hpp"
#include "internal/config/settings.hpp"
#include "internal/imageproc/codec.hpp"
#include "internal/tools/args.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/http.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/url.hpp"

namespace quarn::tools {
namespace {

// Turns a prompt into image blocks by one POST to the configured endpoint, plus a download for an
// answer item that carries a link instead of inline data. Execute reads the settings afresh on
// each call, picks the request shape from the API type, and hands over to one of two generators.
// Both send through Post and reduce the answer to a list of base64 strings or links. Execute then
// builds the blocks in the answer's order, naming each media type from the bytes. One failed
// download fails the whole call.
constexpr auto kRequestTimeout = std::chrono::seconds(120);
constexpr size_t kMaxErrorBody = 65536;
constexpr size_t kMaxDownload = 32 << 20;

constexpr std::string_view kImageGenerationParameters =
    R"json({"type":"object","properties":{"prompt":{"type":"string","description":"Image generation prompt"},"size":{"type":"string","description":"Image size, for example 1024x1024"},"quality":{"type":"string","enum":["low","medium","high","auto"]},"n":{"type":"integer","minimum":1,"maximum":4}},"required":["prompt"]})json";

// One answer item. Both strings may be empty; when both are set, Execute takes `b64` and does not
// fetch `url`. The Responses path fills `b64` alone.
struct GeneratedImage {
  std::string b64;
  std::string url;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Builds the status text for error messages: 404 gives "404 Not Found", while a code absent from
// the table, such as 418, gives the bare "418".
std::string StatusLine(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return Sprintf("%d %s", status, reason);
  }
  return std::to_string(status);
}

// "scheme://host:port" with the scheme's default port made explicit and the host
// lower-cased; empty when the URL does not parse.
std::string Origin(std::string_view raw) {
  auto url = ParseURL(raw);
  if (!url || url->Host.empty()) return {};
  std::string port = url->Port();
  // Filling in the default makes an https URL without a port compare equal to the same one with
  // :443. For a scheme other than http and https the port stays empty and the result ends in a
  // colon.
  if (port.empty()) port = url->Scheme == "https" ? "443" : url->Scheme == "http" ? "80" : "";
  return url->Scheme + "://" + Lower(url->Hostname()) + ":" + port;
}

// The media type of base64 image data by the signature of its first bytes.
std::string MediaTypeOfBase64(std::string_view b64) {
  // Sixteen base64 characters decode to 12 bytes, so the signature is read without decoding the
  // whole image. Rounding down to a multiple of 4 keeps complete groups: of a 10-character string,
  // 8 characters are decoded, giving 6 bytes.
  auto head = Base64Decode(b64.substr(0, std::min<size_t>(b64.size(), 16) / 4 * 4));
  std::string sniffed = head ? imageproc::SniffMediaType(*head) : std::string();
  return sniffed.empty() ? "image/png" : sniffed;
}

class ImageGenerationTool final : public Tool {
 public:
  explicit ImageGenerationTool(SettingsSource settings) : settings_(std::move(settings)) {}

  std::string Description() const override {
    return "Generate an image from a text prompt using the configured image generation "
           "provider.";
  }
  std::string Name() const override { return "image_generation"; }
  std::string Parameters() const override { return std::string(kImageGenerationParameters); }
  std::vector<std::string> PromptGuidelines() const override {
    return {
        "Use image_generation for image creation requests and return the generated image "
        "to the user."};
  }
  std::string PromptSnippet() const override {
    return "Generate images when the user requests an image";
  }

  Result<ToolResult> Execute(const Context& ctx, const ToolArgs& args) override {
    // The source may be empty, and it is asked again on each call, so a changed setting takes
    // effect on the next one. The shared pointer keeps this snapshot alive until the call ends.
    std::shared_ptr<const config::Settings> settings = settings_ ? settings_() : nullptr;
    if (!settings || !settings->IsImageGenerationEnabled()) {
      return Fail("image_generation is disabled");
    }
    // A missing prompt and one of another type both read as empty here. TrimSpace serves the check
    // alone: the prompt is sent with its own spaces.
    std::string prompt = StringArg(args, "prompt").value_or("");
    if (TrimSpace(prompt).empty()) return Fail("image_generation requires a non-empty prompt");
    const config::ImageGenerationSettings effective =
        config::EffectiveImageGeneration(settings.get());
    // Case and outer spaces do not matter, so "OpenAI-Responses " selects the Responses path. The
    // error below quotes the setting as it was written.
    std::string api = Lower(TrimSpace(effective.apiType));
    if (api.empty()) api = "openai-images";

    std::vector<GeneratedImage> results;
    if (api == "images" || api == "openai-image" || api == "openai-images") {
      results = QUARN_TRY(GenerateWithImages(ctx, effective, prompt, args));
    } else if (api == "responses" || api == "openai-responses") {
      results = QUARN_TRY(GenerateWithResponses(ctx, effective, prompt));
    } else {
      return Fail(Sprintf("unsupported image_generation apiType %q", effective.apiType));
    }
    // An empty list means the answer named no image. Items that hold neither data nor a link pass
    // this check and are caught after the loop.
    if (results.empty()) return Fail("image_generation response contained no generated image");

    ToolResult out;
    for (const GeneratedImage& r : results) {
      provider::ImageContent image;
      if (!r.b64.empty()) {
        image.Data = r.b64;
        image.MimeType = MediaTypeOfBase64(r.b64);
      } else if (!r.url.empty()) {
        std::string bytes = QUARN_TRY(Download(ctx, effective, r.url));
        std::string sniffed = imageproc::SniffMediaType(bytes);
        image.MimeType = sniffed.empty() ? "image/png" : sniffed;
        image.Data = Base64Encode(bytes);
      }
      // The count in the text below is that of the blocks kept: two usable items and an empty one
      // give 2.
      if (image.Data.empty()) continue;
      provider::ContentBlock block;
      block.Type = "image";
      block.Image = std::move(image);
      out.Contents.push_back(std::move(block));
    }
    if (out.Contents.empty()) return Fail("image_generation response contained no image data");
    out.Text = Sprintf("Generated %d image(s).", out.Contents.size());
    return out;
  }

 private:
  Result<std::vector<GeneratedImage>> GenerateWithImages(
      const Context& ctx, const config::ImageGenerationSettings& effective,
      const std::string& prompt, const ToolArgs& args) const {
    int64_t n = 1;
    // Fractions are cut off and an unusable value leaves 1: 2.7 gives 2, while 0, -1, a string or
    // null give 1. The schema's maximum is not applied, so 9 goes out as 9. The bound of 9.2e18
    // lies just under INT64_MAX, which keeps the cast in range.
    if (auto v = NumberArg(args, "n"); v && std::isfinite(*v) && std::trunc(*v) >= 1) {
      n = *v < 9.2e18 ? int64_t(std::trunc(*v)) : INT64_MAX;
    }
    ordered_json body = {
        {"model", effective.model}, {"prompt", prompt}, {"n", n}, {"response_format", "b64_json"}};
    for (const char* key : {"size", "quality"}) {
      // A blank option is left out of the body; any other is sent as given, spaces included.
      if (auto v = StringArg(args, key); v && !TrimSpace(*v).empty()) body[key] = *v;
    }
    ordered_json answer = QUARN_TRY(Post(ctx, effective, "/images/generations", body));
    std::vector<GeneratedImage> results;
    const ordered_json* data =
        answer.is_object() && answer.contains("data") ? &answer["data"] : nullptr;
    if (!data || data->is_null()) return results;
    if (!data->is_array()) return Fail(DecodeError("data is not a list"));
    for (const auto& item : *data) {
      if (!item.is_object()) return Fail(DecodeError("data item is not an object"));
      GeneratedImage r;
      r.b64 = QUARN_TRY(StringField(item, "b64_json"));
      r.url = QUARN_TRY(StringField(item, "url"));
      results.push_back(std::move(r));
    }
    return results;
  }

  // Sends the model, the prompt and a request for the image tool; `size`, `quality` and `n` play
  // no part on this path.
  Result<std::vector<GeneratedImage>> GenerateWithResponses(
      const Context& ctx, const config::ImageGenerationSettings& effective,
      const std::string& prompt) const {
    ordered_json body = {{"model", effective.model},
                         {"input", prompt},
                         {"tools", ordered_json::array({{{"type", "image_generation"}}})}};
    ordered_json answer = QUARN_TRY(Post(ctx, effective, "/responses", body));
    std::vector<GeneratedImage> results;
    const ordered_json* output =
        answer.is_object() && answer.contains("output") ? &answer["output"] : nullptr;
    if (!output || output->is_null()) return results;
    if (!output->is_array()) return Fail(DecodeError("output is not a list"));
    for (const auto& item : *output) {
      if (!item.is_object()) return Fail(DecodeError("output item is not an object"));
      std::string type = QUARN_TRY(StringField(item, "type"));
      std::string result = QUARN_TRY(StringField(item, "result"));
      // Type and result must both fit: a message item with a result is passed over, as is an image
      // call whose result is empty.
      if (type == "image_generation_call" && !result.empty()) {
        results.push_back({std::move(result), {}});
      }
    }
    return results;
  }

  // Gives errors in the answer's shape the same prefix that Post puts on JSON parse errors.
  static Error DecodeError(std::string_view why) {
    return Errorf("decode image_generation response: %w", Error(std::string(why)));
  }

  // A string member of an answer item: absent or null reads as empty, another type fails.
  static Result<std::string> StringField(const ordered_json& item, std::string_view key) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Fail(DecodeError(std::string(key) + " is not a string"));
    return it->get<std::string>();
  }

  Result<ordered_json> Post(const Context& ctx, const config::ImageGenerationSettings& effective,
                            std::string_view path, const ordered_json& body) const {
    // Trailing slashes go first, so a base ending in "/v1/" and one ending in "/v1" give the same
    // URL. The default is chosen after that, so a base made of slashes alone also falls back to
    // it.
    std::string base = effective.baseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) base = std::string(config::kDefaultImageBaseURL);
    HttpRequest req;
    req.method = "POST";
    req.url = base + std::string(path);
    req.body = WriteJSON(body);
    req.timeouts.total = kRequestTimeout;
    req.headers.Set("Content-Type", "application/json");
    // An operation ID in the context goes out as the idempotency key, by which a server that
    // supports it can recognise a repeat of the same operation. Without an ID the header is
    // absent.
    if (auto op = OperationIDFromContext(ctx)) req.headers.Set("Idempotency-Key", *op);
    if (!effective.token.empty()) {
      req.headers.Set("Authorization", "Bearer " + effective.token, true);
    }
    auto stream = client_.Stream(ctx, req);
    if (!stream) return Fail(Errorf("image_generation request: %w", stream.error()));
    HttpStream& resp = **stream;
    if (resp.status() < 200 || resp.status() > 299) {
      // The limit applies before trimming: of a longer body the first 65536 bytes are kept, and
      // then the outer spaces go. If the body cannot be read, the message carries the status
      // alone.
      auto text = resp.ReadAll(kMaxErrorBody);
      return Fail(Sprintf("image_generation request failed (%s): %s", StatusLine(resp.status()),
                          TrimSpace(text ? *text : std::string())));
    }
    auto text = resp.ReadAll();
    if (!text) return Fail(Errorf("decode image_generation response: %w", text.error()));
    auto answer = ParseJSON(*text);
    if (!answer) return Fail(Errorf("decode image_generation response: %w", answer.error()));
    return std::move(*answer);
  }

  Result<std::string> Download(const Context& ctx, const config::ImageGenerationSettings& effective,
                               const std::string& url) const {
    HttpRequest req;
    req.url = url;
    req.timeouts.total = kRequestTimeout;
    // The token belongs to the image endpoint: a download link elsewhere (a storage
    // bucket, a CDN) never sees it.
    std::string base =
        effective.baseUrl.empty() ? std::string(config::kDefaultImageBaseURL) : effective.baseUrl;
    std::string origin = Origin(url);
    // A link that does not parse gives an empty origin, which must not count as a match. The
    // comparison covers scheme, host and port, not the path.
    if (!effective.token.empty() && !origin.empty() && origin == Origin(base)) {
      req.headers.Set("Authorization", "Bearer " + effective.token, true);
    }
    auto stream = client_.Stream(ctx, req);
    if (!stream) return Fail(stream.error());
    HttpStream& resp = **stream;
    if (resp.status() < 200 || resp.status() > 299) {
      return Fail(Sprintf("download generated image failed: %s", StatusLine(resp.status())));
    }
    return resp.ReadAll(kMaxDownload);
  }

  const SettingsSource settings_;
  HttpClient client_;
};

}  // namespace

std::shared_ptr<Tool> NewImageGenerationTool(SettingsSource settings) {
  return std::make_shared<ImageGenerationTool>(std::move(settings));
}

}  // namespace quarn::tools
