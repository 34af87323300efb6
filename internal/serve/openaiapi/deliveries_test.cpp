/*
 * Drives the delivery and attachment handlers directly with hand-made requests and reads their
 * recorded replies. The delivery cases store outcomes first and then see them through the listing
 * and the retry route. The attachment cases archive messages in a session and let a local HTTP
 * server play the provider; its request count shows whether a download was attempted. One case
 * breaks the database on purpose, which has to come after the checks that still need a readable
 * log.
 */
#include "internal/serve/openaiapi/deliveries.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/dao/sessions_db.hpp"
#include "internal/serve/openaiapi/session_test_env.hpp"
#include "internal/session/delivery_fixture_test.hpp"
#include "internal/session/delivery_store.hpp"
#include "internal/session/test_helpers.hpp"
#include "internal/util/strings.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::serve::openaiapi {
namespace {

using testing::ServeSessionTest;

// Handlers are chosen by path inside Call, without the server's own routing, so anything a router
// does before a handler is not exercised here.
class DeliveriesTest : public ServeSessionTest {
 protected:
  // One intent of session s1 with operations op1..op4, then their stored outcomes.
  void Plan() {
    // The outcomes are a transient failure, a permanent one, an unknown result and a success, so
    // the listing must show three of them and only op1 may be retried.
    Status stored = quarn::session::StoreDeliveryOutcomes(dir(), "s1", "r1", "op",
                                                          {{"failed", "transport_error"},
                                                           {"failed", "payload_rejected"},
                                                           {"uncertain", ""},
                                                           {"delivered", ""}});
    // A failed ASSERT leaves only this helper, not the test that called it, and it requires a
    // function returning void.
    ASSERT_TRUE(stored) << stored.error().message();
  }

