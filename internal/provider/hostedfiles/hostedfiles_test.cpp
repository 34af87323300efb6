/*
 * Runs the downloads against a local HTTP server and checks the address used, the refusals, the
 * size limit, the media type and which headers survive a redirect. The fixture supplies the
 * server, a Source pointing at it with a lowered limit, and attachments with or without a
 * container. Each test registers its own routes first, then resolves by file name and compares
 * either the result or the error message.
 */
#include "internal/provider/hostedfiles/hostedfiles.hpp"

#include <gtest/gtest.h>

#include "testsupport/http_server.hpp"

namespace quarn::provider::hostedfiles {
namespace {

using testsupport::HttpTestServer;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

// The length is given because the text holds zero bytes, at which a plain conversion would stop: 8
// bytes of signature, 4 of chunk length and 4 of chunk name make 16.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// A small limit keeps the size cases fast; the real one is 32 MiB.
constexpr size_t kLimit = 4096;
// The tests run with their own limit, so this is the one place where they pin the real value.
static_assert(kMaxAttachmentBytes == 33554432);

class HostedFilesTest : public ::testing::Test {
 protected:
  // The default base ends in two slashes, so nearly every test also depends on their being
  // trimmed. A failed client is reported with EXPECT, since ASSERT cannot leave a function that
  // returns a value; the Source then has no client and its downloads are refused.
  Source Src(std::string base = "") {
    auto client = NewStreamHTTPClientWithOptions("", false);
    EXPECT_TRUE(client);
    return Source{base.empty() ? server_.url("/v1//") : base, "sk-files", std::nullopt,
                  client ? *client : nullptr, kLimit};
  }
  // The container is a JSON value, not a string, so that a case can pass a number.
  static Attachment Ref(std::string ref, std::optional<ordered_json> container = std::nullopt) {
    Attachment a;
    a.ProviderRef = std::move(ref);
    if (container) a.Metadata["containerId"] = *container;
    return a;
  }
  HttpTestServer server_;
};

TEST_F(HostedFilesTest, AddressesForFilesAndContainers) {
  // The same file id is served at two addresses with different bodies, so the data alone tells
  // which address was used.
  server_.On("GET", "/v1/files/file-abc/content",
             testsupport::Text(200, "plain", "text/csv; charset=utf-8"));
  server_.On("GET", "/v1/containers/cntr_1/files/file-abc/content",
             testsupport::Text(200, "boxed"));
  struct Case {
    std::string name;
    Attachment attachment;
    std::string data;
  };
  // The last two cases fall back to the plain address without an error: "cntr.1" fails the
  // reference check because of its dot, and 12 is not a string.
  const Case cases[] = {
      {"no container", Ref("file-abc"), "plain"},
      {"container", Ref("file-abc", "cntr_1"), "boxed"},
      {"container id that fails the check", Ref("file-abc", "cntr.1"), "plain"},
      {"container id that is no text", Ref("file-abc", 12), "plain"},
  };
  for (const auto& c : cases) {
    auto got = ResolveAttachmentWithMetadata(Context::Background(), Src(), c.attachment);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Data, c.data) << c.name;
    EXPECT_EQ(got->Filename, "file-abc") << c.name;
  }
  auto first = server_.requests().at(0);
  EXPECT_EQ(first.Header("Authorization"), "Bearer sk-files");
  auto csv = ResolveAttachment(Context::Background(), Src(), "file-abc");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->MediaType, "text/csv; charset=utf-8");
}

