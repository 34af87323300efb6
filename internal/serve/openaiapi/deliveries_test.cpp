#include "internal/serve/openaiapi/deliveries.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/dao/sessions_db.hpp"
#include "internal/serve/openaiapi/session_test_env.hpp"
#include "internal/session/delivery_fixture_test.hpp"
#include "internal/session/delivery_store.hpp"
#include "internal/session/test_helpers.hpp"

namespace quarn::serve::openaiapi {
namespace {

using testing::ServeSessionTest;

class DeliveriesTest : public ServeSessionTest {
 protected:
  // One intent of session s1 with operations op1..op4, then their stored outcomes.
  void Plan() {
    Status stored = quarn::session::StoreDeliveryOutcomes(dir(), "s1", "r1", "op",
                                                          {{"failed", "transport_error"},
                                                           {"failed", "payload_rejected"},
                                                           {"uncertain", ""},
                                                           {"delivered", ""}});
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
    if (path == "/api/deliveries/failures") {
      server().HandleDeliveryFailuresAPI(w, r);
    } else if (path == "/api/deliveries/retry") {
      server().HandleDeliveryRetryAPI(w, r);
    } else {
      server().HandleAttachmentAPI(w, r);
    }
    return w;
  }
  static ordered_json Doc(const httpserver::ResponseRecorder& w) {
    auto d = ParseJSON(w.body());
    return d ? *d : ordered_json();
  }
};

TEST_F(DeliveriesTest, FailuresAreListedWithTheirLimits) {
  EXPECT_EQ(Doc(Call("GET", "/api/deliveries/failures")),
            (ordered_json{{"deliveries", ordered_json::array()}, {"count", 0}}));
  Plan();
  for (const char* limit : {"", "limit=0", "limit=500", "limit=%20%202"}) {
    auto w = Call("GET", "/api/deliveries/failures", limit);
    ASSERT_EQ(w.code(), 200) << limit << ": " << w.body();
    EXPECT_EQ(Doc(w)["count"], std::string(limit).find('2') != std::string::npos ? 2 : 3) << limit;
  }
  auto rows = Doc(Call("GET", "/api/deliveries/failures", "session_id=s1"))["deliveries"];
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, bool> retryable;
  for (const auto& row : rows) retryable[row["operationId"]] = row["retryable"];
  EXPECT_EQ(retryable,
            (std::map<std::string, bool>{{"op1", true}, {"op2", false}, {"op3", false}}));
  EXPECT_EQ(rows[0]["platform"], "wechat");
  EXPECT_TRUE(rows[0]["updatedAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(Doc(Call("GET", "/api/deliveries/failures", "session_id=other"))["count"], 0);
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
  std::thread t1(
      [&] { a = Call("POST", "/api/deliveries/retry", "", R"({"operationId":"op1"})"); });
  std::thread t2(
      [&] { b = Call("POST", "/api/deliveries/retry", "", R"({"operationId":"op1"})"); });
  t1.join();
  t2.join();
  int reopened = 0;
  for (const auto* w : {&a, &b}) {
    if (w->code() == 200) reopened += Doc(*w)["retried"].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(reopened, 1) << a.body() << " / " << b.body();
  auto op = quarn::session::GetDeliveryOperation(Context::Background(), dir(), "op1");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Status, "retry_wait");
  EXPECT_EQ(Call("GET", "/api/deliveries/retry").code(), 405);
}

TEST(AttachmentHeaders, MediaTypeAndFileNameRules) {
  EXPECT_EQ(attachmentMediaType("text/plain; charset=utf-8", "x"), "text/plain");
  EXPECT_EQ(attachmentMediaType("", "%PDF-1.7 ..."), "application/pdf");
  EXPECT_EQ(attachmentMediaType("plain", "hello"), "text/plain; charset=utf-8");
  EXPECT_EQ(attachmentMediaType("text/html\r\nX-Evil: 1", "\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(attachmentMediaType("", std::string("\x00\x01\x02", 3)), "application/octet-stream");

  EXPECT_EQ(attachmentFilename(" a/b\\c\"d.txt ", "ref"), "a_b_cd.txt");
  EXPECT_EQ(attachmentFilename("..", "file-1"), "file-1");
  EXPECT_EQ(attachmentFilename("\r\n\"", "file-1"), "file-1");
  EXPECT_EQ(attachmentFilename(std::string(200, 'n'), "r").size(), 180u);
}

TEST_F(DeliveriesTest, AttachmentRequestsAreCheckedBeforeAnyDownload) {
  struct Case {
    std::string path, query;
    int status;
    std::string message;
  };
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

}  // namespace
}  // namespace quarn::serve::openaiapi
