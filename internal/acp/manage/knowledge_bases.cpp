// Knowledge bases as an editor sees them: the error mapping, the view of one base, the list
// and get methods, and create, update and delete with the checks only the running system can
// make (provider and model configured, mode, thinking level, schedule).
#include "internal/acp/manage/knowledge_bases.hpp"

#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/session/config.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

namespace kb = agentruntime::knowledge;

// Reports a request whose shape is wrong, under the shared code "invalid_params". The value checks
// further down use codes of their own, such as "knowledge_base_mode_invalid".
rpc::RPCError KnowledgeInvalidParams(std::string message) {
  return manageRPCError(rpc::kInvalidParams, std::move(message), "invalid_params");
}

// The editable members a request sent; absent ones stay unset so an update keeps the stored
// value. A JSON null leaves a text or flag unchanged and clears the ignore list.
struct KnowledgeBaseMutation {
  // An unset text and an empty one mean different things: unset keeps the stored value, while an
  // empty string overwrites it.
  std::optional<std::string> name, rootDir, preprocessProfile, provider, model, mode, thinkingLevel,
      schedule;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> ignoreGlobs;
};

// Returns nullopt only for malformed input, which the handlers answer as invalid params. A missing
// or null object is not an error but a mutation with nothing set, so an update carrying only an id
// writes the stored values back after validating them.
std::optional<KnowledgeBaseMutation> DecodeKnowledgeBaseMutation(const ordered_json* raw) {
  KnowledgeBaseMutation m;
  if (raw == nullptr) return m;
  const std::string text = RawText(*raw);
  if (TrimASCIISpace(text) == "null") return m;
  auto object = DecodeRawObject(text);
  if (!object) return std::nullopt;
  // Pairs the wire names with the fields of m they fill. A new text member needs an entry here, a
  // field in the struct and an entry in the matching table of ApplyKnowledgeBaseMutation,
  // otherwise the sent value is dropped silently.
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"name", &m.name},
      {"rootDir", &m.rootDir},
      {"preprocessProfile", &m.preprocessProfile},
      {"provider", &m.provider},
      {"model", &m.model},
      {"mode", &m.mode},
      {"thinkingLevel", &m.thinkingLevel},
      {"schedule", &m.schedule}};
  for (const auto& [key, out] : texts) {
    const ordered_json* member = FindRawMemberFold(*object, key);
    if (member == nullptr) continue;
    const std::string member_text = RawText(*member);
    // Skipping leaves the optional unset, which is how null comes to keep the stored text. The
    // check must run before the decoder so that null is never taken for a sent value.
    if (TrimASCIISpace(member_text) == "null") continue;
    auto decoded = manageDecodeOptionalString(member_text);
    if (!decoded) return std::nullopt;
    *out = std::move(decoded->value);
  }
  // Handled apart from the table because it needs the boolean decoder. A null is skipped as for
  // the texts, and a value that does not decode rejects the whole mutation.
  if (const ordered_json* member = FindRawMemberFold(*object, "enabled")) {
    const std::string member_text = RawText(*member);
    if (TrimASCIISpace(member_text) != "null") {
      auto decoded = manageDecodeOptionalBool(member_text);
      if (!decoded) return std::nullopt;
      m.enabled = decoded->value;
    }
  }
  // Unlike the other members, null counts as a value here: both null and [] end in a set but empty
  // list, which clears the stored one. One item that is not a string rejects everything, so
  // ["*.tmp", 3] fails instead of keeping the first pattern.
  if (const ordered_json* member = FindRawMemberFold(*object, "ignoreGlobs")) {
    auto parsed = ParseJSON(RawText(*member));
    if (!parsed) return std::nullopt;
    std::vector<std::string> globs;
    if (!parsed->is_null()) {
      if (!parsed->is_array()) return std::nullopt;
      for (const ordered_json& item : *parsed) {
        if (!item.is_string()) return std::nullopt;
        globs.push_back(item.get<std::string>());
      }
    }
    m.ignoreGlobs = std::move(globs);
  }
  return m;
}

