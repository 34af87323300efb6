// Expert bundles of the global and project layers: list, read, create, update and delete
// through the bundle manager, which writes through a staged copy.
#include <algorithm>

#include "internal/acp/manage/skillhub.hpp"
#include "internal/expert/center.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

// An empty bundle optional stands for absent or null, which lets the write handlers refuse both
// alike.
struct ExpertsRequest {
  std::string cwd;
  std::string scope;
  std::string name;
  std::optional<ordered_json> bundle;
  ordered_json meta;
};

Status ReadOver(const ordered_json& object, ExpertsRequest& out) {
  QUARN_TRY(ReadField(object, "cwd", out.cwd));
  QUARN_TRY(ReadField(object, "scope", out.scope));
  QUARN_TRY(ReadField(object, "name", out.name));
  if (const ordered_json* bundle = FindKeyFold(object, "bundle"); bundle && !bundle->is_null()) {
    out.bundle = *bundle;
  }
  // Kept in whatever shape it came; ExpertMetaMember copes with a value that is not an object.
  if (const ordered_json* meta = FindKeyFold(object, "_meta")) out.meta = *meta;
  return Ok();
}

// Blank params decode to the defaults, which is enough for the list: an empty scope means the
// global layer. Params that are neither an object nor null give nullopt.
std::optional<ExpertsRequest> DecodeExpertsRequest(std::string_view raw) {
  ExpertsRequest out;
  raw = TrimASCIISpace(raw);
  if (raw.empty()) return out;
  auto doc = ParseJSON(raw);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  if (!ReadJSONValue(*doc, out)) return std::nullopt;
  return out;
}

// Sorts errors by words in their message, with case counting, because the error carries no kind
// that is consulted here. A message such as "project scope requires a workspace cwd" becomes
// expert_invalid_request, and one with none of the words becomes expert_operation_failed.
// Rewording an error, here or in the bundle manager, can therefore change the code a client
// receives.
rpc::RPCError manageExpertRPCError(const Error& err) {
  const std::string message = err.message();
  static constexpr std::string_view kWords[] = {"scope", "invalid", "requires", "not found",
                                                "already exists"};
  const bool invalid = std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) {
    return message.find(w) != std::string::npos;
  });
  return invalid ? manageRPCError(rpc::kInvalidParams, message, "expert_invalid_request")
                 : manageRPCError(rpc::kServerError, message, "expert_operation_failed");
}

// The resolved target of a request. For the global scope cwd stays empty and the manager's
// ProjectDir is left at its default; for the project scope both hold the workspace directory.
struct ExpertLayer {
  expert::Manager manager;
  std::string scope;
  std::string cwd;
};

// The meta member of one key, or null.
const ordered_json* ExpertMetaMember(const ordered_json& meta, std::string_view key) {
  // The request's meta is null unless one was sent, so a value that is not an object counts as
  // having no members.
  if (!meta.is_object()) return nullptr;
  auto it = meta.find(key);
  return it == meta.end() || it->is_null() ? nullptr : &*it;
}

// An empty scope becomes global, and global returns before the workspace is looked at, so a cwd
// sent with it is ignored. Handlers must go on with the layer's scope and not the request's, which
// may still be empty.
Result<ExpertLayer> manageExpertManager(Host& host, const ExpertsRequest& request) {
  ExpertLayer layer;
  layer.scope = request.scope.empty() ? std::string(expert::kScopeGlobal) : request.scope;
  if (layer.scope == expert::kScopeGlobal) return layer;
  if (layer.scope != expert::kScopeProject) {
    return Fail(Sprintf("expert scope %q is not supported", request.scope));
  }
  // The host picks the workspace from the two meta members and the request's cwd; the first half
  // of its answer is the directory used.
  auto resolved = QUARN_TRY(host.resolveWorkspace(
      ExpertMetaMember(request.meta, "quarn"), ExpertMetaMember(request.meta, kManageDomainMetaKey),
      request.cwd, nullptr));
  // Stops a project request from going on with a blank ProjectDir. The wording contains "scope"
  // and "requires", so the client sees it as an invalid request.
  if (TrimSpace(resolved.first).empty()) return Fail("project scope requires a workspace cwd");
  layer.cwd = resolved.first;
  layer.manager.ProjectDir = resolved.first;
  return layer;
}

// The flag decides how an empty list looks on the wire: null for the experts of one scope, [] for
// the effective ones. Clients see the difference, so keep it.
ordered_json ExpertSummariesJSON(const std::vector<expert::Summary>& summaries,
                                 bool null_when_empty) {
  if (summaries.empty() && null_when_empty) return nullptr;
  ordered_json list = ordered_json::array();
  for (const auto& s : summaries) list.push_back(expert::ToJSON(s));
  return list;
}

