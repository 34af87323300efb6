// The image_generation tool against a loopback image service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/settings.hpp"
#include "internal/imageproc/codec.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/test_workspace.hpp"
#include "internal/util/crypto.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::tools {
namespace {

using ::testing::HasSubstr;
using testing::J;
using testsupport::HttpTestServer;
using testsupport::Json;

// Checks the tool through Execute against a loopback server that records what it was sent. Each
// test builds its own Service, gives the server canned answers with On, runs the tool, and checks
// the result, the recorded request or both. Two small images, one JPEG and one PNG, are encoded
// once at start-up and compared byte for byte after the trip. Tests edit the shared settings
// between runs to reach other branches.
const std::string kJPEG = *imageproc::EncodeJPEG(imageproc::Image::Filled(4, 4, 200, 10, 10), 90);
const std::string kPNG = *imageproc::EncodePNG(imageproc::Image::Filled(4, 4, 0, 0, 0, 0));

// Member order matters: `settings` asks `server` for its URL, and initialisers run in declaration
// order. The tool's callback holds `this`, so a Service must stay where it was built, and an edit
// to `settings` reaches the next Run without a new tool.
struct Service {
  HttpTestServer server;
  std::shared_ptr<config::Settings> settings = [this] {
    auto s = std::make_shared<config::Settings>();
    s->imageGeneration.enabled = true;
    s->imageGeneration.provider = "quarn-test-images";  // no key of its own anywhere
    s->imageGeneration.apiType = "openai-images";
    // With this trailing slash, the routes under /v1/ match only because Post strips it before
    // adding the path.
    s->imageGeneration.baseUrl = server.url("/v1/");
    s->imageGeneration.token = "tok-123";
    s->imageGeneration.model = "img-model";
    return s;
  }();
  std::shared_ptr<Tool> tool = NewImageGenerationTool([this] { return settings; });

  Result<ToolResult> Run(std::string_view args, const Context& ctx = Context::Background()) {
    return tool->Execute(ctx, J(args));
  }
  // Needs at least one recorded request, and a JSON body in the last one.
  ordered_json LastBody() { return *ParseJSON(server.requests().back().body); }
};

// Uses EXPECT because the ASSERT macros work only in functions returning void. For an unexpected
// success the empty string then makes the caller's comparison fail too.
std::string ErrorOf(const Result<ToolResult>& r) {
  EXPECT_FALSE(r) << "expected an error";
  return r ? std::string() : r.error().message();
}

std::string ImagesAnswer(const std::vector<std::pair<std::string, std::string>>& items) {
  ordered_json data = ordered_json::array();
  for (const auto& [b64, url] : items) data.push_back({{"b64_json", b64}, {"url", url}});
  return WriteJSON({{"data", data}});
}

TEST(ImageGeneration, ImagesEndpointRequestAndResult) {
  Service s;
  s.server.On("POST", "/v1/images/generations",
              Json(200, ImagesAnswer({{Base64Encode(kJPEG), ""}, {Base64Encode(kPNG), ""}})));
  auto ctx = ContextWithOperationID(Context::Background(), "op-7");
  // Each argument tries one rule: prompt and size keep their outer spaces, a blank quality is left
  // out of the body, and 2.7 is cut to 2.
  auto result =
      s.Run(R"({"prompt":"  a red fox  ","size":" 512x512 ","quality":"  ","n":2.7})", ctx);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Text, "Generated 2 image(s).");
  ASSERT_EQ(result->Contents.size(), 2u);
  EXPECT_EQ(result->Contents[0].Type, "image");
  EXPECT_EQ(*Base64Decode(result->Contents[0].Image->Data), kJPEG);
  // The media type comes from the bytes, not a fixed label.
  EXPECT_EQ(result->Contents[0].Image->MimeType, "image/jpeg");
  EXPECT_EQ(result->Contents[1].Image->MimeType, "image/png");