// The record the mutation makes over `base` (a new base starts empty and enabled).
session::KnowledgeBaseSpec ApplyKnowledgeBaseMutation(session::KnowledgeBaseSpec base,
                                                      const KnowledgeBaseMutation& m) {
  // The right-hand pointers aim into base, which is this function's own copy, so the caller's
  // record stays untouched. Texts are copied exactly as sent; nothing is trimmed or checked until
  // ValidateKnowledgeBaseSpec.
  const std::pair<const std::optional<std::string>*, std::string*> texts[] = {
      {&m.name, &base.Name},
      {&m.rootDir, &base.RootDir},
      {&m.preprocessProfile, &base.PreprocessProfile},
      {&m.provider, &base.Provider},
      {&m.model, &base.Model},
      {&m.mode, &base.Mode},
      {&m.thinkingLevel, &base.ThinkingLevel},
      {&m.schedule, &base.Schedule}};
  for (const auto& [sent, out] : texts) {
    // Tests whether the member was sent, not whether it is empty. Empty strings for both provider
    // and model therefore remove a stored pair, and the provider check then accepts the result.
    if (*sent) *out = **sent;
  }
  if (m.enabled) base.Enabled = *m.enabled;
  // The sent list replaces the stored one as a whole. With ["a", "b"] stored and ["c"] sent, the
  // result is ["c"].
  if (m.ignoreGlobs) base.IgnoreGlobs = *m.ignoreGlobs;
  return base;
}

// Accepts a base with neither provider nor model, or with both when the settings know them.
// Trimming applies to local copies for the comparison only; the spec is const and keeps its text
// as sent.
std::optional<rpc::RPCError> validateKnowledgeBaseProvider(const session::KnowledgeBaseSpec& spec) {
  const std::string provider(TrimSpace(spec.Provider));
  const std::string model(TrimSpace(spec.Model));
  // Returning before the settings are loaded lets a base without its own model be written even
  // when the settings cannot be read.
  if (provider.empty() && model.empty()) return std::nullopt;
  if (provider.empty() || model.empty()) {
    return manageRPCError(rpc::kInvalidParams, "provider and model must be configured together",
                          "knowledge_base_model_invalid");
  }
  // A failed load is answered as a server error, since the request itself may be fine.
  auto settings = manageSettings();
  if (!settings) {
    return manageRPCError(rpc::kServerError, settings.error().message(), "settings_unavailable");
  }
  if (!manageProviderKnown(*settings, provider)) {
    return manageRPCError(rpc::kInvalidParams, Sprintf("provider %q is not configured", provider),
                          "knowledge_base_provider_not_found", {{"provider", provider}});
  }
  // Entries can be null, so the pointer is tested first. The ID must match the trimmed model
  // exactly, including case.
  for (const auto& m : provider::factory::ResolvedModels(&*settings, provider)) {
    if (m && m->ID == model) return std::nullopt;
  }
  return manageRPCError(rpc::kInvalidParams,
                        Sprintf("model %q is not configured for provider %q", model, provider),
                        "knowledge_base_model_invalid", {{"provider", provider}, {"model", model}});
}

// A blank mode passes. Otherwise the trimmed text must equal one of the four names in lower case,
// so " plan " is accepted and "Plan" is refused.
std::optional<rpc::RPCError> validateKnowledgeBaseExecutionOptions(
    const session::KnowledgeBaseSpec& spec) {
  const std::string mode(TrimSpace(spec.Mode));
  if (!mode.empty() && mode != "os" && mode != "plan" && mode != "yolo" && mode != "agent") {
    return manageRPCError(rpc::kInvalidParams, Sprintf("unsupported knowledge base mode %q", mode),
                          "knowledge_base_mode_invalid", {{"mode", mode}});
  }
  // The validator receives the text untrimmed; only the copy placed in the error data is trimmed.
  if (auto level = agentruntime::session::ValidateThinkingLevel(spec.ThinkingLevel); !level) {
    return manageRPCError(rpc::kInvalidParams, level.error().message(),
                          "knowledge_base_thinking_invalid",
                          {{"thinkingLevel", std::string(TrimSpace(spec.ThinkingLevel))}});
  }
  return std::nullopt;
}

// Runs the same normalizer that syncKnowledgeBaseSchedule calls after the write, so a schedule it
// refuses is caught before anything is stored. The normalized form is discarded here, and the spec
// keeps the text as sent.
std::optional<rpc::RPCError> validateKnowledgeBaseSchedule(const session::KnowledgeBaseSpec& spec) {
  if (auto normalized = normalizeKnowledgeBaseSchedule(spec.Schedule, spec.Enabled); !normalized) {
    return manageRPCError(rpc::kInvalidParams, normalized.error().message(),
                          "knowledge_base_schedule_invalid", {{"schedule", spec.Schedule}});
  }
  return std::nullopt;
}

