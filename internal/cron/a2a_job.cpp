// A2A jobs: the job's prompt sent as one "message/send" request to a remote agent.

#include "internal/cron/scheduler.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/url.hpp"

namespace quarn::cron {
namespace {

// Only the start of a reply is read: a peer cannot make the scheduler buffer an endless body.
constexpr size_t kMaxReplyBytes = 1 << 20;

}  // namespace

Status executeA2AJob(const Context& ctx, const CronJob& job) {
  ordered_json part = ordered_json::object();
  part["type"] = "text";
  part["text"] = job.Prompt;
  ordered_json message = ordered_json::object();
  message["role"] = "user";
  message["parts"] = ordered_json::array({part});
  ordered_json params = ordered_json::object();
  params["message"] = message;
  ordered_json body = ordered_json::object();
  body["jsonrpc"] = "2.0";
  body["method"] = "message/send";
  body["id"] = 1;
  body["params"] = params;

  HttpRequest req;
  req.method = "POST";
  // Plain concatenation: a target ending in "/" is posted to ".../" + "/a2a".
  req.url = job.A2ATarget + "/a2a";
  req.body = WriteJSON(body);
  req.headers.Set("Content-Type", "application/json");
  if (!job.A2AToken.empty()) req.headers.Set("Authorization", "Bearer " + job.A2AToken, true);
  Result<URL> parsed = ParseURL(req.url);
  if (!parsed) return Fail(Errorf("create request: %w", parsed.error()));
  if (parsed->Scheme != "http" && parsed->Scheme != "https") {
    return Fail(Errorf("create request: %w",
                       Error(Sprintf("unsupported protocol scheme %q", parsed->Scheme))));
  }

  Result<std::unique_ptr<HttpStream>> stream = HttpClient::Default().Stream(ctx, req);
  if (!stream) return Fail(Errorf("a2a request: %w", stream.error()));
  const int status = (*stream)->status();
  if (status != 200) {
    (*stream)->Close();
    return Fail(Sprintf("a2a request: status %d", status));
  }
  Result<std::string> prefix = (*stream)->ReadAll(kMaxReplyBytes);
  (*stream)->Close();
  if (!prefix) return Fail(Errorf("decode response: %w", prefix.error()));

  // The first JSON value of the reply; what follows it is not read.
  std::size_t reply_end = 0;
  Result<ordered_json> first = ParseFirstJSON(*prefix, reply_end);
  if (!first) return Fail(Errorf("decode response: %w", first.error()));
  ordered_json reply = std::move(*first);
  if (!reply.is_object()) {
    return Fail(Errorf("decode response: %w", Error("reply is not a JSON object")));
  }
  auto error = reply.find("error");
  if (error != reply.end() && !error->is_null()) {
    std::string text;
    if (error->is_object()) {
      auto msg = error->find("message");
      if (msg != error->end() && msg->is_string()) text = msg->get<std::string>();
    }
    return Fail(Sprintf("a2a error: %s", text));
  }
  return Ok();
}

}  // namespace quarn::cron