TEST_F(HostedFilesTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::string name;
    Source source;
    std::string reference;
    std::string error;
  };
  // Each copy lacks just one of the two things a download needs, so that either one missing is
  // shown to be enough for a refusal.
  Source keyless = Src();
  keyless.apiKey.clear();
  Source clientless = Src();
  clientless.client.reset();
  const Case cases[] = {
      {"slash", Src(), "a/b", "invalid attachment reference"},
      {"dot", Src(), "a.b", "invalid attachment reference"},
      {"empty", Src(), "", "invalid attachment reference"},
      {"too long", Src(), std::string(129, 'a'), "invalid attachment reference"},
      {"no key", keyless, "file-1", "OpenAI attachment resolver is unavailable"},
      {"no client", clientless, "file-1", "OpenAI attachment resolver is unavailable"},
  };
  for (const auto& c : cases) {
    auto got = ResolveAttachment(Context::Background(), c.source, c.reference);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // The error texts alone would not show when the check ran; the count proves that nothing was
  // sent.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HostedFilesTest, StatusSizeAndMediaType) {
  server_.On("GET", "/v1/files/missing/content", testsupport::Text(404, "no"));
  // Exactly at the limit, which is still accepted; the next route is one byte over.
  server_.On("GET", "/v1/files/exact/content", [](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(200, std::string(kLimit, 'a'), {{"Content-Type", "text/plain"}});
  });
  server_.On("GET", "/v1/files/over/content", [](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(200, std::string(kLimit + 1, 'a'), {{"Content-Type", "text/plain"}});
  });
  // Sends no Content-Length, so only the bytes read can reveal the size: four pieces of 1024 and
  // one more byte make 4097.
  server_.On("GET", "/v1/files/chunked/content", [](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "application/octet-stream"}});
    std::string piece(kLimit / 4, 'b');
    for (int i = 0; i < 4; ++i) {
      // The client may hang up once it has seen enough, so a failed write just ends the handler.
      if (!w.Write(piece)) return;
    }
    w.Write("b");
  });
  // Declares 4097 bytes but sends five and cuts the connection. Getting the size error, and not a
  // read error, shows that the header alone was enough to refuse.
  server_.On("GET", "/v1/files/declared/content", [](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Length", std::to_string(kLimit + 1)}});
    w.Write("short");
    w.Cut();
  });
  // Responds without naming a Content-Type, so the expected "image/png" has to come from the
  // bytes.
  server_.On("GET", "/v1/files/image/content",
             [](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, kPNG); });

  auto missing = ResolveAttachment(Context::Background(), Src(), "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "attachment download failed with HTTP 404");

  auto exact = ResolveAttachment(Context::Background(), Src(), "exact");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->Data.size(), kLimit);

  for (std::string ref : {"over", "chunked", "declared"}) {
    auto got = ResolveAttachment(Context::Background(), Src(), ref);
    ASSERT_FALSE(got) << ref;
    EXPECT_EQ(got.error().message(), "attachment exceeds 4096 bytes") << ref;
  }

  auto image = ResolveAttachment(Context::Background(), Src(), "image");
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->MediaType, "image/png");
  EXPECT_EQ(image->Data, kPNG);
}

TEST_F(HostedFilesTest, KeyStaysWithItsOrigin) {
  // A second server listens on another port and therefore counts as another origin.
  HttpTestServer other;
  other.On("GET", "/elsewhere", testsupport::Text(200, "moved"));
  server_.On("GET", "/v1/files/away/content", testsupport::Redirect(302, other.url("/elsewhere")));
  server_.On("GET", "/v1/files/near/content", testsupport::Redirect(307, "/v1/files/here/content"));
  server_.On("GET", "/v1/files/here/content", testsupport::Text(200, "here"));

  Source src = Src();
  // One header that carries a credential and one that does not: after the move to the other origin
  // the first must be gone and the second still there.
  src.headers = std::map<std::string, std::string>{{"api-key", "azure-style"}, {"X-Org", "o1"}};
  auto away = ResolveAttachment(Context::Background(), src, "away");
  ASSERT_TRUE(away) << away.error().message();
  EXPECT_EQ(away->Data, "moved");
  ASSERT_EQ(other.request_count(), 1u);
  RecordedRequest moved = other.requests()[0];
  EXPECT_FALSE(moved.HasHeader("Authorization"));
  EXPECT_FALSE(moved.HasHeader("api-key"));
  EXPECT_EQ(moved.Header("X-Org"), "o1");

  auto near = ResolveAttachment(Context::Background(), src, "near");
  ASSERT_TRUE(near);
  // The last recorded request is the one after the redirect; on the same origin it keeps the key.
  EXPECT_EQ(server_.requests().back().Header("Authorization"), "Bearer sk-files");

  // A configured Authorization replaces the bearer key.
  src.headers = std::map<std::string, std::string>{{"authorization", "Token custom"}};
  ASSERT_TRUE(ResolveAttachment(Context::Background(), src, "here"));
  auto last = server_.requests().back();
  EXPECT_EQ(last.Header("Authorization"), "Token custom");
}

TEST_F(HostedFilesTest, CancelledDownloadReturnsTheContextError) {
  server_.On("GET", "/v1/files/slow/content", testsupport::Stall());
  // The route stalls, so only the 50 ms deadline can end the download. Its error has to arrive
  // recognisable as kDeadlineExceeded and not replaced by a download message.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto got = ResolveAttachment(ctx, Src(), "slow");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsError(got.error(), kDeadlineExceeded)) << got.error().message();
}

}  // namespace
}  // namespace quarn::provider::hostedfiles