// The first failing check decides the answer. It sees the merged spec, so an update is also judged
// on values it did not send: renaming a base whose stored provider has since left the settings
// fails with "knowledge_base_provider_not_found". Name and RootDir are not looked at here.
std::optional<rpc::RPCError> ValidateKnowledgeBaseSpec(const session::KnowledgeBaseSpec& spec) {
  if (auto err = validateKnowledgeBaseProvider(spec)) return err;
  if (auto err = validateKnowledgeBaseExecutionOptions(spec)) return err;
  return validateKnowledgeBaseSchedule(spec);
}

// Brings the base's job in line after a write: through the running scheduler's store when the
// schedule is active (starting it), else through the store a scheduler already has.
Status syncKnowledgeBaseSchedule(Host& host, const session::KnowledgeBase& base) {
  auto normalized =
      QUARN_TRY(normalizeKnowledgeBaseSchedule(base.Spec.Schedule, base.Spec.Enabled));
  // Success can still come with a null store. There is then no job to bring in line, and the sync
  // counts as done.
  auto store = QUARN_TRY(host.knowledgeCronStore(normalized.active));
  if (!store) return Ok();
  return syncKnowledgeBaseScheduleWithStore(store.get(), base);
}

// Asks for the store with false, as an inactive schedule does in syncKnowledgeBaseSchedule,
// because removing a job is no reason to start a scheduler.
Status removeKnowledgeBaseSchedule(Host& host, std::string_view id) {
  auto store = QUARN_TRY(host.knowledgeCronStore(false));
  if (!store) return Ok();
  // A job that does not exist counts as removed, since a base without an active schedule may have
  // none. The case is recognised by the words "not found" in the message, so this line depends on
  // the wording of the store's error.
  if (Status st = store->Delete(knowledgeBaseCronJobID(id));
      !st && st.error().message().find("not found") == std::string::npos) {
    return Fail(Errorf("remove knowledge base schedule: %w", st.error()));
  }
  return Ok();
}

rpc::RPCError ScheduleUnavailable(const Error& err) {
  return manageRPCError(rpc::kServerError, err.message(), "knowledge_base_schedule_unavailable");
}

// Store write, schedule sync and the answer shared by create and update.
void AnswerWrittenBase(Host& host, Reply& reply, const std::string& session_dir,
                       const session::KnowledgeBase& base) {
  // The record has already been stored when this runs. An error from here on reports a failed sync
  // or view and does not undo the write.
  if (Status st = syncKnowledgeBaseSchedule(host, base); !st) {
    return reply.Error(ScheduleUnavailable(st.error()));
  }
  auto view = manageKnowledgeBaseView(host, session_dir, base);
  if (!view) return reply.Error(manageKnowledgeBaseRPCError(view.error()));
  reply.Result(*view);
}

}  // namespace

// Walks the table and answers with the first kind that matches, as invalid params. An error
// matching no row becomes a server error with its own trimmed text, so a new kind needs a row to
// get its own code.
rpc::RPCError manageKnowledgeBaseRPCError(const Error& err) {
  struct Row {
    const ErrorKind* kind;
    std::string_view code;
    const char* fixed_message;  // null: the error's full text
  };
  // A fixed message replaces the error's text, hiding whatever wrapping it gathered. Rows with
  // nullptr pass the full text on to the editor.
  static const Row rows[] = {
      {&session::kKnowledgeBaseNotFound, "knowledge_base_not_found",
       "knowledge base was not found"},
      {&kb::kKnowledgeBaseUnindexed, "knowledge_base_unindexed",
       "knowledge base has no completed index"},
      {&kb::kKnowledgeBaseDisabled, "knowledge_base_disabled", nullptr},
      {&kb::kKnowledgeBaseRootUnavailable, "knowledge_base_root_unavailable", nullptr},
      {&kb::kKnowledgeBaseIndexerModelUnavailable, "knowledge_base_model_unavailable", nullptr},
  };
  for (const Row& row : rows) {
    if (!IsError(err, *row.kind)) continue;
    return manageRPCError(rpc::kInvalidParams,
                          row.fixed_message ? std::string(row.fixed_message) : err.message(),
                          row.code);
  }
  return manageRPCError(rpc::kServerError, std::string(TrimSpace(err.message())),
                        "knowledge_base_operation_failed");
}