  ASSERT_EQ(s.server.request_count(), 1u);
  auto req = s.server.requests()[0];
  EXPECT_EQ(req.path, "/v1/images/generations");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Idempotency-Key"), "op-7");
  EXPECT_EQ(s.LastBody(), *ParseJSON(R"({"model":"img-model","prompt":"  a red fox  ","n":2,
                                         "response_format":"b64_json","size":" 512x512 "})"));
}

TEST(ImageGeneration, CountArgument) {
  Service s;
  s.server.On("POST", "/v1/images/generations",
              Json(200, ImagesAnswer({{Base64Encode(kPNG), ""}})));
  // The first text is pasted into the JSON as it stands, so `"3"` arrives as a string and falls
  // back to 1. The 9 passes through although the schema's maximum is 4.
  const std::pair<std::string_view, int> cases[] = {{R"(2.7)", 2}, {R"(0)", 1}, {R"(-1)", 1},
                                                    {R"("3")", 1}, {R"(9)", 9}, {R"(null)", 1}};
  for (const auto& [n, want] : cases) {
    ASSERT_TRUE(s.Run(R"({"prompt":"x","n":)" + std::string(n) + "}")) << n;
    EXPECT_EQ(s.LastBody()["n"], want) << n;
  }
  // No operation id, no token: neither header.
  s.settings->imageGeneration.token = "";
  ASSERT_TRUE(s.Run(R"({"prompt":"x"})"));
  EXPECT_FALSE(s.server.requests().back().HasHeader("Idempotency-Key"));
  EXPECT_FALSE(s.server.requests().back().HasHeader("Authorization"));
}

TEST(ImageGeneration, DownloadsURLsAndKeepsTheTokenOnTheEndpointsHost) {
  Service s;
  // A second server has a port of its own and so a different origin, which is what keeps the token
  // from it.
  HttpTestServer cdn;
  cdn.On("GET", "/img/2.png", testsupport::Text(200, kPNG, "application/octet-stream"));
  s.server.On("GET", "/files/1.jpg", testsupport::Text(200, kJPEG, "image/jpeg"));
  s.server.On(
      "POST", "/v1/images/generations",
      Json(200, ImagesAnswer(
                    {{"", s.server.url("/files/1.jpg")}, {"", cdn.url("/img/2.png")}, {"", ""}})));
  auto result = s.Run(R"({"prompt":"two"})");
  ASSERT_TRUE(result) << result.error().message();
  // The third item has neither data nor a link and is dropped, hence 2 and not 3.
  EXPECT_EQ(result->Text, "Generated 2 image(s).");
  EXPECT_EQ(*Base64Decode(result->Contents[0].Image->Data), kJPEG);
  EXPECT_EQ(result->Contents[0].Image->MimeType, "image/jpeg");
  EXPECT_EQ(*Base64Decode(result->Contents[1].Image->Data), kPNG);
  // The POST came first, so the last request on this server is the GET for the JPEG.
  EXPECT_EQ(s.server.requests().back().Header("Authorization"), "Bearer tok-123");
  ASSERT_EQ(cdn.request_count(), 1u);
  EXPECT_FALSE(cdn.requests()[0].HasHeader("Authorization"));

  // One failed download fails the whole call.
  cdn.On("GET", "/img/2.png", testsupport::Text(404, "gone"));
  EXPECT_EQ(ErrorOf(s.Run(R"({"prompt":"two"})")),
            "download generated image failed: 404 Not Found");
}

