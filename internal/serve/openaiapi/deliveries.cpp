// Failed IM deliveries (list and retry) and the download of provider-held file attachments.
#include "internal/serve/openaiapi/deliveries.hpp"

#include <algorithm>
#include <charconv>

#include "internal/provider/message_ops.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/delivery_lifecycle.hpp"
#include "internal/session/delivery_plan.hpp"
#include "internal/session/delivery_store.hpp"
#include "internal/session/paging.hpp"
#include "internal/util/mime_sniff.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::serve::openaiapi {

namespace {

constexpr size_t kRetryBodyLimit = 4096;
// HandleAttachmentAPI takes a page with fewer rows than this as the end of the log.
constexpr int64_t kAttachmentPage = 500;
constexpr std::string_view kAttachmentPrefix = "/api/attachments/";

// The listing and the retry route share this test, so the flag shown to a client agrees with what
// a retry will accept. A code not named here, the empty one included, counts as permanent.
bool retryableDeliveryFailure(std::string_view code) {
  return code == "delivery_retries_exhausted" || code == "transport_error";
}

ordered_json deliveryFailureJSON(const quarn::session::DeliveryFailure& f) {
  return {{"operationId", f.OperationID},
          {"intentId", f.IntentID},
          {"sessionId", f.SessionID},
          {"runId", f.RunID},
          {"platform", f.Platform},
          {"targetId", f.TargetID},
          {"operationKind", f.OperationKind},
          {"status", f.Status},
          {"failureCode", f.FailureCode},
          {"attemptCount", f.AttemptCount},
          {"updatedAt", FormatRFC3339Nano(f.UpdatedAt.UTC())},
          {"retryable", retryableDeliveryFailure(f.FailureCode)}};
}

}  // namespace

// The result goes into a reply header. A provided type needs a slash to be believed, so "plain"
// falls through to sniffing, and a value with a line break is dropped because it could start a
// header of its own.
std::string attachmentMediaType(std::string_view provided, std::string_view data) {
  // Without a semicolon, find gives npos and substr keeps the whole value.
  std::string_view t = provided.substr(0, provided.find(';'));
  t = TrimSpace(t);
  if (!t.empty() && t.find('/') != std::string_view::npos &&
      t.find_first_of("\r\n") == std::string_view::npos) {
    return std::string(t);
  }
  return DetectContentType(data.substr(0, std::min<size_t>(512, data.size())));
}

// The name ends up between quotes in Content-Disposition, so quotes and line breaks are dropped.
// Separators turn into underscores: a/b\c"d.txt becomes a_b_cd.txt.
std::string attachmentFilename(std::string_view provided, std::string_view reference) {
  std::string name;
  for (char c : TrimSpace(provided)) {
    if (c == '\\' || c == '/') {
      name += '_';
    } else if (c != '\r' && c != '\n' && c != '"' && c != '\0') {
      name += c;
    }
  }
  // This comes after the filter because dropping characters can leave nothing or a bare dot. The
  // reference is taken unfiltered, so callers must have validated it, as HandleAttachmentAPI does.
  if (name.empty() || name == "." || name == "..") name = std::string(reference);
  // The cut comes last so that it bounds the reference too.
  if (name.size() > 180) name.resize(180);
  return name;
}

