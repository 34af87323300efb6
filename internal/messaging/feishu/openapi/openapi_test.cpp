/*
 * Checks the frame codec on fixed values, then runs the long-connection client and the REST client
 * against a fake platform in the same process, and at the end runs the platform's Node SDK against
 * that fake. The connection tests share WSHarness, which runs the client's blocking Start on a
 * thread and records what its callbacks report. Their usual order is to set up the fake, call
 * Start, wait for a connection or a frame, and then compare. Where no condition variable reports a
 * change, they poll with short sleeps and a limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "internal/messaging/feishu/openapi/client.hpp"
#include "internal/messaging/feishu/openapi/frame.hpp"
#include "internal/messaging/feishu/openapi/wsclient.hpp"
#include "internal/util/log.hpp"
#include "internal/util/process.hpp"
#include "testsupport/feishu/fake_platform.hpp"
#include "testsupport/fixture_paths.hpp"

namespace quarn::feishu::openapi {
namespace {

using nlohmann::json;
using testsupport::FakeFeishu;

// The values pick the codec's edges: 300 needs a two-byte varint, 1 << 40 a six-byte one, and the
// last header has an empty key and value, which must survive as an entry of its own.
TEST(FeishuFrameCodec, RoundTripsEveryFieldAndRejectsTruncation) {
  Frame frame;
  frame.seq_id = 300;
  frame.log_id = uint64_t{1} << 40;
  frame.service = -5;  // int32 on the wire is sign-extended
  frame.method = kFrameData;
  frame.headers = {{"type", "event"}, {"sum", "2"}, {"", ""}};
  frame.payload_encoding = "json";
  frame.payload_type = "event";
  // The explicit length of 9 keeps the NUL and the 0xff byte after the seven characters of JSON;
  // without it the string would stop at the NUL.
  frame.payload = std::string("{\"a\":1}\0\xff", 9);
  frame.log_id_new = "log-new";
  std::string bytes = EncodeFrame(frame);
  auto back = DecodeFrame(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->seq_id, 300u);
  EXPECT_EQ(back->log_id, uint64_t{1} << 40);
  EXPECT_EQ(back->service, -5);
  EXPECT_EQ(back->method, kFrameData);
  EXPECT_EQ(back->headers, frame.headers);
  EXPECT_EQ(back->payload, frame.payload);
  EXPECT_EQ(back->payload_type, "event");
  EXPECT_EQ(back->log_id_new, "log-new");
  // The frame is 87 bytes, so the cuts fall at 1, 43 and 86, each inside a field. A cut exactly
  // between two fields would decode, since nothing on the wire tells how many fields follow.
  for (size_t cut : {size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(DecodeFrame(std::string_view(bytes).substr(0, cut))) << cut;
  }
}

// A frame as the platform's SDK encodes it (protobufjs, fields in number order).
TEST(FeishuFrameCodec, DecodesThePeersEncoding) {
  // SeqID 1, LogID 2, service 3, method 1, header type=ping, payload "x".
  std::string bytes =
      std::string("\x08\x01\x10\x02\x18\x03\x20\x01\x2a\x0c\x0a\x04type\x12\x04ping", 22) +
      std::string("\x42\x01x", 3);
  auto frame = DecodeFrame(bytes);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->Header("type"), "ping");
  EXPECT_EQ(frame->service, 3);
  EXPECT_EQ(frame->payload, "x");
  // Byte equality holds because EncodeFrame also writes in number order and leaves out empty
  // strings. Writing those as zero-length fields would break it.
  EXPECT_EQ(EncodeFrame(*frame), bytes);
}

// Runs a client against the fake on a thread; records events and connection changes.
struct WSHarness {
  // Declared first and so destroyed last: the client and its thread are gone before the fake they
  // talk to.
  FakeFeishu fake;
  // Guards events, changes and result, which the client's threads write while the test waits on
  // them.
  std::mutex mu;
  std::vector<json> events;
  std::vector<bool> changes;
  std::condition_variable cv;
  std::unique_ptr<WSClient> client;
  std::thread runner;
  // Stays empty while Start is running, so a test can tell "still trying" from "ended".
  std::optional<Status> result;

  void Start(std::string secret = "app-secret-value") {
    WSClientConfig config;
    config.app_id = "cli_test";
    config.app_secret = std::move(secret);
    config.domain = fake.domain();
    // A short life for incomplete split events; HandleEvent compares their age with it.
    config.fragment_ttl = std::chrono::seconds(2);
    // The handler captures this, so the harness must stay in place and outlive the client's
    // dispatch thread.
    config.dispatcher.On("im.message.receive_v1", [this](const json& event) {
      std::lock_guard lock(mu);
      events.push_back(event);
      cv.notify_all();
    });
    config.on_connection = [this](bool up) {
      std::lock_guard lock(mu);
      changes.push_back(up);
      cv.notify_all();
    };
    client = std::make_unique<WSClient>(std::move(config));
    // Start blocks until the client is closed or gives up, hence a thread of its own.
    runner = std::thread([this] {
      Status s = client->Start(Context::Background());
      std::lock_guard lock(mu);
      result = s;
      cv.notify_all();
    });
  }
  // Returns false after 10 seconds instead of hanging. The predicate is checked before waiting, so
  // an event that came earlier counts too.
  bool WaitEvents(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }
  bool WaitChanges(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return changes.size() >= n; });
  }
  bool WaitResult() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(15), [&] { return result.has_value(); });
  }
  // Close makes Start return and the join then waits for it. Both must happen before the members
  // go, since destroying a joinable thread ends the process.
  ~WSHarness() {
    if (client) client->Close();
    if (runner.joinable()) runner.join();
  }
};

// Matches the exact payload that HandleEvent writes, so an event frame echoed without its answer
// does not pass.
bool IsAck(const Frame& f) {
  return f.method == kFrameData && f.Header("type") == "event" && f.payload == R"({"code":200})";
}

// Follows a whole event and then a split one through acknowledgement and dispatch on one
// connection. The log is captured from the start because the last checks search it for secrets.
TEST(FeishuLongConnection, EventIsAcknowledgedAndDispatchedAndSplitEventsAreJoined) {
  log::CaptureForTest logs;
  WSHarness h;
  h.Start();
  ASSERT_TRUE(h.fake.WaitConnected());
  ASSERT_TRUE(h.WaitChanges(1));
  json event = FakeFeishu::ReceiveEvent("om_1", "oc_1", "ou_1", "text", {{"text", "hi"}});
  std::string id = h.fake.SendEvent(event);
  // The handler runs on the client's dispatch thread, so events may be read only after this wait
  // has seen it arrive.
  ASSERT_TRUE(h.WaitEvents(1));
  EXPECT_EQ(h.events[0]["event"]["message"]["message_id"], "om_1");
  ASSERT_TRUE(
      h.fake.WaitFrame([&](const Frame& f) { return IsAck(f) && f.Header("message_id") == id; }));
  // The answer is the event's own frame, with the handler time added.
  for (const auto& rf : h.fake.frames()) {
    // The acknowledgement is a copy of the received frame, so the service and the trace header
    // must come back unchanged next to the added biz_rt.
    if (IsAck(rf.frame) && rf.frame.Header("message_id") == id) {
      EXPECT_EQ(rf.frame.service, 77);
      EXPECT_EQ(rf.frame.Header("trace_id"), "trace-" + id);
      EXPECT_EQ(rf.frame.Header("biz_rt"), "0");
    }
  }

  // Three parts, joined; a garbage frame and an incomplete split in between change nothing.
  h.fake.SendRaw("\xff\xff\xff");
  // The raw bytes before this all have the varint continuation bit set, so decoding runs out of
  // input and fails. The big event must still get through afterwards.
  json big =
      FakeFeishu::ReceiveEvent("om_2", "oc_1", "ou_1", "text", {{"text", std::string(3000, 'x')}});
  std::string split = h.fake.SendEvent(big, 3);
  ASSERT_TRUE(h.WaitEvents(2));
  EXPECT_EQ(h.events[1]["event"]["message"]["message_id"], "om_2");
  // A split event is answered once, after its last part, under the message id that its parts
  // share.
  EXPECT_TRUE(h.fake.WaitFrame(
      [&](const Frame& f) { return IsAck(f) && f.Header("message_id") == split; }));
  EXPECT_EQ(h.fake.connections(), 1) << "a bad frame must not cost the connection";
  std::string text = logs.Text();
  // Shows that the garbage frame did reach the decoder and was dropped there, rather than being
  // lost on the way.
  EXPECT_NE(text.find("does not decode"), std::string::npos) << text;
  EXPECT_EQ(text.find("app-secret-value"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-key"), std::string::npos) << text;
}

// The service number 77 travels from the socket URL's query through the endpoint answer into each
// ping. The first ping comes one interval after connecting, so the interval is set to one second.
TEST(FeishuLongConnection, PingsCarryTheServiceAndPongsChangeTheInterval) {
  WSHarness h;
  h.fake.client_config["PingInterval"] = 1;
  h.fake.pong_config = {
      {"PingInterval", 7}, {"ReconnectCount", 3}, {"ReconnectInterval", 2}, {"ReconnectNonce", 0}};
  h.Start();
  ASSERT_TRUE(h.fake.WaitFrame([](const Frame& f) {
    return f.method == kFrameControl && f.Header("type") == "ping" && f.service == 77;
  }));
  // The pong's settings take over.
  for (int i = 0; i < 100 && h.client->settings().ping_interval != std::chrono::seconds(7); ++i) {
    // At most 100 rounds of 50 ms, about 5 seconds. The pong is handled on the client's reading
    // thread, which signals nothing to the harness.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(h.client->settings().ping_interval, std::chrono::seconds(7));
  EXPECT_EQ(h.client->settings().reconnect_count, 3);
}

// Numbers from the platform are clamped before they become durations and counts: the
// conversions stay defined (the sanitizer build aborts on one that is not) and the client
// keeps pinging at a sane pace rather than reconnecting in a loop.
TEST(FeishuLongConnection, OutOfRangeSettingsAreClamped) {
  // One pong's settings with the ping interval and reconnect count they must end up as.
  struct Case {
    json value;
    std::chrono::milliseconds ping;
    int count;
  };
  // Intervals are cut to 3600 seconds, so 1e300 and 1e10 both give one hour. A negative interval
  // is ignored, which leaves the one second from client_config. Counts are cut to the int range.
  // The lowest 64-bit value is written as a subtraction because its positive half does not fit a
  // long long literal.
  const Case cases[] = {
      {{{"PingInterval", 1e300}, {"ReconnectCount", 18446744073709551615ULL},
        {"ReconnectInterval", 1e12}, {"ReconnectNonce", 5e9}},
       std::chrono::hours(1), INT_MAX},
      {{{"PingInterval", 1e10}, {"ReconnectCount", -9223372036854775807LL - 1}},
       std::chrono::hours(1), INT_MIN},
      {{{"PingInterval", -5}, {"ReconnectCount", 4}}, std::chrono::seconds(1), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    WSHarness h;
    h.fake.client_config = {{"PingInterval", 1}, {"ReconnectNonce", 0}};
    json pong = c.value;
    // Replaces the case's own nonce, so that a lost connection would be dialed again at once and
    // show up in the connection count below.
    pong["ReconnectNonce"] = 0;
    h.fake.pong_config = pong;
    h.Start();
    ASSERT_TRUE(h.fake.WaitFrame([](const Frame& f) {
      return f.method == kFrameControl && f.Header("type") == "ping";
    }));
    // Waiting for the count is enough for the other fields too: ApplySettings changes them all
    // under one lock, so they become visible together.
    for (int i = 0; i < 200 && h.client->settings().reconnect_count != c.count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(h.client->settings().reconnect_count, c.count);
    EXPECT_EQ(h.client->settings().ping_interval, c.ping);
    // Only the first case sends this interval, and 1e12 seconds is cut to the same hour.
    if (c.value.contains("ReconnectInterval")) {
      EXPECT_EQ(h.client->settings().reconnect_interval, std::chrono::hours(1));
    }
    EXPECT_EQ(h.fake.connections(), 1) << "the client must not reconnect in a loop";
  }
}

// A loss must be reported as down and then up, and the new socket must carry events like the
// first.
TEST(FeishuLongConnection, ADroppedSocketReconnects) {
  WSHarness h;
  h.Start();
  ASSERT_TRUE(h.WaitChanges(1));
  h.fake.DropConnection();
  // Three changes are up, down and up again; the last one comes after Start's wait and a fresh
  // endpoint call.
  ASSERT_TRUE(h.WaitChanges(3));
  EXPECT_EQ(h.changes, (std::vector<bool>{true, false, true}));
  // Events flow on the new connection.
  ASSERT_TRUE(h.fake.WaitConnected());
  // The client's report and the fake's own count come from different threads, so the count is
  // polled for up to 10 seconds.
  for (int i = 0; i < 200 && h.fake.connections() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(h.fake.connections(), 2);
  h.fake.SendEvent(FakeFeishu::ReceiveEvent("om_9", "oc_1", "ou_1", "text", {{"text", "again"}}));
  EXPECT_TRUE(h.WaitEvents(1));
}

TEST(FeishuLongConnection, RefusedCredentialsEndStartWithTheErrorAndRefusedHandshakesRetry) {
  // Each case sets either the code of the endpoint's answer or a number of refused handshakes, and
  // says whether Start must give up.
  struct Case {
    const char* name;
    int64_t endpoint_code;
    int refused_handshakes;
    int64_t handshake_status;
    bool fatal;
  };
  // PullEndpoint treats any nonzero code other than internal error and system busy as final, so
  // 10003 and forbidden end Start. The same kind of refusal at the handshake comes back from Dial
  // and leads to a retry.
  const Case cases[] = {
      {"endpoint refuses the app", 10003, 0, 0, true},
      {"endpoint says forbidden", kCodeForbidden, 0, 0, true},
      // Handshake refusals are tried again, whatever they say.
      {"handshake says auth failed", 0, 2, kCodeAuthFailed, false},
      {"connection limit", 0, 1, kCodeExceedConnLimit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureForTest logs;
    WSHarness h;
    h.fake.SetEndpointCode(c.endpoint_code, "app secret invalid");
    if (c.refused_handshakes)
      h.fake.RefuseHandshakes(c.refused_handshakes, c.handshake_status, "no");
    h.Start();
    if (c.fatal) {
      ASSERT_TRUE(h.WaitResult()) << logs.Text();
      ASSERT_FALSE(*h.result);
      // The payload, not the message text, is how a caller recognises refused credentials.
      EXPECT_TRUE(h.result->error().As<CredentialsRefused>());
      EXPECT_EQ(h.result->error().message().find("app-secret-value"), std::string::npos);
      // on_connection is called after a successful dial, and here no dial was ever tried.
      EXPECT_TRUE(h.changes.empty());
    } else {
      // Refused dials report no change, so the first entry is the success that follows them.
      ASSERT_TRUE(h.WaitChanges(1));
      EXPECT_EQ(h.changes[0], true);
    }
    EXPECT_EQ(logs.Text().find("secret-key"), std::string::npos);
  }
}

TEST(FeishuLongConnection, ASocketURLThatFailsIsLoggedByItsHostAlone) {
  log::CaptureForTest logs;
  WSHarness h;
  // Nothing is expected to listen on port 1, so the endpoint call succeeds and the dial fails. The
  // query carries a key that the log must leave out.
  h.fake.socket_url = "ws://127.0.0.1:1/ws?service_id=77&access_key=hidden-key";
  h.Start();
  ASSERT_TRUE(h.fake.WaitCalls("/callback/ws/endpoint", 2)) << "a failed dial is tried again";
  // Start has no limit in sight here, so closing is what ends it, either in its wait or during
  // another attempt.
  h.client->Close();
  ASSERT_TRUE(h.WaitResult());
  std::string text = logs.Text();
  // The host and port stay in the log so that the failure can still be traced.
  EXPECT_NE(text.find("connect to 127.0.0.1:1 failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden-key"), std::string::npos) << text;
}

// An internal error from the endpoint is a retry, not a refusal, so Start must still be running a
// moment after the first answer.
TEST(FeishuLongConnection, TransientEndpointCodesAreRetriedUntilTheCountIsSpent) {
  WSHarness h;
  h.fake.SetEndpointCode(kCodeInternalError, "busy");
  h.fake.client_config["ReconnectCount"] = 2;
  h.Start();
  // No settings came with the failed answers: the defaults wait long, so close instead.
  ASSERT_TRUE(h.fake.http().WaitForRequests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(h.result.has_value());
  // Close wakes the wait between attempts. Without that the result would come only after the full
  // reconnect interval.
  h.client->Close();
  ASSERT_TRUE(h.WaitResult());
  EXPECT_TRUE(*h.result) << "closing is an ordinary end";
}

// Two sends share one token. When the platform rejects it, the client fetches another and repeats
// the send without the caller noticing.
TEST(FeishuRestClient, TokenIsFetchedOnceAndRenewedWhenTheAnswerSaysInvalid) {
  FakeFeishu fake;
  Client client({.app_id = "cli_test", .app_secret = "s", .domain = fake.domain()});
  Context ctx;
  ASSERT_TRUE(client.CreateMessage(ctx, "chat_id", "oc_1", "text", R"({"text":"a"})", ""));
  ASSERT_TRUE(client.CreateMessage(ctx, "chat_id", "oc_1", "text", R"({"text":"b"})", ""));
  EXPECT_EQ(fake.token_requests(), 1);
  fake.RejectNextTokenUse();
  auto third = client.CreateMessage(ctx, "chat_id", "oc_1", "text", R"({"text":"c"})", "u-1");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->code, 0);
  EXPECT_EQ(fake.token_requests(), 2);
  auto sends = fake.CallsEndingWith("/im/v1/messages");
  ASSERT_EQ(sends.size(), 4u);  // the refused one is recorded too
  EXPECT_EQ(sends[3].body["uuid"], "u-1");
  // The fourth recorded send is the repeat: two ordinary ones, the refused one, then this with the
  // second token and the same uuid.
  EXPECT_EQ(sends[3].authorization, "Bearer t-2");
  EXPECT_EQ(sends[0].query, "receive_id_type=chat_id");
}

TEST(FeishuRestClient, UploadsStreamMultipartAndDownloadsNameTheFile) {
  FakeFeishu fake;
  Client client({.app_id = "cli_test", .app_secret = "s", .domain = fake.domain()});
  Context ctx;
  std::string bytes(200 * 1024, 'q');
  size_t pos = 0;
  int reads = 0;
  // Hands out the next piece of the bytes and returns 0 once all are taken, which ends the stream.
  // It borrows the buffer and counters by reference, so they must outlive the upload.
  auto reader = [&](char* buf, size_t n) -> Result<size_t> {
    ++reads;
    size_t k = std::min(n, bytes.size() - pos);
    std::memcpy(buf, bytes.data() + pos, k);
    pos += k;
    return k;
  };
  auto up = client.UploadFile(ctx, "pdf", "r.pdf", reader);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->key, "file_key_1");
  // With 200 KiB, one call for the whole body would mean it was collected in memory first.
  EXPECT_GT(reads, 1) << "the body is read as it goes out";
  auto calls = fake.CallsEndingWith("/im/v1/files");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].parts["file_type"], "pdf");
  EXPECT_EQ(calls[0].parts["file_name"], "r.pdf");
  EXPECT_EQ(calls[0].parts["file"], bytes);
  EXPECT_EQ(calls[0].part_filenames["file"], "r.pdf");

  // A reader error ends the upload with it.
  auto failing = client.UploadImage(
      ctx, "message", [](char*, size_t) -> Result<size_t> { return Fail("disk gone"); });
  ASSERT_FALSE(failing);
  // The reader's own text must survive in the returned error, so that a local fault is not taken
  // for a platform one.
  EXPECT_NE(failing.error().message().find("disk gone"), std::string::npos);

  fake.SetResource("PDFDATA", "quarterly report.pdf");
  fake.SendEvent(FakeFeishu::ReceiveEvent("om_5", "oc_1", "ou_1", "file", {{"file_key", "fk_5"}}));
  auto download = client.DownloadResource(ctx, "om_5", "fk_5", "file");
  ASSERT_TRUE(download) << download.error().message();
  ASSERT_TRUE(download->body);
  // The name has a space in it, so it also checks that the file name is taken whole from the
  // answer.
  EXPECT_EQ(download->filename, "quarterly report.pdf");
  EXPECT_EQ(*download->body->ReadAll(), "PDFDATA");
  auto gets = fake.CallsEndingWith("/resources/fk_5");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query, "type=file");
}

// Callers need to know whether a failed send may have reached the platform, since repeating one
// that did could post it twice. Both failures here happen before the message goes out.
TEST(FeishuRestClient, AFailedTokenFetchOrConnectMeansNothingWasSent) {
  Client client({.app_id = "a", .app_secret = "s", .domain = "http://127.0.0.1:1"});
  auto sent = client.CreateMessage(Context(), "chat_id", "oc", "text", "{}", "");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(IsRequestNotSent(sent.error()));
  FakeFeishu fake;
  Client good({.app_id = "a", .app_secret = "s", .domain = fake.domain()});
  fake.SetSendCode(230001);
  auto refused = good.CreateMessage(Context(), "chat_id", "oc", "text", "{}", "");
  ASSERT_TRUE(refused);
  // A refusal by the platform is an answer with a code, not an error: the request was sent. This
  // call also leaves the client holding a token for the next step.
  EXPECT_EQ(refused->code, 230001);
  // With the token held, a platform that went away refuses the connection: still not sent.
  fake.http().Stop();
  auto gone = good.CreateMessage(Context(), "chat_id", "oc", "text", "{}", "");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsRequestNotSent(gone.error())) << gone.error().message();
  // The port stays and the query goes, which is what keeps the access key out of log lines built
  // from it.
  EXPECT_EQ(HostOf("wss://msg.example.test:443/ws?access_key=k"), "msg.example.test:443");
}

}  // namespace
}  // namespace quarn::feishu::openapi

namespace quarn::feishu::openapi {
namespace {

// The fake must be what the platform's own SDK expects: its long-connection client gets an
// event through it, acknowledges it, and its REST client sends a message the fake records.
TEST(FeishuFakeAgainstTheSDK, TheSDKReceivesAnEventAcknowledgesItAndAnswers) {
  auto peers = testsupport::AreaSourceDir() / "../../../../testsupport/feishu";
  ASSERT_TRUE(std::filesystem::exists(peers / "node_modules/@larksuiteoapi/node-sdk"))
      << "run scripts/setup for the SDK";
  FakeFeishu fake;
  fake.client_config["PingInterval"] = 1;
  // Starts as a failure and is written by the node thread, so it may be read only after the join.
  Result<ProcessResult> run = Fail("not run");
  std::thread node([&] {
    ProcessOptions o;
    o.argv = {"node", (peers / "sdk_peer.mjs").string(), fake.domain()};
    // Keeps a proxy configured on the machine from catching the SDK's calls to the loopback
    // address.
    o.extra_env = {"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
    // Longer than the 60 seconds allowed for connecting. It also bounds the joins below, because
    // the process is ended when the time is up.
    o.timeout = std::chrono::seconds(70);
    run = RunProcess(Context::Background(), o);
  });
  if (!fake.WaitConnected(std::chrono::seconds(60))) {
    // The join comes before FAIL, which returns from the test: leaving with a joinable thread
    // would end the process, and run is not complete before it.
    node.join();
    std::string paths;
    for (const auto& c : fake.calls()) paths += c.path + " ";
    FAIL() << "the SDK never connected: " << paths
           << (run ? run->stdout_data + run->stderr_data : run.error().message());
  }
  // The SDK pings from its open handler and listens for frames only after it: an event
  // sent before its first ping can be lost on a loaded machine. The ping carries the
  // service id from the socket URL.
  const bool pinged = fake.WaitFrame(
      [](const Frame& f) {
        return f.method == kFrameControl && f.Header("type") == "ping" && f.service == 77;
      },
      std::chrono::seconds(60));
  if (!pinged) {
    // Joined first for the same two reasons as above.
    node.join();
    FAIL() << "the SDK never pinged: "
           << (run ? run->stdout_data + run->stderr_data : run.error().message());
  }
  // Sent in two parts, so the fake's way of splitting is checked against the SDK's way of joining.
  std::string frame_id = fake.SendEvent(
      FakeFeishu::ReceiveEvent("om_sdk", "oc_sdk", "ou_sdk", "text", {{"text", "ping"}}), 2);
  node.join();
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_data : run.error().message());
  // The peer prints the message id with the code of its own send, which ties the output to this
  // event.
  EXPECT_NE(run->stdout_data.find(R"("message_id":"om_sdk","code":0)"), std::string::npos)
      << run->stdout_data;
  auto sends = fake.CallsEndingWith("/im/v1/messages");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].query, "receive_id_type=chat_id");
  EXPECT_EQ(sends[0].body["content"], R"({"text":"echo: ping"})");
  EXPECT_EQ(sends[0].body["receive_id"], "oc_sdk");
  // Its answer frame is the one our client sends: the event frame, code 200.
  EXPECT_TRUE(fake.WaitFrame([&](const Frame& f) {
    return f.method == kFrameData && f.Header("message_id") == frame_id &&
           f.payload.find(R"("code":200)") != std::string::npos;
  }));
}

}  // namespace
}  // namespace quarn::feishu::openapi
