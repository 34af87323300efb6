// Failed IM deliveries of the sessions database: the list, and a retry that reopens a failed
// operation for whatever delivery worker runs on that database. Nothing is sent from here.
#include "internal/acp/manage/skillhub.hpp"
#include "internal/session/delivery_lifecycle.hpp"
#include "internal/session/delivery_plan.hpp"
#include "internal/session/delivery_store.hpp"
#include "internal/util/context.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

// Exact match on two codes. The list's retryable flag and the retry handler's gate both ask here,
// so a code added or dropped changes what clients are offered and what is accepted together.
bool RetryableDeliveryCode(std::string_view code) {
  return code == "delivery_retries_exhausted" || code == "transport_error";
}

// The host's catalog snapshot is asked first. Settings are loaded afresh when the snapshot holds
// none or its directory is blank, and that second answer is returned as it is. A load failure
// reaches the client as manage_unavailable.
Result<std::string> manageDeliveriesSessionDir(Host& host) {
  if (auto settings = host.catalogSnapshot().settings) {
    std::string dir = settings->GetSessionDir();
    if (!TrimSpace(dir).empty()) return dir;
  }
  auto settings = QUARN_TRY(manageSettings());
  return settings.GetSessionDir();
}

// One record serves both handlers: the list reads sessionId and limit, the retry reads
// operationId.
struct DeliveriesRequest {
  std::string sessionId;
  int limit = 0;
  std::string operationId;
};

Status ReadOver(const ordered_json& object, DeliveriesRequest& out) {
  QUARN_TRY(ReadField(object, "sessionId", out.sessionId));
  QUARN_TRY(ReadField(object, "limit", out.limit));
  QUARN_TRY(ReadField(object, "operationId", out.operationId));
  return Ok();
}

// Blank params give the default record, an empty sessionId and operationId with limit 0. An object
// or a literal null goes on to be read; an array such as [] or text that does not parse gives
// nullopt, which both handlers turn into invalid_params.
std::optional<DeliveriesRequest> DecodeDeliveriesRequest(std::string_view raw) {
  DeliveriesRequest out;
  raw = TrimASCIISpace(raw);
  if (raw.empty()) return out;
  auto doc = ParseJSON(raw);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  if (!ReadJSONValue(*doc, out)) return std::nullopt;
  return out;
}

rpc::RPCError DeliveryRPCError(std::string message, std::string_view code) {
  return manageRPCError(rpc::kServerError, std::move(message), code);
}

}  // namespace

void handleManageDeliveriesList(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto request = DecodeDeliveriesRequest(req.Params);
  if (!request) {
    return reply.Error(
        manageRPCError(rpc::kInvalidParams, "params must be an object", "invalid_params"));
  }
  auto dir = manageDeliveriesSessionDir(host);
  if (!dir) return reply.Error(DeliveryRPCError(dir.error().message(), "manage_unavailable"));
  // The session filter and the limit go to the store as they came, so blank params ask with an
  // empty session and a limit of 0.
  auto rows = session::ListDeliveryFailures(Context::Background(), *dir, request->sessionId,
                                            request->limit);
  if (!rows) return reply.Error(DeliveryRPCError(rows.error().message(), "deliveries_unavailable"));
  ordered_json list = ordered_json::array();
  for (const auto& row : *rows) {
    list.push_back({{"operationId", row.OperationID},
                    {"intentId", row.IntentID},
                    {"sessionId", row.SessionID},
                    {"runId", row.RunID},
                    {"platform", row.Platform},
                    {"targetId", row.TargetID},
                    {"operationKind", row.OperationKind},
                    {"status", row.Status},
                    {"failureCode", row.FailureCode},
                    {"attemptCount", row.AttemptCount},
                    {"updatedAt", FormatRFC3339Nano(row.UpdatedAt.UTC())},
                    {"retryable", RetryableDeliveryCode(row.FailureCode)}});
  }
  // The size is taken before the next line moves the list into the reply; read afterwards, it
  // would no longer count the rows.
  const std::size_t count = list.size();
  reply.Result({{"deliveries", std::move(list)}, {"count", count}});
}

void handleManageDeliveriesRetry(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto request = DecodeDeliveriesRequest(req.Params);
  // Trimming serves the blank test alone. The id is looked up and echoed with whatever spaces the
  // client sent.
  if (!request || TrimSpace(request->operationId).empty()) {
    return reply.Error(
        manageRPCError(rpc::kInvalidParams, "operationId is required", "invalid_params"));
  }
  const std::string& id = request->operationId;
  auto dir = manageDeliveriesSessionDir(host);
  if (!dir) return reply.Error(DeliveryRPCError(dir.error().message(), "manage_unavailable"));
  // The operation is read before anything is reopened, so that a refusal can name its reason:
  // missing, unreadable, not in the failed state, or failed for good.
  auto op = session::GetDeliveryOperation(Context::Background(), *dir, id);
  if (!op) {
    // A missing row gets its own code; other store errors are reported as manage_unavailable.
    if (IsError(op.error(), session::ErrDeliveryOperationNotFound)) {
      return reply.Error(DeliveryRPCError(Sprintf("delivery operation %s does not exist", id),
                                          "delivery_not_found"));
    }
    return reply.Error(DeliveryRPCError(
        Sprintf("delivery operation %s is not readable: %s", id, op.error().message()),
        "manage_unavailable"));
  }
  // Status is judged before the failure code, so an operation in another state is reported with
  // that state and its code is not looked at.
  if (op->Status != "failed") {
    return reply.Error(DeliveryRPCError(
        Sprintf("delivery operation %s is %s, only a failed operation can be retried", id,
                op->Status),
        "delivery_not_reopenable"));
  }
  if (!RetryableDeliveryCode(op->FailureCode)) {
    return reply.Error(DeliveryRPCError(
        Sprintf("delivery operation %s failed permanently (%s)", id, op->FailureCode),
        "delivery_not_retryable"));
  }
  auto reopened =
      session::ReopenFailedDeliveryOperation(Context::Background(), *dir, id, Time::Now());
  if (!reopened) {
    return reply.Error(DeliveryRPCError(reopened.error().message(), "delivery_retry_failed"));
  }
  // The reply passes on what the store returned instead of a fixed true, so clients should read
  // retried and not take the absence of an error as proof.
  reply.Result({{"operationId", id}, {"retried", *reopened}});
}

}  // namespace quarn::acp::manage