// Reads the settings held in the host's catalog snapshot, whereas the provider check loads them
// through manageSettings. Handlers answer nullopt with manageKnowledgeRuntimeUnavailable.
std::optional<std::string> manageKnowledgeSessionDir(Host& host) {
  CatalogSnapshot snapshot = host.catalogSnapshot();
  if (!snapshot.settings) return std::nullopt;
  return snapshot.settings->GetSessionDir();
}

rpc::RPCError manageKnowledgeRuntimeUnavailable() {
  return manageRPCError(rpc::kServerError, "knowledge base runtime is unavailable",
                        "knowledge_base_unavailable");
}

Result<ordered_json> manageKnowledgeBaseView(Host& host, std::string_view session_dir,
                                             session::KnowledgeBase base) {
  const auto snapshot =
      QUARN_TRY(session::ActiveKnowledgeSnapshot(Context::Background(), session_dir, &base));
  // These defaults describe a base with no active snapshot: "snapshot" is present but null and the
  // status is "unindexed". A snapshot replaces both together.
  ordered_json view = {{"knowledgeBase", base}, {"snapshot", nullptr}, {"status", "unindexed"}};
  if (snapshot) {
    view["status"] = snapshot->Status;
    view["snapshot"] = *snapshot;
  }
  // Progress is a courtesy: a service that cannot be built shows no progress.
  if (auto service = host.knowledgeBaseService(); service && *service) {
    // The second element says whether a job is running. When none is, the "indexing" key is left
    // out entirely, not set to null.
    if (auto [progress, running] = (*service)->IndexProgress(base.ID); running) {
      view["indexing"] = progress;
    }
  }
  return view;
}

// Params that are no object, a missing id, one that does not decode and a blank one all give the
// same error. An id sent as " kb1 " comes back as "kb1", and the callers use that form from then
// on.
std::expected<std::string, rpc::RPCError> manageKnowledgeBaseID(std::string_view params) {
  const auto required = [] { return KnowledgeInvalidParams("knowledge base id is required"); };
  auto object = DecodeRawObject(TrimASCIISpace(params));
  if (!object) return std::unexpected(required());
  const ordered_json* raw = FindRawMemberFold(*object, "id");
  if (raw == nullptr) return std::unexpected(required());
  auto id = manageDecodeOptionalString(RawText(*raw));
  if (!id) return std::unexpected(required());
  std::string trimmed(TrimSpace(id->value));
  if (trimmed.empty()) return std::unexpected(required());
  return trimmed;
}

void manageKnowledgeSettingsChanged(Host& host) {
  if (auto settings = manageSettings()) host.knowledgeSettingsChanged(*settings);
}

void handleManageKnowledgeBasesList(Host& host, const rpc::rpcRequest&, Reply& reply) {
  auto session_dir = manageKnowledgeSessionDir(host);
  if (!session_dir) return reply.Error(manageKnowledgeRuntimeUnavailable());
  auto bases = session::ListKnowledgeBases(Context::Background(), *session_dir);
  if (!bases) return reply.Error(manageKnowledgeBaseRPCError(bases.error()));
  // Created as an array explicitly so that a directory without bases is answered with [] and not
  // null.
  ordered_json views = ordered_json::array();
  for (const session::KnowledgeBase& base : *bases) {
    auto view = manageKnowledgeBaseView(host, *session_dir, base);
    // One base whose view fails turns the whole list into an error; no partial list is sent.
    if (!view) return reply.Error(manageKnowledgeBaseRPCError(view.error()));
    views.push_back(std::move(*view));
  }
  reply.Result({{"knowledgeBases", std::move(views)}});
}

// The id is checked before the session directory, so a malformed request is reported as such even
// when the server has no settings.
void handleManageKnowledgeBasesGet(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto id = manageKnowledgeBaseID(req.Params);
  if (!id) return reply.Error(id.error());
  auto session_dir = manageKnowledgeSessionDir(host);
  if (!session_dir) return reply.Error(manageKnowledgeRuntimeUnavailable());
  auto base = session::GetKnowledgeBase(Context::Background(), *session_dir, *id);
  if (!base) return reply.Error(manageKnowledgeBaseRPCError(base.error()));
  auto view = manageKnowledgeBaseView(host, *session_dir, *base);
  if (!view) return reply.Error(manageKnowledgeBaseRPCError(view.error()));
  reply.Result(*view);
}

