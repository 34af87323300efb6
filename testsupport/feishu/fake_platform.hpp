// A fake Feishu open platform on loopback: the token and socket-endpoint routes, the
// message, upload and resource routes (multipart bodies parsed), and the long connection's
// WebSocket with frames, pings answered by pongs with settings, scripted drops and
// refusals, and a record of everything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/messaging/feishu/openapi/frame.hpp"
#include "internal/util/json.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::websocket {
class Conn;
class Listener;
}  // namespace quarn::websocket

namespace quarn::testsupport {

/// One REST call the fake answered, its JSON or multipart fields decoded.
struct FeishuCall {
  std::string path;   // without the query
  std::string query;  // "receive_id_type=chat_id"
  std::string authorization;
  nlohmann::json body;                       // JSON bodies
  std::map<std::string, std::string> parts;  // multipart: name -> value or file bytes
  std::map<std::string, std::string> part_filenames;
};

/// A frame the fake received, and when.
struct FeishuReceivedFrame {
  feishu::openapi::Frame frame;
  std::chrono::steady_clock::time_point at;
};

class FakeFeishu {
 public:
  FakeFeishu();
  ~FakeFeishu();

  /// The domain to give clients: "http://127.0.0.1:PORT".
  std::string domain() const { return http_.url(); }
  HttpTestServer& http() { return http_; }

  // Settings handed out by the endpoint and by pongs (seconds).
  nlohmann::json client_config = {{"PingInterval", 120},
                                  {"ReconnectCount", -1},
                                  {"ReconnectInterval", 1},
                                  {"ReconnectNonce", 0}};
  /// When set, the endpoint hands out this socket URL instead of its own.
  std::string socket_url;
  /// When set, pongs carry this instead of client_config.
  nlohmann::json pong_config;

  /// The endpoint answers this code (0: the URL) until changed.
  void SetEndpointCode(int64_t code, std::string msg = "");
  /// The next `n` handshakes are refused with HTTP 200 and these handshake headers.
  void RefuseHandshakes(int n, int64_t status, std::string msg);
  /// Token answers: its lifetime, and a code for every token request.
  void SetTokenExpire(int64_t seconds);
  /// The next answer of a message route says the token is invalid.
  void RejectNextTokenUse();
  /// Uploads, creates and replies answer this code (0: success) until changed.
  void SetUploadCode(int64_t code);
  void SetSendCode(int64_t code);
  /// The bytes and file name a resource download returns.
  void SetResource(std::string bytes, std::string filename);

  /// Waits for a connection; false after `timeout`.
  bool WaitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Connections accepted so far (refused handshakes not counted).
  int connections() const;
  /// Closes the current connection from the server side (waiting for one first).
  void DropConnection();

  /// Sends an event in `parts` data frames; registers the REST routes its message needs.
  /// Returns the frame's message id header.
  std::string SendEvent(const nlohmann::json& event, int parts = 1);
  /// Sends raw bytes as one binary message.
  void SendRaw(const std::string& bytes);
  /// A schema 2.0 receive event.
  static nlohmann::json ReceiveEvent(const std::string& message_id, const std::string& chat_id,
                                     const std::string& open_id, const std::string& type,
                                     const nlohmann::json& content,
                                     const std::string& create_time = "1700000000123");

  std::vector<FeishuReceivedFrame> frames() const;
  /// Waits until a frame satisfying `pred` came; false after `timeout`.
  bool WaitFrame(const std::function<bool(const feishu::openapi::Frame&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<FeishuCall> calls() const;
  /// Waits until `n` calls of a path ending in `suffix` came; false after `timeout`.
  bool WaitCalls(const std::string& suffix, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<FeishuCall> CallsEndingWith(const std::string& suffix) const;
  int token_requests() const;
  /// When the frame of each sent event left, by message id.
  std::map<std::string, std::chrono::steady_clock::time_point> sent_at() const;

 private:
  void AcceptLoop();
  void Record(const RecordedRequest& r, FeishuCall call);
  void RegisterMessageRoutes(const std::string& message_id);
  bool Authorized(const RecordedRequest& r, ResponseWriter& w);

  HttpTestServer http_;
  std::unique_ptr<websocket::Listener> listener_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::shared_ptr<websocket::Conn> conn_;
  int connections_ = 0;
  int refuse_left_ = 0;
  int64_t refuse_status_ = 0;
  std::string refuse_msg_;
  int64_t endpoint_code_ = 0;
  std::string endpoint_msg_;
  int64_t token_expire_ = 7200;
  int token_requests_ = 0;
  int token_serial_ = 0;
  std::string valid_token_;
  bool reject_next_token_use_ = false;
  int64_t upload_code_ = 0;
  int64_t send_code_ = 0;
  std::string resource_bytes_ = "resource";
  std::string resource_filename_ = "report.pdf";
  std::vector<FeishuCall> calls_;
  std::vector<FeishuReceivedFrame> frames_;
  std::map<std::string, std::chrono::steady_clock::time_point> sent_at_;
  int next_message_ = 0;
  int key_serial_ = 0;
  int sent_serial_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> readers_;
};

}  // namespace quarn::testsupport