// Decodes the request of a method that needs a bundle name or a bundle; answers the refusal.
std::optional<ExpertsRequest> ExpertRequestWith(const rpc::rpcRequest& req, Reply& reply,
                                                bool needs_bundle) {
  auto request = DecodeExpertsRequest(req.Params);
  // The decoded request is tested first, since the fields may not be touched on nullopt. A name of
  // spaces counts as missing.
  const bool ok =
      request && (needs_bundle ? request->bundle.has_value() : !TrimSpace(request->name).empty());
  if (!ok) {
    reply.Error(manageRPCError(rpc::kInvalidParams,
                               needs_bundle ? "bundle is required" : "name is required",
                               "invalid_params"));
    // By now the refusal has been sent. The caller must return at once, as a second answer trips
    // the assertion in Reply.
    return std::nullopt;
  }
  return request;
}

// Create and update differ in the single manager call below. The request's name field is not read
// here; the bundle is all the manager gets besides the scope.
void WriteExpertBundle(Host& host, const rpc::rpcRequest& req, Reply& reply, bool update) {
  auto request = ExpertRequestWith(req, reply, true);
  if (!request) return;
  expert::ManagedBundle bundle;
  // A bundle that was sent but does not read into the record gets the same answer as a missing
  // one.
  if (!ReadJSONValue(*request->bundle, bundle)) {
    return reply.Error(manageRPCError(rpc::kInvalidParams, "bundle is required", "invalid_params"));
  }
  auto layer = manageExpertManager(host, *request);
  if (!layer) return reply.Error(manageExpertRPCError(layer.error()));
  auto written = update ? layer->manager.Update(layer->scope, bundle)
                        : layer->manager.Create(layer->scope, bundle);
  if (!written) return reply.Error(manageExpertRPCError(written.error()));
  // Returns the bundle as the manager handed it back, not the one from the request.
  reply.Result(
      {{"scope", layer->scope}, {"cwd", layer->cwd}, {"bundle", expert::ToJSON(*written)}});
}

}  // namespace

// Answers with two views: experts holds the chosen scope alone, while effectiveExperts is what a
// Center built on the same project directory lists. For the global scope that directory is the
// manager's default.
void handleManageExpertsList(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto request = DecodeExpertsRequest(req.Params);
  if (!request) {
    return reply.Error(manageRPCError(rpc::kInvalidParams, "invalid params", "invalid_params"));
  }
  auto layer = manageExpertManager(host, *request);
  if (!layer) return reply.Error(manageExpertRPCError(layer.error()));
  auto listed = layer->manager.ListScope(layer->scope);
  if (!listed) return reply.Error(manageExpertRPCError(listed.error()));
  expert::Center center(layer->manager.ProjectDir);
  reply.Result({{"scope", layer->scope},
                {"cwd", layer->cwd},
                {"experts", ExpertSummariesJSON(*listed, true)},
                {"effectiveExperts", ExpertSummariesJSON(center.List(), false)}});
}

void handleManageExpertsGet(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto request = ExpertRequestWith(req, reply, false);
  if (!request) return;
  auto layer = manageExpertManager(host, *request);
  if (!layer) return reply.Error(manageExpertRPCError(layer.error()));
  // The name is trimmed here because the earlier check only made sure that something is left after
  // trimming.
  auto bundle = layer->manager.Get(layer->scope, TrimSpace(request->name));
  if (!bundle) return reply.Error(manageExpertRPCError(bundle.error()));
  reply.Result({{"scope", layer->scope}, {"cwd", layer->cwd}, {"bundle", expert::ToJSON(*bundle)}});
}

void handleManageExpertsCreate(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  WriteExpertBundle(host, req, reply, false);
}

void handleManageExpertsUpdate(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  WriteExpertBundle(host, req, reply, true);
}

void handleManageExpertsDelete(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto request = ExpertRequestWith(req, reply, false);
  if (!request) return;
  auto layer = manageExpertManager(host, *request);
  if (!layer) return reply.Error(manageExpertRPCError(layer.error()));
  // The trimmed name is what gets deleted and what the reply echoes, so a client that sent " a "
  // reads back "a".
  const std::string name(TrimSpace(request->name));
  if (auto deleted = layer->manager.Delete(layer->scope, name); !deleted) {
    return reply.Error(manageExpertRPCError(deleted.error()));
  }
  reply.Result({{"deleted", true}, {"scope", layer->scope}, {"cwd", layer->cwd}, {"name", name}});
}

}  // namespace quarn::acp::manage
