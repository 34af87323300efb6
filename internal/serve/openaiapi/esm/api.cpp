/*
 * Serves a session's ESM objective over HTTP and, through hooks installed on the server, to
 * in-process callers. A request path is split into session id and optional action, the JSON body
 * is checked where one is needed, and a service method then reads or changes the store. A
 * successful change becomes a JSON snapshot that is published before it is returned. Create, edit,
 * resume and guidance go on to call startESM, while pause and clear call stopESMForControl between
 * two idle checks. Store handles are built per call from the current settings, so none is shared.
 */
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/projection.hpp"
#include "internal/serve/openaiapi/esm/esm.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/session/esm_guidance.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi::esm {

namespace qesm = quarn::esm;

namespace {

constexpr size_t kESMBodyLimit = 1048576;
constexpr std::string_view kESMRoutePrefix = "/api/sessions/";

// Store calls run on a background context, not on one derived from the HTTP request.
Context esmStoreContext() { return Context::Background(); }

// Reads one JSON value from the body cut at the limit; what follows the value is not read.
Result<ordered_json> decodeESMBody(const std::string& body) {
  std::size_t end = 0;
  // A body over 1048576 bytes is not refused for its size: a value that ends before the cut still
  // parses, while one that crosses it is seen truncated.
  return ParseFirstJSON(std::string_view(body).substr(0, kESMBodyLimit), end);
}

// A missing key, a null and a non-string value all give "", so callers cannot tell an absent field
// from an empty one.
std::string esmBodyString(const ordered_json& doc, std::string_view key) {
  if (!doc.is_object()) return "";
  const ordered_json* v = FindKeyFold(doc, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// A null document passes as if it were an empty object, and a null field as if it were absent.
// With the key "version", {"version": 5} fails with "version: expected string" while {"version":
// null} passes. Keys outside the list are not looked at.
Status esmBodyShape(const ordered_json& doc, std::initializer_list<std::string_view> keys) {
  if (!doc.is_object() && !doc.is_null()) return Fail("expected a JSON object");
  if (doc.is_null()) return Ok();
  for (std::string_view key : keys) {
    const ordered_json* v = FindKeyFold(doc, key);
    if (v && !v->is_string() && !v->is_null()) {
      return Fail(std::string(key) + ": expected string");
    }
  }
  return Ok();
}

void writeESMInvalid(httpserver::ResponseWriter& w, int status, std::string_view message,
                     std::string_view type) {
  writeError(w, status, message, type);
}

}  // namespace

// Empty strings and zero counts are left out, so a reader must treat a missing key as empty or
// zero. The session id, status, token and time fields are present in both forms, but version and
// the two timestamps exist only when there is an objective.
ordered_json esmSnapshot(const std::optional<qesm::Objective>& objective) {
  ordered_json j = ordered_json::object();
  if (!objective) {
    // There is no objective to take the id from, so callers fill in sessionId afterwards.
    j["sessionId"] = "";
    j["status"] = "none";
    j["tokensUsed"] = 0;
    j["timeUsedMs"] = 0;
    return j;
  }
  const qesm::Objective& o = *objective;
  j["sessionId"] = o.SessionID;
  if (!o.ESMID.empty()) j["esmId"] = o.ESMID;
  j["status"] = o.Status;
  if (!o.Phase.empty()) j["phase"] = o.Phase;
  if (!o.Objective.empty()) j["objective"] = o.Objective;
  j["tokensUsed"] = o.TokensUsed;
  j["timeUsedMs"] = o.TimeUsedMS;
  if (o.BlockedCount != 0) j["blockedCount"] = o.BlockedCount;
  if (!o.BlockedReason.empty()) j["blockedReason"] = o.BlockedReason;
  if (!o.CompletionReason.empty()) j["completionReason"] = o.CompletionReason;
  if (!o.CompletionReview.empty()) j["completionReview"] = o.CompletionReview;
  if (!o.ProgressSummary.empty()) j["progressSummary"] = o.ProgressSummary;
  if (!o.RemainingWork.empty()) j["remainingWork"] = o.RemainingWork;
  if (o.RejectionCount != 0) j["rejectionCount"] = o.RejectionCount;
  if (o.RecoveryCount != 0) j["recoveryCount"] = o.RecoveryCount;
  if (!o.RecoveryReason.empty()) j["recoveryReason"] = o.RecoveryReason;
  if (!o.PauseReason.empty()) j["pauseReason"] = o.PauseReason;
  // One formatted update time serves as both version and updatedAt. Clients send that text back as
  // the version, and ValidateESMVersion compares it as a string, so changing the format changes
  // what counts as a match.
  const std::string updated = qesm::formatTime(o.UpdatedAt.UTC());
  j["version"] = updated;
  j["createdAt"] = qesm::formatTime(o.CreatedAt.UTC());
  j["updatedAt"] = updated;
  return j;
}

ESMService::~ESMService() = default;

// Returns null when the server has no settings, which callers must test before use. The session
// directory is read on each call, so a new handle follows the settings of that moment.
std::shared_ptr<qesm::Store> ESMService::store() const {
  auto settings = server_.Settings();
  if (!settings) return nullptr;
  return std::make_shared<qesm::Store>(settings->GetSessionDir());
}

// A session without an objective is a successful read with status "none"; other store errors are
// passed on.
Result<ordered_json> ESMService::GetESM(const std::string& session_id) {
  auto st = store();
  if (session_id.empty() || !st) return Fail(ErrESMSessionNotFound);
  auto objective = st->Get(esmStoreContext(), session_id);
  if (!objective) {
    if (IsError(objective.error(), qesm::ErrObjectiveNotFound)) {
      ordered_json none = esmSnapshot(std::nullopt);
      none["sessionId"] = session_id;
      return none;
    }
    return Fail(objective.error());
  }
  ordered_json snapshot = esmSnapshot(*objective);
  snapshot["sessionId"] = session_id;
  // Guidance is an optional extra: if listing it fails or finds nothing, the snapshot is returned
  // without the "guidance" key instead of failing the read.
  auto guidance = quarn::session::ListESMGuidance(st->sessionDir(), session_id, "pending", 100);
  if (guidance && !guidance->empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& g : *guidance) {
      ordered_json row = g;
      // The timestamps from the conversion are overwritten so that they have the same format as
      // those of the snapshot.
      row["createdAt"] = qesm::formatTime(g.CreatedAt.UTC());
      if (g.ConsumedAt) row["consumedAt"] = qesm::formatTime(g.ConsumedAt->UTC());
      list.push_back(std::move(row));
    }
    snapshot["guidance"] = std::move(list);
  }
  return snapshot;
}

void ESMService::publishESM(const std::string& session_id, const ordered_json& snapshot) {
  if (snapshot.is_null()) return;
  // A "none" snapshot carries no version, so the event sent after a clear has "" there.
  ordered_json version = snapshot.contains("version") ? snapshot["version"] : ordered_json("");
  server_.getEventBroker()->PublishRawJSON(session_id, "", "esm.updated",
                                           {{"snapshot", snapshot}, {"version", version}});
  server_.PublishSessionRuntime(session_id);
}

namespace {

// Shared ending of the store changes that return an objective. A store error returns before
// publishing, so no event goes out for a failed change. The snapshot is built from the result
// alone and, unlike that of GetESM, holds no guidance list.
Result<ordered_json> publishedResult(ESMService& svc, const std::string& session_id,
                                     const qesm::ObjectiveResult& r) {
  if (r.err) return Fail(*r.err);
  ordered_json snapshot = esmSnapshot(r.objective);
  snapshot["sessionId"] = session_id;
  svc.publishESM(session_id, snapshot);
  return snapshot;
}

}  // namespace

Result<ordered_json> ESMService::CreateESM(const std::string& session_id, const std::string& text) {
  auto st = store();
  if (!st) return Fail(ErrESMSessionNotFound);
  auto snapshot = QUARN_TRY(
      publishedResult(*this, session_id, st->Create(esmStoreContext(), session_id, text)));
  // Reached only when the store accepted the objective, since QUARN_TRY returns early on an error,
  // and after the new snapshot was published.
  startESM(session_id);
  return snapshot;
}

// Follows the same order as CreateESM. No idle check is made, so the edit goes to the store even
// while the session is running.
Result<ordered_json> ESMService::EditESM(const std::string& session_id, const std::string& text) {
  auto st = store();
  if (!st) return Fail(ErrESMSessionNotFound);
  auto snapshot =
      QUARN_TRY(publishedResult(*this, session_id, st->Edit(esmStoreContext(), session_id, text)));
  startESM(session_id);
  return snapshot;
}

Result<ordered_json> ESMService::PauseESM(const std::string& session_id) {
  // The first check tolerates this service's own coordinator, because that is what the next step
  // is there to stop. The second check drops the exemption, so the store is changed only once
  // nothing is reported as running. Stopping before the first check would disturb the coordinator
  // even when the request is then refused as busy.
  QUARN_TRY(requireESMControlIdle(session_id, true));
  QUARN_TRY(stopESMForControl(session_id));
  QUARN_TRY(requireESMControlIdle(session_id, false));
  auto st = store();
  if (!st) return Fail(ErrESMSessionNotFound);
  return publishedResult(*this, session_id, st->Pause(esmStoreContext(), session_id));
}

Result<ordered_json> ESMService::ResumeESM(const std::string& session_id) {
  // Nothing is stopped here, so a run by this service's own coordinator gets no exemption.
  QUARN_TRY(requireESMControlIdle(session_id, false));
  auto st = store();
  if (!st) return Fail(ErrESMSessionNotFound);
  auto snapshot =
      QUARN_TRY(publishedResult(*this, session_id, st->Resume(esmStoreContext(), session_id)));
  startESM(session_id);
  return snapshot;
}

Status ESMService::ClearESM(const std::string& session_id) {
  QUARN_TRY(requireESMControlIdle(session_id, true));
  QUARN_TRY(stopESMForControl(session_id));
  QUARN_TRY(requireESMControlIdle(session_id, false));
  auto st = store();
  if (!st) return Fail(ErrESMSessionNotFound);
  QUARN_TRY(st->Clear(esmStoreContext(), session_id));
  // The store's Clear yields no objective to build from, so an explicit "none" snapshot is
  // published to tell listeners that the objective is gone.
  ordered_json none = esmSnapshot(std::nullopt);
  none["sessionId"] = session_id;
  publishESM(session_id, none);
  return Ok();
}

Result<ordered_json> ESMService::AddESMGuidance(const std::string& session_id,
                                                const std::string& version,
                                                const std::string& text) {
  // Checked before the lease is taken, so a version mismatch returns without writing.
  QUARN_TRY(ValidateESMVersion(session_id, version));
  auto st = store();
  if (!st) return Fail(ErrESMSessionNotFound);
  {
    // Guidance is written under the coordinator's lease while it works on the session, else
    // under one taken for the write alone (another process's run refuses it).
    auto lease = agentruntime::execution::AcquireSessionMutationUnlessHeld(
        Context::Background(), st->sessionDir(), session_id);
    if (!lease) return Fail(lease.error());
    qesm::ObjectiveResult added = st->AddGuidance(esmStoreContext(), session_id, text);
    if (added.err) return Fail(*added.err);
  }
  // The block above has ended the lease's lifetime before startESM is called. The state is read
  // again through GetESM so that the published snapshot includes the pending guidance. If this
  // read fails, the guidance stays stored but nothing is published or started.
  auto snapshot = GetESM(session_id);
  if (snapshot) {
    publishESM(session_id, *snapshot);
    startESM(session_id);
  }
  return snapshot;
}

// A blank version skips the check. Otherwise the text must equal the current version exactly,
// without trimming, and a session with no objective has no version, so a non-blank one is a
// mismatch there.
Status ESMService::ValidateESMVersion(const std::string& session_id, const std::string& version) {
  if (TrimSpace(version).empty()) return Ok();
  auto snapshot = QUARN_TRY(GetESM(session_id));
  const ordered_json* current = FindKeyFold(snapshot, "version");
  if (!current || !current->is_string() || current->get<std::string>() != version) {
    return Fail(ErrESMVersionMismatch);
  }
  return Ok();
}

// Asks two sources: the pooled session of this server, then the execution state under the session
// directory. When the exemption is allowed and the coordinator is running, neither source can
// answer busy, but a failed inspection is still an error.
Status ESMService::requireESMControlIdle(const std::string& session_id,
                                         bool allow_own_coordinator) {
  if (session_id.empty()) return Fail(ErrESMSessionNotFound);
  bool coordinator = allow_own_coordinator && esmCoordinatorRunning(session_id);
  if (!coordinator) {
    APISessionPtr pooled;
    try {
      pooled = server_.pool().Get(session_id);
    } catch (...) {
      // A throwing lookup counts as no pooled session, which leaves the decision to the inspection
      // below.
      pooled = nullptr;
    }
    if (pooled && pooled->IsRunning()) return Fail(ErrESMControlBusy);
  }
  std::string dir = server_.SessionDir();
  auto settings = server_.Settings();
  // Without settings or a session directory there is nothing to inspect, and the pool's answer
  // stands alone.
  if (settings && !dir.empty()) {
    auto [snapshot, st] = agentruntime::execution::InspectSessionExecution(dir, session_id);
    if (!st) return Fail(st.error());
    if (snapshot.Busy && snapshot.SessionExists && !coordinator) return Fail(ErrESMControlBusy);
  }
  return Ok();
}

// Known errors are matched by identity, the rest by words in their message, so rewording a message
// can change the HTTP status. The order matters: "invalid esm status" must be tested before the
// plain "invalid", or it would give 400 instead of 409. ErrESMVersionMismatch has no identity test
// here, so its status follows from its text.
void writeESMError(httpserver::ResponseWriter& w, const Error& err) {
  const std::string& text = err.message();
  int status = 500;
  // A session without objective is not a server failure.
  if (IsError(err, qesm::ErrObjectiveNotFound)) {
    status = 404;
  } else if (IsError(err, ErrESMSessionNotFound)) {
    status = 404;
  } else if (IsError(err, ErrESMControlBusy) || text.find("changed") != std::string::npos ||
             text.find("already exists") != std::string::npos ||
             text.find("invalid esm status") != std::string::npos) {
    status = 409;
  } else if (text.find("cannot be empty") != std::string::npos ||
             text.find("positive") != std::string::npos ||
             text.find("invalid") != std::string::npos) {
    status = 400;
  }
  writeError(w, status, text, "esm_error");
}

void ESMService::HandleESMAPI(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  std::string_view path = r.path;
  if (path.starts_with(kESMRoutePrefix)) path.remove_prefix(kESMRoutePrefix.size());
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // On the last part slash is npos, and substr clamps the oversized length to the end.
    // "/api/sessions/s1/esm/pause/" gives "s1", "esm" and "pause".
    parts.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // An empty path still yields one empty part, so the size test must come before parts[1] is read.
  if (parts.size() < 2 || parts[0].empty() || parts[1] != "esm") {
    return writeESMInvalid(w, 400, "invalid ESM path", "invalid_request_error");
  }
  if (parts.size() > 3) {
    return writeESMInvalid(w, 400, "invalid ESM action", "invalid_request_error");
  }
  const std::string& id = parts[0];
  // Writes the 400 reply itself on failure, so a caller that gets nullopt must return without
  // writing again.
  auto body = [&](std::initializer_list<std::string_view> keys) -> std::optional<ordered_json> {
    auto doc = decodeESMBody(r.body);
    if (doc) {
      // A shape error replaces the parsed document, so it takes the same reply path as a syntax
      // error.
      if (Status shape = esmBodyShape(*doc, keys); !shape) doc = Fail(shape.error());
    }
    if (!doc) {
      writeESMInvalid(w, 400, InvalidJSONError(doc.error()).message(), "invalid_request_error");
      return std::nullopt;
    }
    return *doc;
  };
  auto answer = [&](const Result<ordered_json>& result) {
    if (!result) return writeESMError(w, result.error());
    writeJSON(w, 200, *result);
  };
  if (parts.size() == 2) {
    if (r.method == "GET") return answer(GetESM(id));
    if (r.method == "POST" || r.method == "PATCH") {
      auto doc = body({"objective", "version"});
      if (!doc) return;
      std::string objective = esmBodyString(*doc, "objective");
      // The version is checked ahead of the empty-objective test, so a PATCH with both problems
      // reports the version.
      if (Status st = ValidateESMVersion(id, esmBodyString(*doc, "version")); !st) {
        return writeESMError(w, st.error());
      }
      if (r.method == "POST") return answer(CreateESM(id, objective));
      // Only PATCH is refused here for an empty objective; POST leaves that to the store.
      if (TrimSpace(objective).empty()) {
        return writeESMInvalid(w, 400, "objective is required", "invalid_request_error");
      }
      return answer(EditESM(id, objective));
    }
    if (r.method == "DELETE") {
      if (Status st = ClearESM(id); !st) return writeESMError(w, st.error());
      // ClearESM returns only a status, so the reply rebuilds the same "none" document that was
      // published.
      ordered_json none = esmSnapshot(std::nullopt);
      none["sessionId"] = id;
      return writeJSON(w, 200, none);
    }
    return w.WriteHeader(405);
  }
  const std::string& action = parts[2];
  // The action is checked before the method: GET on an unknown action gives 404, GET on a known
  // one 405.
  if (action != "pause" && action != "resume" && action != "guidance") {
    return writeESMInvalid(w, 404, "unknown ESM action", "not_found");
  }
  if (r.method != "POST") return w.WriteHeader(405);
  if (action == "pause") return answer(PauseESM(id));
  if (action == "resume") return answer(ResumeESM(id));
  auto doc = body({"guidance", "version"});
  if (!doc) return;
  answer(AddESMGuidance(id, esmBodyString(*doc, "version"), esmBodyString(*doc, "guidance")));
}

// The api hook holds a shared pointer and so keeps the service alive as long as the hook exists.
// The other hooks hold weak pointers and have their own fallback for when the service is gone.
std::shared_ptr<ESMService> InstallESM(Server& server) {
  auto service = std::make_shared<ESMService>(server);
  std::weak_ptr<ESMService> weak = service;
  Server::ESMHooks hooks;
  hooks.get = [weak](const std::string& id) -> Result<ordered_json> {
    auto svc = weak.lock();
    if (!svc) return ordered_json{{"sessionId", id}, {"status", "none"}};
    return svc->GetESM(id);
  };
  hooks.api = [service](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    service->HandleESMAPI(w, r);
  };
  hooks.command = [weak](const std::string& id, std::string_view request) -> Result<std::string> {
    auto svc = weak.lock();
    if (!svc) return Fail("ESM storage is unavailable.");
    return RunESMCommand(*svc, id, request);
  };
  hooks.shutdown = [weak] {
    if (auto svc = weak.lock()) svc->shutdownESM();
  };
  server.setESMHooks(std::move(hooks));
  return service;
}

}  // namespace quarn::serve::openaiapi::esm
