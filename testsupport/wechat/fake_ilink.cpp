/*
 * Imitates the iLink bot endpoints and the media store on a test server. The test queues updates,
 * raw poll replies and QR statuses; handlers on the server's side take them out one per request,
 * with mu_ guarding what both sides touch. Uploaded bytes become downloadable under a derived key.
 * What the client sent is not stored separately but read back from the server's request log, which
 * SentMessages, Bodies and Count filter by path.
 */
#include "testsupport/wechat/fake_ilink.hpp"

#include <algorithm>

namespace quarn::testsupport {

namespace {

// Returns the decoded value of the first parameter called name, or an empty string if there is
// none. In "a=1&filekey=x%2Fy" the second part matches "filekey=" and gives "x/y". Comparing with
// the "=" included keeps a longer name that starts the same from matching.
std::string fakeQueryValue(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (part.rfind(name + "=", 0) == 0) {
      std::string raw = part.substr(name.size() + 1), out;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          // A plus stands for a space in a query string; a literal one arrives as %2B.
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

const char* kFakeILinkOk = R"({"ret":0})";

}  // namespace

FakeILink::FakeILink() {
  server_.On("POST", "/ilink/bot/getupdates",
             [this](const RecordedRequest& r, ResponseWriter& w) { handlePoll(r, w); });
  for (const char* path : {"/ilink/bot/sendmessage", "/ilink/bot/sendtyping",
                           "/ilink/bot/msg/notifystart", "/ilink/bot/msg/notifystop"}) {
    server_.On("POST", path, Json(200, kFakeILinkOk));
  }
  server_.On("POST", "/ilink/bot/getconfig", Json(200, R"({"ret":0,"typing_ticket":"ticket-1"})"));
  server_.On("POST", "/ilink/bot/getuploadurl", [](const RecordedRequest& r, ResponseWriter& w) {
    // Parsing without exceptions turns a malformed body into a discarded value, which is not an
    // object, so the key falls back to empty.
    auto body = json::parse(r.body, nullptr, false);
    std::string key = body.is_object() ? body.value("filekey", "") : "";
    json reply = {{"ret", 0}, {"upload_param", "up-" + key}};
    w.Respond(200, reply.dump(), {{"Content-Type", "application/json"}});
  });
  server_.On("GET", "/ilink/bot/get_bot_qrcode", [this](const RecordedRequest&, ResponseWriter& w) {
    int n;
    {
      std::lock_guard lock(mu_);
      n = ++qrSeq_;
    }
    json reply = {{"qrcode", "qr-" + std::to_string(n)},
                  {"qrcode_img_content", "qr-content-" + std::to_string(n)}};
    w.Respond(200, reply.dump(), {{"Content-Type", "application/json"}});
  });
  server_.On("GET", "/ilink/bot/get_qrcode_status",
             [this](const RecordedRequest&, ResponseWriter& w) {
               json reply = {{"status", "wait"}};
               {
                 std::lock_guard lock(mu_);
                 // Each scripted status is served once. After the last one the answer is "wait"
                 // again.
                 if (!qr_.empty()) {
                   reply = qr_.front();
                   qr_.erase(qr_.begin());
                 }
               }
               w.Respond(200, reply.dump(), {{"Content-Type", "application/json"}});
             });
  server_.On("POST", "/c2c/upload", [this](const RecordedRequest& r, ResponseWriter& w) {
    std::string key = fakeQueryValue(r.query, "filekey");
    {
      std::lock_guard lock(mu_);
      uploaded_[key] = r.body;
      // The client gets this key in the x-encrypted-param header and sends it back to download. An
      // upload with filekey k1 is thus served again for encrypted_query_param=dl-k1.
      media_["dl-" + key] = r.body;
    }
    w.Respond(200, "", {{"x-encrypted-param", "dl-" + key}});
  });
  server_.On("GET", "/c2c/download", [this](const RecordedRequest& r, ResponseWriter& w) {
    std::string param = fakeQueryValue(r.query, "encrypted_query_param");
    std::string bytes;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      auto it = media_.find(param);
      if (it != media_.end()) {
        bytes = it->second;
        found = true;
      }
    }
    if (!found) {
      w.Respond(404, "no such media");
      return;
    }
    w.Respond(200, bytes, {{"Content-Type", "application/octet-stream"}});
  });
}

// The handlers use mu_ and the queues, so the server is stopped before any member is destroyed.
FakeILink::~FakeILink() { server_.Stop(); }

void FakeILink::SetPollHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

void FakeILink::QueueUpdates(std::vector<json> msgs, std::string cursor) {
  std::lock_guard lock(mu_);
  // Only generated cursors advance the counter, so a cursor given by the test leaves no gap in the
  // numbering.
  if (cursor.empty()) cursor = "cursor-" + std::to_string(++cursorSeq_);
  batches_.emplace_back(std::move(msgs), std::move(cursor));
}

void FakeILink::QueuePollReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  pollReplies_.emplace_back(status, std::move(body));
}

void FakeILink::FailNext(const std::string& path, int status, std::string body) {
  server_.Enqueue(path.rfind("/c2c/download", 0) == 0 ? "GET" : "POST", path,
                  Json(status, std::move(body)));
}

void FakeILink::ScriptQRStatuses(std::vector<json> replies) {
  std::lock_guard lock(mu_);
  qr_ = std::move(replies);
}

// Acts as a long poll: it looks at the queues about every 10 ms and answers as soon as something
// is there, or with no messages once hold_ has passed. Raw replies go before batches, and one poll
// takes a single entry. With a hold of 0 the queues are still checked once.
void FakeILink::handlePoll(const RecordedRequest& req, ResponseWriter& w) {
  auto body = json::parse(req.body, nullptr, false);
  std::string cursor = body.is_object() ? body.value("get_updates_buf", "") : "";
  auto start = std::chrono::steady_clock::now();
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!pollReplies_.empty()) {
        auto [status, text] = pollReplies_.front();
        pollReplies_.erase(pollReplies_.begin());
        // The entry has been copied and removed by now, so the response can be written without
        // blocking the test's calls.
        lock.unlock();
        w.Respond(status, text, {{"Content-Type", "application/json"}});
        return;
      }
      if (!batches_.empty()) {
        auto [msgs, next] = batches_.front();
        batches_.erase(batches_.begin());
        lock.unlock();
        json reply = {{"ret", 0}, {"msgs", msgs}, {"get_updates_buf", next}};
        w.Respond(200, reply.dump(), {{"Content-Type", "application/json"}});
        return;
      }
      if (std::chrono::steady_clock::now() - start >= hold_) break;
    }
    // The lock's scope has ended, so the test can queue updates during the pause. A false result
    // ends the poll without an answer.
    if (!w.Sleep(std::chrono::milliseconds(10))) return;
  }
  // The client's own cursor goes back unchanged, so an empty poll doesn't move its position.
  json reply = {{"ret", 0}, {"msgs", json::array()}, {"get_updates_buf", cursor}};
  w.Respond(200, reply.dump(), {{"Content-Type", "application/json"}});
}