  httpserver::ResponseRecorder Call(const std::string& method, const std::string& path,
                                    const std::string& query = "", const std::string& body = "") {
    httpserver::Request r;
    r.method = method;
    r.path = path;
    r.query = query;
    r.body = body;
    r.ctx = Context::Background();
    httpserver::ResponseRecorder w;
    // Any path other than the two delivery routes goes to the attachment handler, so a mistyped
    // delivery path would be answered from there.
    if (path == "/api/deliveries/failures") {
      server().HandleDeliveryFailuresAPI(w, r);
    } else if (path == "/api/deliveries/retry") {
      server().HandleDeliveryRetryAPI(w, r);
    } else {
      server().HandleAttachmentAPI(w, r);
    }
    return w;
  }
  // A body that does not parse becomes a null value, so the comparison in the test fails normally
  // and nothing is dereferenced.
  static ordered_json Doc(const httpserver::ResponseRecorder& w) {
    auto d = ParseJSON(w.body());
    return d ? *d : ordered_json();
  }
};

TEST_F(DeliveriesTest, FailuresAreListedWithTheirLimits) {
  // Before anything is stored the reply must still carry an array and a zero count, not null or an
  // error.
  EXPECT_EQ(Doc(Call("GET", "/api/deliveries/failures")),
            (ordered_json{{"deliveries", ordered_json::array()}, {"count", 0}}));
  Plan();
  // The last query decodes to two spaces and a 2, which shows that the value is trimmed before it
  // is read as a number.
  for (const char* limit : {"", "limit=0", "limit=500", "limit=%20%202"}) {
    auto w = Call("GET", "/api/deliveries/failures", limit);
    ASSERT_EQ(w.code(), 200) << limit << ": " << w.body();
    // The expected count depends on whether the query text contains a "2". Only the last one does
    // and gets two rows; no limit, 0 and 500 all give the full three.
    EXPECT_EQ(Doc(w)["count"], std::string(limit).find('2') != std::string::npos ? 2 : 3) << limit;
  }
  auto rows = Doc(Call("GET", "/api/deliveries/failures", "session_id=s1"))["deliveries"];
  ASSERT_EQ(rows.size(), 3u);
  // Collecting the flags by operation id keeps this comparison independent of the row order.
  std::map<std::string, bool> retryable;
  for (const auto& row : rows) retryable[row["operationId"]] = row["retryable"];
  // op3 has an empty failure code, so it is listed but not retryable; op4 was delivered and must
  // be absent.
  EXPECT_EQ(retryable,
            (std::map<std::string, bool>{{"op1", true}, {"op2", false}, {"op3", false}}));
  EXPECT_EQ(rows[0]["platform"], "wechat");
  EXPECT_TRUE(rows[0]["updatedAt"].get<std::string>().ends_with("Z"));
  // An unknown session is an empty result, not a 404.
  EXPECT_EQ(Doc(Call("GET", "/api/deliveries/failures", "session_id=other"))["count"], 0);
  // These fail in three ways: the first parses but is negative, the second holds no number at all,
  // and the third stops at the point after reading 1.
  for (const char* bad : {"limit=-1", "limit=x", "limit=1.5"}) {
    auto w = Call("GET", "/api/deliveries/failures", bad);
    EXPECT_EQ(w.code(), 400) << bad;
    EXPECT_EQ(Doc(w)["error"]["message"], "limit must be a non-negative integer") << bad;
  }
  EXPECT_EQ(Call("POST", "/api/deliveries/failures").code(), 405);
}

TEST_F(DeliveriesTest, OnlyATransientFailureIsRetriedAndOnlyOnce) {
  Plan();
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // No row here may change the store, since op1 has to be still failed when the threads start. In
  // the last row the padding is longer than the 4096 bytes that are read, so the valid id behind
  // it is never seen.
  for (const Case& c : std::vector<Case>{
           {"", 400, "operationId is required"},
           {R"({"operationId":"  "})", 400, "operationId is required"},
           {R"({"operationId":"nope"})", 404, "delivery operation nope does not exist"},
           {R"({"operationId":"op3"})", 409,
            "delivery operation op3 is uncertain, only a failed operation can be retried"},
           {R"({"operationId":"op4"})", 409,
            "delivery operation op4 is delivered, only a failed operation can be retried"},
           {R"({"operationId":"op2"})", 409,
            "delivery operation op2 failed permanently (payload_rejected)"},
           {std::string(R"({"pad":")") + std::string(4100, 'x') + R"(","operationId":"op1"})", 400,
            "operationId is required"},
       }) {
    auto w = Call("POST", "/api/deliveries/retry", "", c.body);
    EXPECT_EQ(w.code(), c.status) << c.body.substr(0, 40);
    EXPECT_EQ(Doc(w)["error"]["message"], c.message) << c.body.substr(0, 40);
  }
  // Two retries at once: the store's transaction lets one of them reopen the operation.
  httpserver::ResponseRecorder a, b;
  // Each thread writes to a recorder of its own, and both are joined before the results are read,
  // so no lock is needed.
  std::thread t1(
      [&] { a = Call("POST", "/api/deliveries/retry", "", R"({"operationId":"op1"})"); });
  std::thread t2(
      [&] { b = Call("POST", "/api/deliveries/retry", "", R"({"operationId":"op1"})"); });
  t1.join();
  t2.join();
  int reopened = 0;
  for (const auto* w : {&a, &b}) {
    // The losing request has two valid answers: 409 when it reads the operation after the other
    // reopened it, or 200 with `retried` false when it read too early. Counting only a true flag
    // allows for both.
    if (w->code() == 200) reopened += Doc(*w)["retried"].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(reopened, 1) << a.body() << " / " << b.body();
  auto op = quarn::session::GetDeliveryOperation(Context::Background(), dir(), "op1");
  ASSERT_TRUE(op);
  // The reopened operation is no longer "failed", and that is what turns a later retry into a 409.
  EXPECT_EQ(op->Status, "retry_wait");
  EXPECT_EQ(Call("GET", "/api/deliveries/retry").code(), 405);
}

TEST(AttachmentHeaders, MediaTypeAndFileNameRules) {
  EXPECT_EQ(attachmentMediaType("text/plain; charset=utf-8", "x"), "text/plain");
  EXPECT_EQ(attachmentMediaType("", "%PDF-1.7 ..."), "application/pdf");
  // Without a slash the provided value is ignored and the data is sniffed. The charset stays on a
  // sniffed type, while it was cut from the provided one above.
  EXPECT_EQ(attachmentMediaType("plain", "hello"), "text/plain; charset=utf-8");
  // The line break disqualifies the claimed text/html, so the PNG signature in the data decides.
  EXPECT_EQ(attachmentMediaType("text/html\r\nX-Evil: 1", "\x89PNG\r\n\x1a\n...."), "image/png");
  // The length is given because the data starts with a NUL, where a plain literal would end.
  EXPECT_EQ(attachmentMediaType("", std::string("\x00\x01\x02", 3)), "application/octet-stream");

  // Outer spaces go, both kinds of separator become underscores and the quote disappears.
  EXPECT_EQ(attachmentFilename(" a/b\\c\"d.txt ", "ref"), "a_b_cd.txt");
  EXPECT_EQ(attachmentFilename("..", "file-1"), "file-1");
  // Filtering leaves nothing of this name, so the reference takes its place.
  EXPECT_EQ(attachmentFilename("\r\n\"", "file-1"), "file-1");
  EXPECT_EQ(attachmentFilename(std::string(200, 'n'), "r").size(), 180u);
}

TEST_F(DeliveriesTest, AttachmentRequestsAreCheckedBeforeAnyDownload) {
  struct Case {
    std::string path, query;
    int status;
    std::string message;
  };
  // The rows follow the order of the handler's checks. "a%2Fb" decodes to a name with a slash and
  // is invalid, while "%zz" cannot be decoded at all and counts as missing. A reference in good
  // form then still needs a session id, and one that exists.
  for (const Case& c : std::vector<Case>{
           {"/api/attachments/", "session_id=s", 400, "attachment reference required"},
           {"/api/attachments/a%2Fb", "session_id=s", 400, "invalid attachment reference"},
           {"/api/attachments/a.b", "session_id=s", 400, "invalid attachment reference"},
           {"/api/attachments/%zz", "session_id=s", 400, "attachment reference required"},
           {"/api/attachments/file-1", "", 400, "session_id is required"},
           {"/api/attachments/file-1", "session_id=nobody", 404, "session not found"},
       }) {
    auto w = Call("GET", c.path, c.query);
    EXPECT_EQ(w.code(), c.status) << c.path << "?" << c.query;
    EXPECT_EQ(Doc(w)["error"]["message"], c.message) << c.path << "?" << c.query;
  }
}

// Files hosted by the provider, served by a stand-in of its files API, and sessions that
// archived references to them.
class AttachmentDownloadTest : public DeliveriesTest {
 protected:
  // The address is set after the base set-up so that nothing there can overwrite it. The paths
  // registered on the local server therefore begin with /v1.
  void SetUp() override {
    DeliveriesTest::SetUp();
    base_url = upstream.url("/v1");
  }

  /// A live session whose log holds `filler` plain messages, then one assistant message
  /// carrying `attachments`.
  void Archive(const std::string& id, const std::vector<provider::Attachment>& attachments,
               int filler = 0) {
    auto s = server().getOrCreateSession(id, project);
    ASSERT_TRUE(s) << s.error().message();
    // Filler pushes the message with the attachments further back in the log: with 510 of them it
    // becomes the 511th and lies on the second page of the lookup.
    if (filler > 0) {
      std::vector<provider::Message> plain(filler, quarn::session::User("filler"));
      ASSERT_TRUE((*s)->Manager->AppendMessages(plain));
    }
    provider::Message m;
    m.Role = "assistant";
    m.Content = "here are your files";
    m.Attachments = attachments;
    ASSERT_TRUE((*s)->Manager->AppendMessage(m));
  }

  // The archived name must not show up in a reply: the file name there comes from the provider's
  // answer or from the reference. The container id is added only when given, so an ordinary file
  // has no such key.
  static provider::Attachment File(std::string ref, std::string container = "") {
    provider::Attachment a{.Kind = "file", .Name = "ignored.txt", .ProviderRef = std::move(ref)};
    if (!container.empty()) a.Metadata["containerId"] = container;
    return a;
  }

  // The value is returned only when the header occurs exactly once. Otherwise the result is text
  // such as "<2 headers>", which equals no expected value and shows the count in the failure
  // message. Names are compared without regard to case.
  static std::string Header(const httpserver::ResponseRecorder& w, std::string_view name) {
    std::string value;
    int seen = 0;
    for (const auto& h : w.headers()) {
      if (ToLowerASCII(h.name) == ToLowerASCII(name)) {
        value = h.value;
        ++seen;
      }
    }
    return seen == 1 ? value : "<" + std::to_string(seen) + " headers>";
  }

  testsupport::HttpTestServer upstream;
};

TEST_F(AttachmentDownloadTest, AHostedFileComesWithTheSixHeaders) {
  const std::string pdf = "%PDF-1.7 report";
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";
  const std::string binary("\x00\x01\x02\x03", 4);
  struct Case {
    std::string ref, container;
    std::optional<std::string> upstream_type;  // nullopt: no Content-Type at all
    std::string data, path, media_type;
  };
  // Each row pairs what the provider sends with the type the client must see. A usable type is
  // passed on without its parameters; a word without a slash, an empty value and a missing header
  // all lead to sniffing.
  const std::vector<Case> cases = {
      {"file-pdf", "", "application/pdf", pdf, "/v1/files/file-pdf/content", "application/pdf"},
      // Parameters are dropped from the provider's type, not from a sniffed one.
      {"file-txt", "", "text/plain; charset=utf-8", "hello", "/v1/files/file-txt/content",
       "text/plain"},
      {"file-word", "", "plain", "hello world", "/v1/files/file-word/content",
       "text/plain; charset=utf-8"},
      {"file-empty", "", "", pdf, "/v1/files/file-empty/content", "application/pdf"},
      {"file-none", "", std::nullopt, png, "/v1/files/file-none/content", "image/png"},
      {"file-raw", "", std::nullopt, binary, "/v1/files/file-raw/content",
       "application/octet-stream"},
      // A container file is asked for in its container.
      {"cfile_1", "cntr_9", "text/csv", "a,b\n1,2\n", "/v1/containers/cntr_9/files/cfile_1/content",
       "text/csv"},
  };
  std::vector<provider::Attachment> archived = {
      {.Kind = "image", .ProviderRef = "file-pdf"}};  // not a file: passed over
  for (const Case& c : cases) {
    archived.push_back(File(c.ref, c.container));
    testsupport::HeaderList headers;
    // Absent and empty are different replies from the provider, so the header is left out entirely
    // for nullopt and sent without a value for "".
    if (c.upstream_type) headers.emplace_back("Content-Type", *c.upstream_type);
    // Data and headers are captured by copy, because the handler runs during the downloads below,
    // when this iteration's `headers` is gone.
    upstream.On("GET", c.path,
                [data = c.data, headers](const testsupport::RecordedRequest&,
                                         testsupport::ResponseWriter& w) {
                  w.Respond(200, data, headers);
                });
  }
  Archive("s-files", archived, 510);  // the files lie past the first 500-message page

  for (const Case& c : cases) {
    // The encoded spaces around the session id must be trimmed before the lookup, or the session
    // would not be found.
    auto w = Call("GET", "/api/attachments/" + c.ref, "session_id=%20s-files%20");
    ASSERT_EQ(w.code(), 200) << c.ref << ": " << w.body();
    EXPECT_EQ(w.body(), c.data) << c.ref;
    EXPECT_EQ(Header(w, "Content-Type"), c.media_type) << c.ref;
    EXPECT_EQ(Header(w, "Content-Length"), std::to_string(c.data.size())) << c.ref;
    EXPECT_EQ(Header(w, "Cache-Control"), "no-store") << c.ref;
    EXPECT_EQ(Header(w, "Content-Security-Policy"), "default-src 'none'; sandbox") << c.ref;
    EXPECT_EQ(Header(w, "X-Content-Type-Options"), "nosniff") << c.ref;
    // The local server sends no file name, so the reference is used as the name.
    EXPECT_EQ(Header(w, "Content-Disposition"), "attachment; filename=\"" + c.ref + "\"") << c.ref;
  }
  auto seen = upstream.requests();
  // The sizes must agree before the loop uses one index for both lists. Equality also shows that a
  // download costs exactly one provider request.
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The recorded path shows that the container id from the archived metadata reached the
    // provider, as the plain reference alone could not name the container.
    EXPECT_EQ(seen[i].path, cases[i].path);
    EXPECT_EQ(seen[i].Header("Authorization"), "Bearer sk-test");
  }
  // Nothing is cached: a second download asks the provider again.
  EXPECT_EQ(Call("GET", "/api/attachments/file-pdf", "session_id=s-files").body(), pdf);
  EXPECT_EQ(upstream.request_count(), cases.size() + 1);
}

TEST_F(AttachmentDownloadTest, LookupAndDownloadFailuresAreTold) {
  Archive("s-one", {File("file-gone")});
  upstream.On("GET", "/v1/files/file-gone/content", testsupport::Json(404, "{}"));
  Archive("dup", {File("file-dup")});
  // The same id live in a second work directory.
  auto twin = std::make_shared<APISession>();
  // The twin has the same id but another work directory, so a lookup by id alone finds two
  // sessions and must refuse to choose between them.
  twin->ID = "dup";
  twin->WorkDir = other;
  ASSERT_TRUE(server().pool().Put(twin));
  struct Case {
    std::string ref, session;
    int status;
    std::string message, type;
  };
  // The first two rows must end before the provider is called. Only the third reaches it, and the
  // provider's 404 comes back as 502 because the fault lies upstream and the attachment itself is
  // archived.
  for (const Case& c : std::vector<Case>{
           {"file-dup", "dup", 500, "active session ID is ambiguous", "server_error"},
           {"file-else", "s-one", 404, "attachment is not archived for this session", "not_found"},
           {"file-gone", "s-one", 502,
            "download attachment: attachment download failed with HTTP 404", "upstream_error"},
       }) {
    auto w = Call("GET", "/api/attachments/" + c.ref, "session_id=" + c.session);
    EXPECT_EQ(w.code(), c.status) << c.ref;
    EXPECT_EQ(Doc(w)["error"]["message"], c.message) << c.ref;
    EXPECT_EQ(Doc(w)["error"]["type"], c.type) << c.ref;
  }
  EXPECT_EQ(upstream.request_count(), 1u) << "only the archived file was asked for";

  // A real fault: the log can no longer be read. That is no proof the file is not archived.
  auto db = dao::OpenRootDB(dir());
  ASSERT_TRUE(db);
  // With its table renamed, the next read of the log fails inside the database. The same request
  // got as far as the provider a moment ago, so only the broken read explains the new answer.
  ASSERT_TRUE(db->Exec("ALTER TABLE entries RENAME TO moved_away", {}));
  auto w = Call("GET", "/api/attachments/file-gone", "session_id=s-one");
  EXPECT_EQ(w.code(), 500) << w.body();
  EXPECT_TRUE(
      Doc(w)["error"]["message"].get<std::string>().starts_with("attachment lookup failed: "))
      << w.body();
  // The message must carry the cause along; here that is the name of the table that can no longer
  // be found.
  EXPECT_NE(Doc(w)["error"]["message"].get<std::string>().find("entries"), std::string::npos)
      << w.body();
  EXPECT_EQ(Doc(w)["error"]["type"], "server_error");
  // The count is still 1 from the earlier file-gone request: a failed lookup must not lead to a
  // download.
  EXPECT_EQ(upstream.request_count(), 1u);
}

}  // namespace
}  // namespace quarn::serve::openaiapi
