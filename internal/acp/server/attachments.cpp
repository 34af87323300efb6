// The files of a session as an editor sees them: the list of inputs and artifacts, one file's
// verified content, and the artifacts of earlier runs replayed when a session comes back.
#include "internal/session/attachments.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace {

// This is 10 * 1024 * 1024 bytes and counts the file's raw bytes, not their Base64. The tests
// against it use `>`, so a file of exactly this size is still sent, as a reply with 13981016
// characters of content.
constexpr int64_t kAttachmentFetchLimit = 10485760;

rpc::RPCError attachmentError(int code, std::string message, std::string_view data_code) {
  return rpc::RPCError{code, std::move(message), {{"code", std::string(data_code)}}};
}

// The two numbers go in `data` so that an editor need not parse the message. `size` is the stored
// size when a record is refused. When the file outgrew its record while being read, it is the
// count of bytes read, which stops at the limit plus one.
rpc::RPCError attachmentTooLarge(std::string_view id, int64_t size) {
  return rpc::RPCError{
      rpc::kServerError,
      Sprintf("attachment %s exceeds the %d byte fetch limit", id, kAttachmentFetchLimit),
      {{"code", "attachment_too_large"}, {"size", size}, {"maxBytes", kAttachmentFetchLimit}}};
}

// The two ids of a request, trimmed; none when the params are not an object of strings.
std::optional<std::pair<std::string, std::string>> attachmentIDs(const ordered_json& params,
                                                                 std::string_view second) {
  // Both strings start empty and stay so for a key that is absent or null. The caller decides
  // which of them it requires.
  std::pair<std::string, std::string> out;
  // The slots point into `out`, so one loop fills both. The list handler passes "status" as the
  // second key, the fetch handler "attachmentId".
  for (auto [key, slot] :
       {std::pair{std::string_view("sessionId"), &out.first}, std::pair{second, &out.second}}) {
    if (key.empty()) continue;
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) continue;
    // A value of another type refuses the whole request, where a missing one merely leaves its
    // slot empty.
    if (!it->is_string()) return std::nullopt;
    *slot = std::string(TrimSpace(it->get<std::string>()));
  }
  return out;
}

// Appends the Base64 of the file's bytes to `out` while reading at most `limit` + 1 bytes;
// the number read, so a caller sees a file grown past the limit.
Result<int64_t> appendFileBase64(int fd, int64_t limit, std::string& out) {
  // 49152 bytes encode to exactly 65536 characters without padding. With a size not divisible by
  // 3, "=" would appear in the middle of the content.
  char buf[3 * 16384];  // a multiple of 3, so the chunks' Base64 joins into the whole's
  int64_t total = 0;
  size_t held = 0;
  // The loop still runs when `total` equals the limit. That extra read tells a file of exactly the
  // limit, where it returns 0, from a longer one, where it returns 1.
  while (total <= limit) {
    // Asks for the free part of the buffer, but not for more than what is left up to the limit
    // plus one.
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(sizeof buf - held), limit + 1 - total));
    const ssize_t got = ::read(fd, buf + held, want);
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the call before any byte was read, so the same read is simply
      // repeated.
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", "", errno));
    }
    // A read may return fewer bytes than asked. They collect here until the buffer is full, since
    // encoding a short piece on its own could put padding inside the content.
    held += static_cast<size_t>(got);
    total += got;
    if (held == sizeof buf) {
      AppendBase64(out, std::string_view(buf, held));
      // Emptying the buffer also keeps `want` above zero. A read of zero bytes would return 0 and
      // be taken for the end of the file.
      held = 0;
    }
  }
  // The remainder is the one piece whose length need not divide by 3, so padding can occur only
  // here, at the end.
  AppendBase64(out, std::string_view(buf, held));
  return total;
}

}  // namespace