std::vector<FakeILink::json> FakeILink::SentMessages() const {
  std::vector<json> out;
  for (const auto& b : Bodies("/ilink/bot/sendmessage")) {
    // A body that failed to parse contains no "msg" and is passed over here.
    if (b.contains("msg")) out.push_back(b["msg"]);
  }
  return out;
}

std::vector<FakeILink::json> FakeILink::Bodies(const std::string& path) const {
  std::vector<json> out;
  for (const auto& r : server_.requests()) {
    // Malformed bodies stay in the list as discarded values, so its length agrees with Count for
    // the same path.
    if (r.path == path) out.push_back(json::parse(r.body, nullptr, false));
  }
  return out;
}

size_t FakeILink::Count(const std::string& path) const {
  size_t n = 0;
  for (const auto& r : server_.requests()) n += r.path == path;
  return n;
}

void FakeILink::PutMedia(const std::string& param, std::string bytes) {
  std::lock_guard lock(mu_);
  // Goes only into the download map, so Uploaded doesn't report media that the test put there.
  media_[param] = std::move(bytes);
}

std::string FakeILink::Uploaded(const std::string& filekey) const {
  std::lock_guard lock(mu_);
  auto it = uploaded_.find(filekey);
  // An unknown filekey and an upload of zero bytes both read as an empty string.
  return it == uploaded_.end() ? std::string() : it->second;
}

}  // namespace quarn::testsupport
