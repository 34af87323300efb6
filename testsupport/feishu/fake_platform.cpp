/*
 * Plays the server side of the platform over two channels: HTTP routes on http_, and a WebSocket
 * whose URL the endpoint route hands out. An acceptor thread takes WebSocket connections and
 * starts a reader thread for each, which records frames and answers pings. Clients first fetch a
 * token, then use it on the message, upload and resource routes; SendEvent adds the routes
 * belonging to its message as it goes. The private state is shared under mu_, and cv_ is notified
 * when a call, a frame or a connection change is recorded, which is what the Wait methods sleep
 * on.
 */
#include "testsupport/feishu/fake_platform.hpp"

#include "internal/util/context.hpp"
#include "internal/util/websocket/websocket.hpp"

namespace quarn::testsupport {
namespace {

using feishu::openapi::Frame;
using nlohmann::json;

// Returns the text between the quotes after the first key=" in the header. For `form-data;
// name="file"; filename="a.pdf"` the key "name" gives file. A missing key gives an empty string, a
// missing closing quote the rest of the header.
std::string DispositionParam(const std::string& header, const std::string& key) {
  std::string needle = key + "=\"";
  size_t at = header.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  size_t end = header.find('"', at);
  return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// multipart/form-data fields by name; file parts also give their file name.
void ParseMultipart(const std::string& content_type, const std::string& body, FeishuCall& call) {
  size_t b = content_type.find("boundary=");
  if (b == std::string::npos) return;
  // Everything after "boundary=" (9 characters) is taken as it stands, so the parameter has to
  // come last and unquoted. In the body each delimiter has two more dashes in front.
  std::string boundary = "--" + content_type.substr(b + 9);
  size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    pos += boundary.size();
    // Two dashes right after a delimiter mark the end of the whole body.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    std::string head = body.substr(pos, head_end - pos);
    // The search starts at the first byte of the value, so an empty value, where the next
    // delimiter follows at once, is found too.
    size_t next = body.find("\r\n" + boundary, head_end + 4);
    // A part with no delimiter after it is cut short and isn't stored.
    if (next == std::string::npos) break;
    std::string value = body.substr(head_end + 4, next - head_end - 4);
    std::string name = DispositionParam(head, "name");
    // When a name repeats, the last part wins.
    call.parts[name] = value;
    if (head.find("filename=") != std::string::npos) {
      call.part_filenames[name] = DispositionParam(head, "filename");
    }
    // Steps over the CR LF that ends the value, so pos is on the delimiter itself as the top of
    // the loop expects.
    pos = next + 2;
  }
}

}  // namespace

FakeFeishu::FakeFeishu() {
  // Needed before the routes and the acceptor thread, which both use listener_.
  listener_ = std::move(websocket::Listener::Listen().value());
  http_.On("POST", "/open-apis/auth/v3/tenant_access_token/internal",
           [this](const RecordedRequest& r, ResponseWriter& w) {
             // Record takes mu_ itself and the mutex isn't recursive, so it has to run before the
             // lock below. The other routes keep the same order, with Authorized first where a
             // token is needed.
             Record(r, {});
             std::lock_guard lock(mu_);
             ++token_requests_;
             // Each answer replaces the accepted token: after t-2 is handed out, t-1 is refused.
             valid_token_ = "t-" + std::to_string(++token_serial_);
             w.Respond(200,
                       json{{"code", 0},
                            {"msg", "ok"},
                            {"tenant_access_token", valid_token_},
                            {"expire", token_expire_}}
                           .dump(),
                       {{"Content-Type", "application/json"}});
           });
  http_.On("POST", "/callback/ws/endpoint", [this](const RecordedRequest& r, ResponseWriter& w) {
    Record(r, {});
    std::lock_guard lock(mu_);
    json answer;
    // An error code goes out without a data object, so the client gets no URL.
    if (endpoint_code_ != 0) {
      answer = {{"code", endpoint_code_}, {"msg", endpoint_msg_}};
    } else {
      answer = {
          {"code", 0},
          {"msg", "ok"},
          {"data",
           {{"URL", socket_url.empty()
                        ? listener_->url("/ws?device_id=dev1&service_id=77&access_key=secret-key")
                        : socket_url},
            {"ClientConfig", client_config}}}};
    }
    w.Respond(200, answer.dump(), {{"Content-Type", "application/json"}});
  });
  auto sender = [this](const RecordedRequest& r, ResponseWriter& w) {
    if (!Authorized(r, w)) return;
    Record(r, {});
    std::lock_guard lock(mu_);
    json answer = {{"code", send_code_}, {"msg", send_code_ == 0 ? "success" : "send refused"}};
    // The serial advances only on success, so ids run om_sent_1, om_sent_2 with no gap for refused
    // sends.
    if (send_code_ == 0)
      answer["data"] = {{"message_id", "om_sent_" + std::to_string(++sent_serial_)}};
    w.Respond(200, answer.dump(), {{"Content-Type", "application/json"}});
  };
  http_.On("POST", "/open-apis/im/v1/messages", sender);
  // Builds one handler per upload route. key_name is both the field of the answer and the prefix
  // of its value; key_serial_ is shared by both routes, so an image and then a file get
  // image_key_1 and file_key_2.
  auto uploader = [this](const char* key_name) {
    return [this, key_name](const RecordedRequest& r, ResponseWriter& w) {
      if (!Authorized(r, w)) return;
      Record(r, {});
      std::lock_guard lock(mu_);
      json answer = {{"code", upload_code_}, {"msg", upload_code_ == 0 ? "success" : "bad file"}};
      if (upload_code_ == 0) {
        answer["data"] = {{key_name, std::string(key_name) + "_" + std::to_string(++key_serial_)}};
      }
      w.Respond(200, answer.dump(), {{"Content-Type", "application/json"}});
    };
  };
  http_.On("POST", "/open-apis/im/v1/images", uploader("image_key"));
  http_.On("POST", "/open-apis/im/v1/files", uploader("file_key"));
  // Started last, once everything the thread touches is in place.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: stopping_ is set first so the acceptor gives up at its next check, the
// current connection is closed so its reader's Read ends, and the acceptor is joined before
// readers_ is emptied because it is the one that adds to it.
FakeFeishu::~FakeFeishu() {
  std::shared_ptr<websocket::Conn> conn;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    conn = conn_;
  }
  if (conn) conn->CloseTransport();
  // Wake the acceptor with a connection of our own.
  (void)websocket::Conn::Dial(Context::Background(), listener_->url("/stop"));
  acceptor_.join();
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mu_);
    readers.swap(readers_);
  }
  // Joined without mu_, since each reader takes it on its way out.
  for (auto& t : readers) t.join();
  // http_ is declared first and so destroyed last, after mu_ and the records. Its handlers use
  // those, so their threads have to be finished here, while the members still exist.
  http_.Stop();
}