void server::handleAttachmentList(const rpc::rpcRequest& req) {
  auto parsed = ParseJSON(req.Params);
  std::optional<std::pair<std::string, std::string>> ids;
  // Params that do not parse, or are not an object, leave `ids` empty and get the same refusal as
  // a missing session id.
  if (parsed && parsed->is_object()) ids = attachmentIDs(*parsed, "status");
  if (!ids || ids->first.empty()) {
    (void)writeResponse(
        req.ID, nullptr,
        attachmentError(rpc::kInvalidParams, "sessionId is required", "invalid_params"));
    return;
  }
  const std::string& status = ids->second;
  std::string_view filter;
  // The editor's words are mapped to the stored status values. Without a status the filter stays
  // empty, and any other word is refused rather than ignored.
  if (status == "input") {
    filter = quarn::session::kAttachmentAccepted;
  } else if (status == "generated") {
    filter = quarn::session::kAttachmentGenerated;
  } else if (!status.empty()) {
    (void)writeResponse(
        req.ID, nullptr,
        attachmentError(rpc::kInvalidParams,
                        Sprintf("status %q is not supported; use generated or input", status),
                        "attachment_list_invalid_status"));
    return;
  }
  // The snapshot shares ownership of the settings, so they stay valid here even if a refresh
  // publishes new ones meanwhile.
  const auto settings = catalogSnapshot().settings;
  if (!settings) {
    (void)writeResponse(req.ID, nullptr,
                        attachmentError(rpc::kServerError, "ACP settings are unavailable",
                                        "attachment_unavailable"));
    return;
  }
  auto listed = quarn::session::ListSessionAttachments(
      Context::Background(), settings->GetSessionDir(), ids->first, filter);
  if (!listed) {
    (void)writeResponse(
        req.ID, nullptr,
        attachmentError(rpc::kServerError, Errorf("list attachments: %v", listed.error()).message(),
                        "attachment_unavailable"));
    return;
  }
  ordered_json list = ordered_json::array();
  for (const auto& a : *listed) {
    ordered_json entry = {{"attachmentId", a.ID}, {"filename", a.Filename},
                          {"kind", a.Kind},       {"mediaType", a.MediaType},
                          {"size", a.Bytes},      {"status", a.Status}};
    SetUnlessEmpty(entry, "runId", a.RunID);
    // `createdAt` is sent even when the time is unknown, then as an empty string, whereas an empty
    // `runId` is left out.
    entry["createdAt"] = a.CreatedAt.IsZero() ? "" : FormatRFC3339Nano(a.CreatedAt.UTC());
    list.push_back(std::move(entry));
  }
  (void)writeResponse(req.ID, {{"attachments", std::move(list)}});
}