TEST(ImageGeneration, ResponsesEndpoint) {
  Service s;
  // Mixed case and a trailing space must still select the Responses path.
  s.settings->imageGeneration.apiType = "OpenAI-Responses ";
  // Three items but one image: the message is passed over despite its result, and the first image
  // call is dropped for its empty one.
  s.server.On(
      "POST", "/v1/responses",
      Json(200,
           WriteJSON({{"output",
                       {{{"type", "message"}, {"result", "ignored"}},
                        {{"type", "image_generation_call"}, {"result", ""}},
                        {{"type", "image_generation_call"}, {"result", Base64Encode(kJPEG)}}}}})));
  // `size` and `n` are given here and must be missing from the body compared below.
  auto result = s.Run(R"({"prompt":"p","size":"1x1","n":3})");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Text, "Generated 1 image(s).");
  EXPECT_EQ(result->Contents[0].Image->MimeType, "image/jpeg");
  EXPECT_EQ(s.LastBody(), *ParseJSON(R"({"model":"img-model","input":"p",
                                         "tools":[{"type":"image_generation"}]})"));

  s.server.On("POST", "/v1/responses",
              Json(200, R"({"output":[{"type":"message","result":"x"}]})"));
  EXPECT_EQ(ErrorOf(s.Run(R"({"prompt":"p"})")),
            "image_generation response contained no generated image");
}

TEST(ImageGeneration, Failures) {
  Service s;
  EXPECT_EQ(ErrorOf(s.Run(R"({"prompt":"   "})")), "image_generation requires a non-empty prompt");
  EXPECT_EQ(ErrorOf(s.Run(R"({"prompt":7})")), "image_generation requires a non-empty prompt");

  s.settings->imageGeneration.apiType = "openai-chat";
  EXPECT_EQ(ErrorOf(s.Run(R"({"prompt":"x"})")),
            R"(unsupported image_generation apiType "openai-chat")");
  s.settings->imageGeneration.apiType = "images";

  // Two spaces and 70000 letters are cut at 65536 bytes, which leaves the two spaces and 65534
  // letters; trimming then takes the spaces.
  std::string long_body = "  " + std::string(70000, 'e') + "  ";
  s.server.On("POST", "/v1/images/generations", testsupport::Text(400, long_body));
  EXPECT_EQ(ErrorOf(s.Run(R"({"prompt":"x"})")),
            "image_generation request failed (400 Bad Request): " + std::string(65534, 'e'));

  s.server.On("POST", "/v1/images/generations", Json(200, "not json"));
  EXPECT_THAT(ErrorOf(s.Run(R"({"prompt":"x"})")),
              ::testing::StartsWith("decode image_generation response: invalid JSON"));
  s.server.On("POST", "/v1/images/generations", Json(200, R"({"data":"nope"})"));
  EXPECT_THAT(ErrorOf(s.Run(R"({"prompt":"x"})")),
              ::testing::StartsWith("decode image_generation response: "));
  s.server.On("POST", "/v1/images/generations", Json(200, R"({"data":[]})"));
  EXPECT_EQ(ErrorOf(s.Run(R"({"prompt":"x"})")),
            "image_generation response contained no generated image");
  // This list has an item, so it passes the first emptiness check and fails the second, hence a
  // message unlike the one for an empty list.
  s.server.On("POST", "/v1/images/generations",
              Json(200, R"({"data":[{"b64_json":"","url":""}]})"));
  EXPECT_EQ(ErrorOf(s.Run(R"({"prompt":"x"})")),
            "image_generation response contained no image data");

  // Switched off in the live settings: refused without a request.
  size_t before = s.server.request_count();
  s.settings->imageGeneration.enabled = false;
  EXPECT_EQ(ErrorOf(s.Run(R"({"prompt":"x"})")), "image_generation is disabled");
  EXPECT_EQ(s.server.request_count(), before);
  // Settings and prompt are both missing; the message shows that the settings are checked first.
  EXPECT_EQ(ErrorOf(NewImageGenerationTool(nullptr)->Execute(Context::Background(), J("{}"))),
            "image_generation is disabled");

  s.settings->imageGeneration.enabled = true;
  // Stopping the server comes last, since the cases above need its answers. A request that gets no
  // response has its own prefix, without the "failed" and status of an HTTP error.
  s.server.Stop();
  EXPECT_THAT(ErrorOf(s.Run(R"({"prompt":"x"})")),
              ::testing::StartsWith("image_generation request: "));
}

}  // namespace
}  // namespace quarn::tools