// Returns true when the request carries the current token. Otherwise it has already written the
// refusal, and the handler must return without answering again.
bool FakeFeishu::Authorized(const RecordedRequest& r, ResponseWriter& w) {
  std::lock_guard lock(mu_);
  bool ok = r.Header("Authorization") == "Bearer " + valid_token_ && !reject_next_token_use_;
  if (ok) return true;
  // The rejection is used up by one request, but the token is dropped with it, so the client has
  // to fetch a new one before its next call succeeds.
  reject_next_token_use_ = false;
  valid_token_.clear();
  // Recorded here because the handler returns before its own Record. Refused calls therefore count
  // in calls() and WaitCalls: a send refused once and then repeated shows up as two.
  calls_.push_back({r.path, r.query, r.Header("Authorization"), nullptr, {}, {}});
  cv_.notify_all();
  w.Respond(200, json{{"code", 99991663}, {"msg", "Invalid access token for authorization"}}.dump(),
            {{"Content-Type", "application/json"}});
  return false;
}

// Completes `call` from the request and stores it. Handlers run this before they write their
// answer, so a test woken by WaitCalls may be ahead of the client receiving the response.
void FakeFeishu::Record(const RecordedRequest& r, FeishuCall call) {
  call.path = r.path;
  call.query = r.query;
  call.authorization = r.Header("Authorization");
  std::string type = r.Header("Content-Type");
  if (type.starts_with("multipart/form-data")) {
    ParseMultipart(type, r.body, call);
  } else if (!r.body.empty()) {
    // With exceptions turned off, malformed JSON gives a discarded value instead of throwing
    // inside the handler.
    call.body = json::parse(r.body, nullptr, false);
  }
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  cv_.notify_all();
}