void handleManageKnowledgeBasesCreate(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  const auto required = [] { return KnowledgeInvalidParams("knowledgeBase is required"); };
  const std::string_view params_text = TrimASCIISpace(req.Params);
  // Blank params stand for an empty object, and a missing "knowledgeBase" decodes to an empty
  // mutation. Neither triggers the "required" error, which is kept for malformed input; such a
  // request goes on to validation as an empty, enabled spec.
  auto params =
      params_text.empty() ? std::optional<RawObject>(RawObject{}) : DecodeRawObject(params_text);
  if (!params) return reply.Error(required());
  auto mutation = DecodeKnowledgeBaseMutation(FindRawMemberFold(*params, "knowledgeBase"));
  if (!mutation) return reply.Error(required());
  session::KnowledgeBaseSpec fresh;
  // Set before the mutation is applied, so that an explicit "enabled": false still wins.
  fresh.Enabled = true;
  session::KnowledgeBaseSpec spec = ApplyKnowledgeBaseMutation(std::move(fresh), *mutation);
  // Validation needs no stored record here, so it runs before the session directory is looked up
  // and before anything is written.
  if (auto err = ValidateKnowledgeBaseSpec(spec)) return reply.Error(*err);
  auto session_dir = manageKnowledgeSessionDir(host);
  if (!session_dir) return reply.Error(manageKnowledgeRuntimeUnavailable());
  auto created = session::CreateKnowledgeBase(Context::Background(), *session_dir, std::move(spec));
  if (!created) return reply.Error(manageKnowledgeBaseRPCError(created.error()));
  AnswerWrittenBase(host, reply, *session_dir, *created);
}

void handleManageKnowledgeBasesUpdate(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  // The id is decoded inline and not through manageKnowledgeBaseID because the error here names
  // both required members.
  const auto required = [] { return KnowledgeInvalidParams("id and knowledgeBase are required"); };
  auto params = DecodeRawObject(TrimASCIISpace(req.Params));
  if (!params) return reply.Error(required());
  const ordered_json* raw_id = FindRawMemberFold(*params, "id");
  if (raw_id == nullptr) return reply.Error(required());
  auto id_text = manageDecodeOptionalString(RawText(*raw_id));
  if (!id_text) return reply.Error(required());
  const std::string id(TrimSpace(id_text->value));
  if (id.empty()) return reply.Error(required());
  auto mutation = DecodeKnowledgeBaseMutation(FindRawMemberFold(*params, "knowledgeBase"));
  if (!mutation) return reply.Error(required());
  auto session_dir = manageKnowledgeSessionDir(host);
  if (!session_dir) return reply.Error(manageKnowledgeRuntimeUnavailable());
  // Members the request leaves out keep their stored values.
  auto stored = session::GetKnowledgeBase(Context::Background(), *session_dir, id);
  if (!stored) return reply.Error(manageKnowledgeBaseRPCError(stored.error()));
  // The merge needs the stored spec, so validation comes after the read, unlike in create. A
  // request sending only a model is thus checked against the stored provider.
  session::KnowledgeBaseSpec spec = ApplyKnowledgeBaseMutation(stored->Spec, *mutation);
  if (auto err = ValidateKnowledgeBaseSpec(spec)) return reply.Error(*err);
  auto updated =
      session::UpdateKnowledgeBase(Context::Background(), *session_dir, id, std::move(spec));
  if (!updated) return reply.Error(manageKnowledgeBaseRPCError(updated.error()));
  AnswerWrittenBase(host, reply, *session_dir, *updated);
}

void handleManageKnowledgeBasesDelete(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto id = manageKnowledgeBaseID(req.Params);
  if (!id) return reply.Error(id.error());
  auto session_dir = manageKnowledgeSessionDir(host);
  if (!session_dir) return reply.Error(manageKnowledgeRuntimeUnavailable());
  // The record goes first and its job second, so a refused delete, for instance of an unknown id,
  // leaves the schedule alone. If removing the job then fails, the answer is an error although the
  // base is already gone.
  if (Status st = session::DeleteKnowledgeBase(Context::Background(), *session_dir, *id); !st) {
    return reply.Error(manageKnowledgeBaseRPCError(st.error()));
  }
  if (Status st = removeKnowledgeBaseSchedule(host, *id); !st) {
    return reply.Error(ScheduleUnavailable(st.error()));
  }
  reply.Result({{"deleted", true}, {"id", *id}});
}

}  // namespace quarn::acp::manage