void Server::HandleDeliveryFailuresAPI(httpserver::ResponseWriter& w,
                                       const httpserver::Request& r) {
  if (r.method != "GET") {
    w.WriteHeader(405);
    return;
  }
  const std::string dir = SessionDir();
  if (!Settings()) return writeError(w, 503, "server is not ready", "server_error");
  URLQuery query = ParseURLQuery(r.query);
  const std::string session_id(TrimSpace(FirstQueryValue(query, "session_id")));
  const std::string limit_text(TrimSpace(FirstQueryValue(query, "limit")));
  int64_t limit = 0;
  if (!limit_text.empty()) {
    auto [end, ec] =
        std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), limit);
    // from_chars stops at the first character it cannot use, so "1.5" reads as 1 and is refused
    // only because the end was not reached. "-1" parses fully and needs the sign check, and a
    // number too large for 64 bits sets the error code.
    if (ec != std::errc() || end != limit_text.data() + limit_text.size() || limit < 0) {
      return writeError(w, 400, "limit must be a non-negative integer", "invalid_request_error");
    }
  }
  // The store caps every listing at 200 rows.
  int capped = limit > 200 ? 0 : static_cast<int>(limit);
  // Zero stands for no limit of the client's own. It is passed for a missing limit, for 0 and for
  // anything above 200, which also keeps the conversion to int in range.
  auto rows = quarn::session::ListDeliveryFailures(r.ctx, dir, session_id, capped);
  if (!rows) return writeError(w, 500, rows.error(), "server_error");
  ordered_json list = ordered_json::array();
  for (const auto& f : *rows) list.push_back(deliveryFailureJSON(f));
  writeJSON(w, 200, {{"deliveries", list}, {"count", rows->size()}});
}

// The operation is read and checked first, then reopened in a separate store call. Another request
// may get in between, so the checks only pick a fitting message, and `retried` reports what the
// store itself decided.
void Server::HandleDeliveryRetryAPI(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (r.method != "POST") {
    w.WriteHeader(405);
    return;
  }
  const std::string dir = SessionDir();
  if (!Settings()) return writeError(w, 503, "server is not ready", "server_error");
  std::string_view body = r.body;
  // A longer body is cut and not refused. JSON cut in the middle no longer parses and so ends in
  // the answer for a missing operationId.
  body = body.substr(0, std::min(body.size(), kRetryBodyLimit));
  std::string id;
  // A parse failure, a document that is no object and an id that is no string all leave `id`
  // empty, so a single 400 below answers them.
  if (auto doc = ParseJSON(body); doc && doc->is_object()) {
    if (auto it = doc->find("operationId"); it != doc->end() && it->is_string()) {
      id = std::string(TrimSpace(it->get<std::string>()));
    }
  }
  if (id.empty()) return writeError(w, 400, "operationId is required", "invalid_request_error");
  auto op = quarn::session::GetDeliveryOperation(r.ctx, dir, id);
  if (!op) {
    // Only the store's own not-found error becomes 404; reporting other read errors that way would
    // tell the client that an existing operation is gone.
    if (IsError(op.error(), quarn::session::ErrDeliveryOperationNotFound)) {
      return writeError(w, 404, Sprintf("delivery operation %s does not exist", id), "not_found");
    }
    return writeError(w, 500, Sprintf("delivery operation %s is not readable: %v", id, op.error()),
                      "server_error");
  }
  // Status is tested before the failure code, so a delivered or uncertain operation is told its
  // state and is not called a permanent failure.
  if (op->Status != "failed") {
    return writeError(w, 409,
                      Sprintf("delivery operation %s is %s, only a failed operation can be retried",
                              id, op->Status),
                      "invalid_request_error");
  }
  if (!retryableDeliveryFailure(op->FailureCode)) {
    return writeError(w, 409,
                      Sprintf("delivery operation %s failed permanently (%s)", id, op->FailureCode),
                      "invalid_request_error");
  }
  auto reopened = quarn::session::ReopenFailedDeliveryOperation(r.ctx, dir, id, Time::Now().UTC());
  if (!reopened) return writeError(w, 500, reopened.error(), "server_error");
  writeJSON(w, 200, {{"operationId", id}, {"retried", *reopened}});
}