// Registering the same id again only replaces the handler, so one message can be sent repeatedly.
void FakeFeishu::RegisterMessageRoutes(const std::string& message_id) {
  http_.On("POST", "/open-apis/im/v1/messages/" + message_id + "/reply",
           [this](const RecordedRequest& r, ResponseWriter& w) {
             if (!Authorized(r, w)) return;
             Record(r, {});
             std::lock_guard lock(mu_);
             json answer = {{"code", send_code_},
                            {"msg", send_code_ == 0 ? "success" : "reply refused"}};
             w.Respond(200, answer.dump(), {{"Content-Type", "application/json"}});
           });
}

void FakeFeishu::SetEndpointCode(int64_t code, std::string msg) {
  std::lock_guard lock(mu_);
  endpoint_code_ = code;
  endpoint_msg_ = std::move(msg);
}

void FakeFeishu::RefuseHandshakes(int n, int64_t status, std::string msg) {
  {
    std::lock_guard lock(mu_);
    refuse_left_ = n;
    refuse_status_ = status;
    refuse_msg_ = std::move(msg);
  }
  // The acceptor is already waiting: a connection of our own makes it look again.
  (void)websocket::Conn::Dial(Context::Background(), listener_->url("/wake"));
}

void FakeFeishu::SetTokenExpire(int64_t seconds) {
  std::lock_guard lock(mu_);
  token_expire_ = seconds;
}

void FakeFeishu::RejectNextTokenUse() {
  std::lock_guard lock(mu_);
  reject_next_token_use_ = true;
}

void FakeFeishu::SetUploadCode(int64_t code) {
  std::lock_guard lock(mu_);
  upload_code_ = code;
}

void FakeFeishu::SetSendCode(int64_t code) {
  std::lock_guard lock(mu_);
  send_code_ = code;
}

void FakeFeishu::SetResource(std::string bytes, std::string filename) {
  std::lock_guard lock(mu_);
  resource_bytes_ = std::move(bytes);
  resource_filename_ = std::move(filename);
}