// Looks up the record, tests its size, opens the file, tests again, then encodes the file straight
// into the reply line. Nothing is written before the content is complete, so a failure at any step
// can still be answered with an ordinary error.
void server::handleAttachmentFetch(const rpc::rpcRequest& req) {
  auto parsed = ParseJSON(req.Params);
  std::optional<std::pair<std::string, std::string>> ids;
  if (parsed && parsed->is_object()) ids = attachmentIDs(*parsed, "attachmentId");
  if (!ids || ids->first.empty() || ids->second.empty()) {
    (void)writeError(req.ID, rpc::kInvalidParams, "sessionId and attachmentId are required");
    return;
  }
  const auto& [session_id, attachment_id] = *ids;
  const auto settings = catalogSnapshot().settings;
  if (!settings) {
    (void)writeResponse(req.ID, nullptr,
                        attachmentError(rpc::kServerError, "ACP settings are unavailable",
                                        "attachment_unavailable"));
    return;
  }
  auto service = hub::NewAttachmentService(settings->GetSessionDir(), hub::kMaxImageBytes,
                                           hub::kMaxFileBytes, hub::kAttachmentRetention);
  if (!service) {
    (void)writeResponse(
        req.ID, nullptr,
        attachmentError(rpc::kServerError, service.error().message(), "attachment_unavailable"));
    return;
  }
  // Serves both the lookup and the opening, so the same cause gives the same code whichever step
  // meets it.
  auto openFailure = [&](const Error& err) {
    if (IsError(err, db::ErrNoRows)) {
      return attachmentError(
          rpc::kServerError,
          Sprintf("attachment %s is not available for session %s", attachment_id, session_id),
          "attachment_not_found");
    }
    // Expiry is recognised by the word in the service's message. If that wording changes, the
    // error falls through to "attachment_unavailable".
    if (err.message().find("expired") != std::string::npos) {
      return attachmentError(rpc::kServerError, Sprintf("attachment %s has expired", attachment_id),
                             "attachment_expired");
    }
    return attachmentError(rpc::kServerError,
                           Errorf("open attachment %s: %v", attachment_id, err).message(),
                           "attachment_unavailable");
  };
  // The stored size is tested before anything is read: opening verifies the digest, which
  // would read an oversized file in full.
  auto record = (*service)->Get(Context::Background(), session_id, attachment_id);
  if (!record) {
    (void)writeResponse(req.ID, nullptr, openFailure(record.error()));
    return;
  }
  if (record->Bytes > kAttachmentFetchLimit) {
    (void)writeResponse(req.ID, nullptr, attachmentTooLarge(attachment_id, record->Bytes));
    return;
  }
  auto opened = (*service)->Open(Context::Background(), session_id, attachment_id);
  if (!opened) {
    (void)writeResponse(req.ID, nullptr, openFailure(opened.error()));
    return;
  }
  const hub::SessionAttachment& rec = opened->Record;
  // Opening returns its own copy of the record, which may differ from the one looked up before. It
  // is tested again because its size decides the reservation below.
  if (rec.Bytes > kAttachmentFetchLimit) {
    (void)writeResponse(req.ID, nullptr, attachmentTooLarge(attachment_id, rec.Bytes));
    return;
  }
  // A request without an id is a JSON-RPC notification and gets no reply. The id is otherwise put
  // into the line as raw JSON, so a number stays a number and a string keeps its quotes.
  const std::string_view raw_id = TrimASCIISpace(req.ID);
  if (raw_id.empty()) return;
  // The reply is built as text with the file's Base64 streamed into it, so the content is
  // held once, as the line, and never beside its bytes or in copies of a JSON tree.
  std::string line = WriteJSON(ordered_json{{"jsonrpc", "2.0"},
                                            {"id", RawJSON(std::string(raw_id))},
                                            {"result",
                                             {{"filename", rec.Filename},
                                              {"mediaType", rec.MediaType},
                                              {"size", rec.Bytes},
                                              {"contentBase64", ""}}}});
  // These are the closing quote of `contentBase64` and the two closing braces. The cut works
  // because that member is the last of `result` and `result` the last of the reply; a member added
  // after either would break it.
  constexpr std::string_view kTail = "\"}}";
  line.resize(line.size() - kTail.size());
  // Base64 takes 4 characters for each started group of 3 bytes: 10 bytes give 12 / 3 * 4 = 16.
  // Reserving once avoids copying a large line as it grows.
  line.reserve(line.size() + static_cast<size_t>(rec.Bytes + 2) / 3 * 4 + kTail.size());
  // The Base64 alphabet has no character that JSON must escape, so it can go between the quotes as
  // it is.
  auto read = appendFileBase64(opened->File->fd(), kAttachmentFetchLimit, line);
  // The line may already hold part of the content. It is dropped, and a separate error reply is
  // built.
  if (!read) {
    (void)writeResponse(
        req.ID, nullptr,
        attachmentError(rpc::kServerError,
                        Errorf("read attachment %s: %v", attachment_id, read.error()).message(),
                        "attachment_unavailable"));
    return;
  }
  // The file can have grown after its size was recorded. The extra byte read shows this without
  // reading the rest.
  if (*read > kAttachmentFetchLimit) {
    (void)writeResponse(req.ID, nullptr, attachmentTooLarge(attachment_id, *read));
    return;
  }
  line.append(kTail);
  (void)w.WriteLine(line);
}

void server::replayGeneratedArtifacts(std::string_view raw_id) {
  const auto settings = catalogSnapshot().settings;
  const std::string session_id(TrimSpace(raw_id));
  if (!settings || session_id.empty()) return;
  auto artifacts = quarn::session::ListGeneratedArtifacts(Context::Background(),
                                                          settings->GetSessionDir(), session_id);
  if (!artifacts) {
    // There is no request to answer here, so a failed listing is logged and the replay ends.
    acpLogf("[acp] list generated artifacts for %s: %v", session_id, artifacts.error());
    return;
  }
  for (const auto& a : *artifacts) {
    // The update carries the artifact's description without its content, which keeps a replay of
    // many files small.
    ordered_json update = {{"sessionUpdate", "artifact"}, {"status", "generated"}};
    update["artifactId"] = a.ID;
    update["filename"] = a.Filename;
    update["kind"] = a.Kind;
    update["mediaType"] = a.MediaType;
    update["size"] = a.Bytes;
    SetUnlessEmpty(update, "runId", a.RunID);
    (void)notify(session_id, update);
  }
}

}  // namespace quarn::acp::server
