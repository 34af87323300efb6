// Work on one knowledge base's index through the server's service: start a scan, query the
// active snapshot, read the index runs, drop the index and list the indexed files.
#include <algorithm>

#include "internal/acp/manage/knowledge_bases.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

namespace kb = agentruntime::knowledge;

// Every -32602 raised directly in these handlers for a missing or malformed id, query or runId
// goes through here with the data code "invalid_params"; ids decoded by manageKnowledgeBaseID
// bring their own error.
rpc::RPCError KnowledgeIndexInvalid(std::string message) {
  return manageRPCError(rpc::kInvalidParams, std::move(message), "invalid_params");
}

// The service, or the -32000 answer that it cannot be had.
std::expected<std::shared_ptr<kb::KnowledgeBaseService>, rpc::RPCError> KnowledgeService(
    Host& host) {
  auto service = host.knowledgeBaseService();
  if (!service) {
    return std::unexpected(
        manageRPCError(rpc::kServerError, service.error().message(), "knowledge_base_unavailable"));
  }
  // A successful lookup can still hold a null pointer. Turning that into an error here is what
  // lets the handlers dereference the service after a single check.
  if (!*service) {
    return std::unexpected(manageRPCError(rpc::kServerError, "knowledge base service is nil",
                                          "knowledge_base_unavailable"));
  }
  return *service;
}

// The string members and the optional integer "limit" of a params record; none when a member
// does not decode.
struct KnowledgeIndexParams {
  std::string id, query, runId;
  std::optional<std::int64_t> limit;
};
// Missing members keep their defaults, and strings are trimmed, so a caller sees absent, null and
// blank text alike as empty: " kb-1 " becomes "kb-1" and "   " becomes "". One undecodable member
// rejects the whole record, even a member the calling handler does not use.
std::optional<KnowledgeIndexParams> DecodeKnowledgeIndexParams(std::string_view text) {
  auto object = DecodeRawObject(TrimASCIISpace(text));
  if (!object) return std::nullopt;
  KnowledgeIndexParams out;
  // Pairs each member name with the field it fills. Names match without regard to ASCII case, so
  // "runid" also reaches runId.
  for (const auto& [key, target] : {std::pair<std::string_view, std::string*>{"id", &out.id},
                                    {"query", &out.query},
                                    {"runId", &out.runId}}) {
    const ordered_json* raw = FindRawMemberFold(*object, key);
    if (raw == nullptr) continue;
    auto decoded = manageDecodeOptionalString(RawText(*raw));
    if (!decoded) return std::nullopt;
    *target = std::string(TrimSpace(decoded->value));
  }
  if (const ordered_json* raw = FindRawMemberFold(*object, "limit")) {
    auto parsed = ParseJSON(RawText(*raw));
    if (!parsed) return std::nullopt;
    // An explicit null leaves limit unset, the same as leaving the member out; a value that is not
    // an integer rejects the record.
    if (!parsed->is_null()) {
      auto value = GetInt(*parsed);
      if (!value) return std::nullopt;
      out.limit = *value;
    }
  }
  return out;
}

}  // namespace

void handleManageKnowledgeBasesScan(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto id = manageKnowledgeBaseID(req.Params);
  if (!id) return reply.Error(id.error());
  auto service = KnowledgeService(host);
  if (!service) return reply.Error(service.error());
  // Read before starting: a request that finds a job running queues the one follow-up run.
  std::shared_ptr<kb::KnowledgeIndexJob> current = (*service)->IndexJob(*id);
  // The base may have no job at all, so the pointer is tested first. A finished job does not count
  // as running, and the answer then says alreadyRunning false.
  const bool already_running = current && !current->Done().IsDone();
  auto job = (*service)->StartIndex(Context::Background(), *id, "acp");
  if (!job) return reply.Error(manageKnowledgeBaseRPCError(job.error()));
  // The answer goes out once StartIndex has accepted the work and does not wait for the scan to
  // end. The status is therefore the fixed text "indexing", and the progress is a snapshot taken
  // at this moment.
  reply.Result({{"started", true},
                {"alreadyRunning", already_running},
                {"id", *id},
                {"status", "indexing"},
                {"indexing", kb::KnowledgeIndexJob::Progress(job->get())}});
}