// Each round decides afresh whether to refuse or accept the next connection. The lock is never
// held while waiting for a client, or the setters and the routes would block with it.
void FakeFeishu::AcceptLoop() {
  for (;;) {
    int refuse = 0;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      refuse = refuse_left_;
    }
    if (refuse > 0) {
      int64_t status;
      std::string msg;
      {
        std::lock_guard lock(mu_);
        --refuse_left_;
        status = refuse_status_;
        msg = refuse_msg_;
      }
      auto target = listener_->Refuse(Context::Background(), 200,
                                      {{"handshake-status", std::to_string(status)},
                                       {"handshake-msg", msg},
                                       {"handshake-autherrcode", "10019"}});
      // The fake's own wake-up must not count against the test's number: with n = 2 the count goes
      // to 1 above and back to 2 here.
      if (target && *target == "/wake") {
        std::lock_guard lock(mu_);
        ++refuse_left_;
      }
      continue;
    }
    auto accepted = listener_->Accept(Context::Background());
    // A failed accept or handshake isn't counted. The top of the loop checks stopping_ before
    // trying again.
    if (!accepted) continue;
    // Shared, because the reader thread, conn_ and a sender on a test thread may hold it at the
    // same time.
    std::shared_ptr<websocket::Conn> conn = std::move(*accepted);
    if (conn->request_target() == "/wake") continue;
    std::lock_guard lock(mu_);
    // The destructor's "/stop" connection ends here, before it could become conn_ or get a reader.
    if (stopping_) return;
    // The newest connection replaces the previous one, so events go to the latest client
    // connection only.
    conn_ = conn;
    ++connections_;
    cv_.notify_all();
    // The reader runs until Read fails, which is also how CloseTransport ends it. It keeps its own
    // reference to the connection, so replacing conn_ doesn't affect it.
    readers_.emplace_back([this, conn] {
      for (;;) {
        auto message = conn->Read();
        if (!message) break;
        auto frame = feishu::openapi::DecodeFrame(*message);
        // Bytes that don't decode are skipped without a record, and the connection stays open.
        if (!frame) continue;
        {
          std::lock_guard lock(mu_);
          frames_.push_back({*frame, std::chrono::steady_clock::now()});
        }
        cv_.notify_all();
        // The pong repeats the service number of the ping, and its payload is the settings as JSON
        // text.
        if (frame->method == feishu::openapi::kFrameControl && frame->Header("type") == "ping") {
          Frame pong;
          pong.service = frame->service;
          pong.method = feishu::openapi::kFrameControl;
          pong.headers = {{"type", "pong"}};
          {
            std::lock_guard lock(mu_);
            pong.payload = (pong_config.is_null() ? client_config : pong_config).dump();
          }
          (void)conn->WriteBinary(feishu::openapi::EncodeFrame(pong), std::chrono::seconds(5));
        }
      }
      std::lock_guard lock(mu_);
      // The client may have reconnected by now. Clearing conn_ without this test would then lose
      // the new connection.
      if (conn_ == conn) conn_.reset();
      cv_.notify_all();
    });
  }
}

bool FakeFeishu::WaitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return conn_ != nullptr; });
}

int FakeFeishu::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void FakeFeishu::DropConnection() {
  std::shared_ptr<websocket::Conn> conn;
  {
    // A client can see the handshake answered before the acceptor has recorded the
    // connection: wait for it, or the drop would close nothing.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return conn_ != nullptr; });
    conn = conn_;
  }
  // Closed without the lock, which the reader needs to clear conn_.
  if (conn) conn->CloseTransport();
  std::unique_lock lock(mu_);
  // Waits until the reader has let go of the connection or a new one has replaced it. Otherwise a
  // WaitConnected right after this call could be satisfied by the connection just dropped.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return conn_ != conn; });
}

std::string FakeFeishu::SendEvent(const json& event, int parts) {
  std::string payload = event.dump();
  std::shared_ptr<websocket::Conn> conn;
  std::string id;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    id = "msg-" + std::to_string(++next_message_);
  }
  // Routes are added before any frame leaves, because the client may reply or download as soon as
  // it has the event. Events without a message add none.
  if (event.contains("event") && event["event"].contains("message")) {
    const json& message = event["event"]["message"];
    if (message.contains("message_id") && message["message_id"].is_string()) {
      std::string message_id = message["message_id"].get<std::string>();
      RegisterMessageRoutes(message_id);
      http_.On(
          "GET",
          "/open-apis/im/v1/messages/" + message_id + "/resources/" +
              [&] {
                // The content is JSON text inside the JSON event. Its file_key names the resource,
                // else its image_key, else "none": {"file_key":"f1"} in message om_1 gives
                // /open-apis/im/v1/messages/om_1/resources/f1.
                json content = json::parse(message.value("content", "{}"), nullptr, false);
                if (!content.is_object()) return std::string("none");
                return content.value("file_key", content.value("image_key", "none"));
              }(),
          [this](const RecordedRequest& r, ResponseWriter& w) {
            if (!Authorized(r, w)) return;
            Record(r, {});
            // Copied under the lock, so SetResource takes effect on the next download and the
            // answer is written without holding mu_.
            std::string bytes, name;
            {
              std::lock_guard lock(mu_);
              bytes = resource_bytes_;
              name = resource_filename_;
            }
            w.Respond(200, bytes,
                      {{"Content-Type", "application/octet-stream"},
                       {"Content-Disposition", "attachment; filename=\"" + name + "\""}});
          });
    }
  }
  // With no connection nothing is sent, but the id is used up and the routes stay registered.
  if (!conn) return id;
  // Rounded up so that the parts cover the whole payload: 10 bytes in 3 parts give a step of 4 and
  // pieces of 4, 4 and 2. As the divisor, parts must be at least 1.
  size_t step = (payload.size() + parts - 1) / parts;
  for (int i = 0; i < parts; ++i) {
    Frame frame;
    frame.seq_id = static_cast<uint64_t>(next_message_);
    frame.log_id = 1000 + static_cast<uint64_t>(next_message_);
    frame.service = 77;
    frame.method = feishu::openapi::kFrameData;
    // All parts carry the same message_id, with the number of parts in sum and a position counted
    // from 0 in seq, which is what the receiver needs to join them.
    frame.headers = {{"type", "event"},
                     {"message_id", id},
                     {"sum", std::to_string(parts)},
                     {"seq", std::to_string(i)},
                     {"trace_id", "trace-" + id}};
    frame.payload = payload.substr(static_cast<size_t>(i) * step, step);
    {
      std::lock_guard lock(mu_);
      // Taken before the write, so a reaction of the client can't appear earlier than the event.
      // With several parts each overwrites the last, leaving the time of the final one.
      sent_at_[id] = std::chrono::steady_clock::now();
    }
    (void)conn->WriteBinary(feishu::openapi::EncodeFrame(frame), std::chrono::seconds(5));
  }
  return id;
}

