// A stand-in for the WeChat iLink bot service and its media CDN on one loopback server:
// long polls held until an update or their time-out, queued updates, scripted failures and
// QR statuses, encrypted uploads kept for download, and a record of every request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testsupport/http_server.hpp"

namespace quarn::testsupport {

class FakeILink {
 public:
  using json = nlohmann::ordered_json;

  FakeILink();
  ~FakeILink();
  FakeILink(const FakeILink&) = delete;
  FakeILink& operator=(const FakeILink&) = delete;

  /// "http://127.0.0.1:PORT": the iLink base URL and the CDN base URL alike.
  std::string url() const { return server_.url(); }
  HttpTestServer& server() { return server_; }

  /// How long a poll with nothing to deliver is held before it answers empty.
  void SetPollHold(std::chrono::milliseconds hold);
  /// Delivers `msgs` as one batch with the cursor `cursor` (empty: "cursor-N").
  void QueueUpdates(std::vector<json> msgs, std::string cursor = "");
  /// Answers the next poll with this raw reply instead (ret -14, HTTP 500, an empty body...).
  void QueuePollReply(int status, std::string body);
  /// Answers the next request of `path` ("/ilink/bot/sendmessage", "/c2c/upload", ...) with
  /// this raw reply.
  void FailNext(const std::string& path, int status, std::string body = "");

  /// The replies of get_qrcode_status in order; when used up, "wait".
  void ScriptQRStatuses(std::vector<json> replies);

  /// Messages the bot sent (the `msg` objects of sendmessage), in order.
  std::vector<json> SentMessages() const;
  /// The JSON bodies that reached `path`, in order.
  std::vector<json> Bodies(const std::string& path) const;
  /// Requests of that path.
  size_t Count(const std::string& path) const;

  /// Serves `bytes` for downloads with encrypted_query_param=`param`.
  void PutMedia(const std::string& param, std::string bytes);
  /// The ciphertext uploaded under `filekey`; empty when none.
  std::string Uploaded(const std::string& filekey) const;

 private:
  void handlePoll(const RecordedRequest& req, ResponseWriter& w);

  mutable std::mutex mu_;
  std::chrono::milliseconds hold_{std::chrono::seconds(20)};
  std::vector<std::pair<std::vector<json>, std::string>> batches_;
  std::vector<std::pair<int, std::string>> pollReplies_;
  std::vector<json> qr_;
  int cursorSeq_ = 0;
  int qrSeq_ = 0;
  std::map<std::string, std::string> media_;     // download param -> bytes
  std::map<std::string, std::string> uploaded_;  // filekey -> ciphertext
  HttpTestServer server_;
};

}  // namespace quarn::testsupport