void handleManageKnowledgeBasesQuery(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto params = DecodeKnowledgeIndexParams(req.Params);
  // Params that do not decode get the same answer as params that lack a required member, so the
  // null check has to come before the fields are read.
  if (!params || params->id.empty() || params->query.empty()) {
    return reply.Error(KnowledgeIndexInvalid("id and query are required"));
  }
  std::int64_t limit = params->limit.value_or(0);
  // Anything below 1, including an absent limit, becomes 8, and the next line caps the rest at 20:
  // 0 and -3 give 8, 12 stays 12, 500 gives 20. Doing this in 64 bits before the cast to int means
  // a huge limit cannot wrap.
  if (limit < 1) limit = 8;
  limit = std::min<std::int64_t>(limit, 20);
  auto service = KnowledgeService(host);
  if (!service) return reply.Error(service.error());
  auto result =
      (*service)->Query(Context::Background(), params->id, params->query, static_cast<int>(limit));
  if (!result) return reply.Error(manageKnowledgeBaseRPCError(result.error()));
  reply.Result({{"query", *result}});
}

void handleManageKnowledgeBasesRunsList(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto params = DecodeKnowledgeIndexParams(req.Params);
  if (!params || params->id.empty()) return reply.Error(KnowledgeIndexInvalid("id is required"));
  auto service = KnowledgeService(host);
  if (!service) return reply.Error(service.error());
  // Unlike the query method, this one passes the limit on as it came, with 0 standing for an
  // absent one; the service decides what such values mean.
  auto runs = (*service)->IndexRuns(Context::Background(), params->id, params->limit.value_or(0));
  if (!runs) return reply.Error(manageKnowledgeBaseRPCError(runs.error()));
  // Created as an array explicitly, because a default ordered_json that receives no elements would
  // be written as null instead of [].
  ordered_json list = ordered_json::array();
  for (const kb::KnowledgeIndexRun& run : *runs) list.push_back(run);
  reply.Result({{"runs", std::move(list)}});
}

void handleManageKnowledgeBasesRunsGet(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto params = DecodeKnowledgeIndexParams(req.Params);
  if (!params || params->id.empty() || params->runId.empty()) {
    return reply.Error(KnowledgeIndexInvalid("id and runId are required"));
  }
  auto service = KnowledgeService(host);
  if (!service) return reply.Error(service.error());
  auto run = (*service)->IndexRun(Context::Background(), params->id, params->runId);
  if (!run) return reply.Error(manageKnowledgeBaseRPCError(run.error()));
  reply.Result({{"run", *run}});
}

void handleManageKnowledgeBasesClear(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto id = manageKnowledgeBaseID(req.Params);
  if (!id) return reply.Error(id.error());
  auto service = KnowledgeService(host);
  if (!service) return reply.Error(service.error());
  // Success is reported only after the service has returned without error; a failure goes through
  // the shared mapping, so known knowledge base errors keep their own data codes.
  if (Status st = (*service)->ClearIndex(Context::Background(), *id); !st) {
    return reply.Error(manageKnowledgeBaseRPCError(st.error()));
  }
  reply.Result({{"cleared", true}, {"id", *id}});
}

void handleManageKnowledgeBasesSourcesList(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto id = manageKnowledgeBaseID(req.Params);
  if (!id) return reply.Error(id.error());
  auto service = KnowledgeService(host);
  if (!service) return reply.Error(service.error());
  auto sources = (*service)->Sources(Context::Background(), *id);
  if (!sources) return reply.Error(manageKnowledgeBaseRPCError(sources.error()));
  // As with the runs, an explicit array makes a base with no indexed files answer [] rather than
  // null.
  ordered_json list = ordered_json::array();
  for (const session::KnowledgeSource& source : *sources) list.push_back(source);
  reply.Result({{"sources", std::move(list)}});
}

}  // namespace quarn::acp::manage