// The bytes go out without being encoded as a Frame, so a test can send something that doesn't
// decode. Without a connection this does nothing.
void FakeFeishu::SendRaw(const std::string& bytes) {
  std::shared_ptr<websocket::Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (conn) (void)conn->WriteBinary(bytes, std::chrono::seconds(5));
}

json FakeFeishu::ReceiveEvent(const std::string& message_id, const std::string& chat_id,
                              const std::string& open_id, const std::string& type,
                              const json& content, const std::string& create_time) {
  // The event id derives from the message id, so two events built for om_1 both carry ev-om_1. The
  // content is dumped to a string, the form SendEvent parses again to find the resource key.
  return {{"schema", "2.0"},
          {"header",
           {{"event_id", "ev-" + message_id},
            {"event_type", "im.message.receive_v1"},
            {"create_time", create_time},
            {"app_id", "cli_test"}}},
          {"event",
           {{"sender", {{"sender_id", {{"open_id", open_id}}}, {"sender_type", "user"}}},
            {"message",
             {{"message_id", message_id},
              {"chat_id", chat_id},
              {"chat_type", "p2p"},
              {"create_time", create_time},
              {"message_type", type},
              {"content", content.dump()}}}}}};
}

std::vector<FeishuReceivedFrame> FakeFeishu::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

// Checks all frames since the start, so one that came before the call satisfies it at once. pred
// runs with mu_ held and must not call back into this object's locking methods, or it deadlocks.
bool FakeFeishu::WaitFrame(const std::function<bool(const Frame&)>& pred,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& f : frames_) {
      if (pred(f.frame)) return true;
    }
    return false;
  });
}

std::vector<FeishuCall> FakeFeishu::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FeishuCall> FakeFeishu::CallsEndingWith(const std::string& suffix) const {
  std::lock_guard lock(mu_);
  std::vector<FeishuCall> out;
  for (const auto& c : calls_) {
    if (c.path.ends_with(suffix)) out.push_back(c);
  }
  return out;
}

// n is a total since the start, not a number of further calls: after 2 matching calls, waiting for
// one more means passing 3.
bool FakeFeishu::WaitCalls(const std::string& suffix, size_t n,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& c : calls_) {
      if (c.path.ends_with(suffix)) ++count;
    }
    return count >= n;
  });
}

int FakeFeishu::token_requests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

std::map<std::string, std::chrono::steady_clock::time_point> FakeFeishu::sent_at() const {
  std::lock_guard lock(mu_);
  return sent_at_;
}

}  // namespace quarn::testsupport