// The provider is asked only for a reference found in the log of the named session, so a
// well-formed reference from elsewhere ends in 404 without a download.
void Server::HandleAttachmentAPI(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (r.method != "GET") {
    w.WriteHeader(405);
    return;
  }
  std::string reference;
  if (r.path.starts_with(kAttachmentPrefix)) {
    // Decoding comes before validation so that the validator sees an escaped slash: "a%2Fb"
    // arrives there as "a/b". An escape that cannot be decoded leaves the reference empty.
    if (auto decoded = PathUnescape(r.path.substr(kAttachmentPrefix.size()))) {
      reference = std::move(*decoded);
    }
  }
  if (reference.empty()) {
    return writeError(w, 400, "attachment reference required", "invalid_request_error");
  }
  if (!provider::ValidateAttachmentReferenceForResolver(reference)) {
    return writeError(w, 400, "invalid attachment reference", "invalid_request_error");
  }
  URLQuery query = ParseURLQuery(r.query);
  const std::string session_id(TrimSpace(FirstQueryValue(query, "session_id")));
  const std::string dir = SessionDir();
  if (session_id.empty() || !Settings()) {
    return writeError(w, 400, "session_id is required", "invalid_request_error");
  }
  auto where = findSessionWorkDir(session_id);
  // A lookup that fails, as for an id live in two work directories, is 500; a lookup that works
  // but finds no session is 404.
  if (!where) return writeError(w, 500, where.error(), "server_error");
  if (!where->second) return writeError(w, 404, "session not found", "not_found");

  std::optional<provider::Attachment> archived;
  // Walks the log forward by sequence number until the attachment is found or a short page ends
  // it. With 511 messages and the file in the last one, the first page brings 500 and the second
  // 11.
  for (int64_t after = 0; !archived;) {
    auto page = quarn::session::ListSessionMessagesAfter(dir, session_id, after, kAttachmentPage);
    // A read error is not "not archived": the file may well be there.
    if (!page) {
      return writeError(w, 500, Sprintf("attachment lookup failed: %v", page.error()),
                        "server_error");
    }
    for (const auto& m : *page) {
      // `after` must move past the rows already seen, or the next call would return the same page
      // again. Taking the maximum makes this independent of the order within a page.
      after = std::max(after, m.Seq);
      for (const auto& a : m.Message.Attachments) {
        if (a.Kind == "file" && a.ProviderRef == reference) {
          archived = a;
          break;
        }
      }
      if (archived) break;
    }
    // When the log holds an exact multiple of 500 messages, one more page is read, and being empty
    // it ends the loop.
    if (static_cast<int64_t>(page->size()) < kAttachmentPage) break;
  }
  if (!archived) {
    return writeError(w, 404, "attachment is not archived for this session", "not_found");
  }

  std::shared_ptr<provider::Provider> p = Provider();
  // The metadata resolver is preferred because it receives the whole archived attachment,
  // including metadata such as a container id; the other one gets only the reference.
  auto* with_meta = p ? provider::As<provider::AttachmentMetadataResolver>(*p) : nullptr;
  auto* by_ref = p ? provider::As<provider::AttachmentResolver>(*p) : nullptr;
  if (!with_meta && !by_ref) {
    return writeError(w, 501, "the active provider cannot download attachments",
                      "capability_error");
  }
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, std::chrono::seconds(30));
  auto content = with_meta ? with_meta->ResolveAttachmentWithMetadata(ctx, *archived)
                           : by_ref->ResolveAttachment(ctx, reference);
  // This runs before the error branch, so a failed download cancels its context too.
  cancel();
  if (!content) {
    return writeError(w, 502, Sprintf("download attachment: %v", content.error()),
                      "upstream_error");
  }
  w.SetHeader("Content-Type", attachmentMediaType(content->MediaType, content->Data));
  w.SetHeader("Content-Length", std::to_string(content->Data.size()));
  w.SetHeader("Cache-Control", "no-store");
  // Provider content may be HTML. If a browser shows it anyway, this policy blocks its scripts and
  // outside resources, and nosniff below holds the browser to the declared type.
  w.SetHeader("Content-Security-Policy", "default-src 'none'; sandbox");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Disposition",
              "attachment; filename=\"" + attachmentFilename(content->Filename, reference) + "\"");
  // The status goes out after the headers, because they must come before it is sent.
  w.WriteHeader(200);
  w.Write(content->Data);
}

}  // namespace quarn::serve::openaiapi
