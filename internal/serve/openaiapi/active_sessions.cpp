// The session list (live sessions merged with the stored ones), title and metadata edits,
// deletion, and the capability overview of the web UI.
#include "internal/serve/openaiapi/active_sessions.hpp"

#include <algorithm>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/projection.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/provider/openai/provider.hpp"
#include "internal/provider/openai/responses_config.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/projects.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;
namespace rsession = agentruntime::session;

// Writes id, workDir, active, execution, lastUsed and messageCount in every row. The other fields
// appear only when set, so a client must read a missing one as false, zero or empty.
void to_json(ordered_json& j, const ActiveSessionInfo& r) {
  j = ordered_json::object();
  j["id"] = r.ID;
  j["workDir"] = r.WorkDir;
  if (!r.Mode.empty()) j["mode"] = r.Mode;
  if (r.DelegateMode) j["delegateMode"] = true;
  if (r.Workflows) j["workflows"] = true;
  if (r.WebSearch) j["webSearch"] = true;
  if (r.Browser) j["browser"] = true;
  if (r.A2AMaster) j["a2aMaster"] = true;
  if (r.MultiAgent) j["multiAgent"] = true;
  j["active"] = r.Active;
  if (r.Running) j["running"] = true;
  j["execution"] = r.Execution;
  j["lastUsed"] = FormatRFC3339Nano(r.LastUsed);
  j["messageCount"] = r.MessageCount;
  if (!r.Preview.empty()) j["preview"] = r.Preview;
  if (!r.Title.empty()) j["title"] = r.Title;
  if (!r.ProjectID.empty()) j["projectId"] = r.ProjectID;
  if (r.Pinned) j["pinned"] = true;
  if (!r.ChannelType.empty()) j["channelType"] = r.ChannelType;
  if (!r.ChannelID.empty()) j["channelId"] = r.ChannelID;
  if (!r.ChannelLabel.empty()) j["channelLabel"] = r.ChannelLabel;
  if (r.Bound) j["bound"] = true;
  if (!r.ParentSessionID.empty()) j["parentSessionId"] = r.ParentSessionID;
  if (r.ForkBoundarySeq != 0) j["forkBoundarySeq"] = r.ForkBoundarySeq;
  if (r.SeedLength != 0) j["seedLength"] = r.SeedLength;
  if (!r.ForkKind.empty()) j["forkKind"] = r.ForkKind;
}

// `available` and `default` are written even when false; a lock and a reason appear only when
// there is one.
void to_json(ordered_json& j, const CapabilityFeature& f) {
  j = ordered_json::object();
  j["available"] = f.Available;
  j["default"] = f.Default;
  if (f.Locked) j["locked"] = true;
  if (!f.Reason.empty()) j["reason"] = f.Reason;
}

// The support flags are written even when false, so a client can tell `not supported` from a
// missing report. Empty maps and lists are left out.
void to_json(ordered_json& j, const ResponsesCapabilityOverview& r) {
  j = ordered_json::object();
  j["modelId"] = r.ModelID;
  if (!r.Provider.empty()) j["provider"] = r.Provider;
  if (!r.API.empty()) j["api"] = r.API;
  j["supportsResponses"] = r.SupportsResponses;
  j["supportsPreviousResponseId"] = r.SupportsPreviousResponse;
  j["supportsConversation"] = r.SupportsConversation;
  j["supportsBackground"] = r.SupportsBackground;
  j["supportsStructuredOutput"] = r.SupportsStructuredOutput;
  j["supportsServiceTier"] = r.SupportsServiceTier;
  j["supportsParallelToolCalls"] = r.SupportsParallelTools;
  j["supportsToolChoice"] = r.SupportsToolChoice;
  j["supportsAttachmentDownload"] = r.SupportsAttachmentDownload;
  auto flags = [&](const char* key, const std::map<std::string, bool>& m) {
    if (m.empty()) return;
    ordered_json o = ordered_json::object();
    for (const auto& [k, v] : m) o[k] = v;
    j[key] = std::move(o);
  };
  flags("hostedTools", r.HostedTools);
  flags("hostedPolicies", r.HostedPolicies);
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  list("supportedInclude", r.SupportedInclude);
  list("supportedEvents", r.SupportedEvents);
  list("supportedItems", r.SupportedItems);
  list("attachmentKinds", r.AttachmentKinds);
  list("supportedAnnotations", r.SupportedAnnotations);
}

void to_json(ordered_json& j, const CapabilityOverview& o) {
  j = ordered_json::object();
  j["modes"] = o.Modes;
  ordered_json features = ordered_json::object();
  for (const auto& [name, f] : o.Features) features[name] = f;
  j["features"] = std::move(features);
  j["defaults"] = o.Defaults;
  j["attachmentDownload"] = o.AttachmentDownload;
  // Left out unless the overview was filled from an OpenAI Responses provider.
  if (o.Responses) j["responses"] = *o.Responses;
}

// Maps a stored channel type to what the list shows. An unknown type keeps its own name but is
// labelled `Local` and not bound, just as an empty one becomes `local`.
channelPresentation presentChannel(std::string_view channel_type) {
  if (channel_type == "feishu") return {"feishu", "Feishu", true};
  if (channel_type == "wechat") return {"wechat", "WeChat", true};
  if (channel_type.empty()) return {"local", "Local", false};
  return {std::string(channel_type), "Local", false};
}

// Builds a list row from a stored session alone. Project, pin and execution state aren't part of
// it; ListActiveSessions adds them.
ActiveSessionInfo storedSessionRow(const quarn::session::SessionDetail& d) {
  ActiveSessionInfo row;
  row.ID = d.ID;
  row.WorkDir = d.Cwd;
  row.Active = false;
  row.LastUsed = d.ModTime;
  row.MessageCount = d.MessageCount;
  row.Preview = d.Preview;
  row.Title = d.Name;
  channelPresentation channel = presentChannel(d.ChannelType);
  row.ChannelType = channel.Type;
  row.ChannelID = d.ChannelID;
  row.ChannelLabel = channel.Label;
  row.Bound = channel.Bound;
  row.ParentSessionID = d.ParentSession;
  row.ForkBoundarySeq = d.ForkBoundarySeq;
  row.SeedLength = d.SeedLength;
  row.ForkKind = d.ForkKind;
  return row;
}

namespace {

// The stored row's facts a live row lacks; fork lineage stays with the stored listing.
void mergeStoredIntoLive(ActiveSessionInfo& live, const ActiveSessionInfo& stored) {
  // Taken from the stored row without a test, unlike most fields below, where the live value wins
  // if it has one.
  live.MessageCount = stored.MessageCount;
  if (live.WorkDir.empty()) live.WorkDir = stored.WorkDir;
  if (live.Preview.empty()) live.Preview = stored.Preview;
  // A stored title replaces the live one; an empty stored title leaves the live one in place.
  if (!stored.Title.empty()) live.Title = stored.Title;
  // Project and pin are copied even when empty, so the stored row must have had its metadata
  // applied before the merge.
  live.ProjectID = stored.ProjectID;
  live.Pinned = stored.Pinned;
  if (live.ChannelType.empty()) live.ChannelType = stored.ChannelType;
  if (live.ChannelID.empty()) live.ChannelID = stored.ChannelID;
  if (live.ChannelLabel.empty()) live.ChannelLabel = stored.ChannelLabel;
  live.Bound = live.Bound || stored.Bound;
}

}  // namespace

// Gathers live and stored sessions in a map by id, so that each appears once, then adds execution
// state and sorts. Trouble with the store costs detail rather than the answer: without settings,
// or when the stored list can't be read, the live rows are returned as the pool gave them, with
// neither metadata, execution lookup nor sorting.
std::vector<ActiveSessionInfo> Server::ListActiveSessions() {
  if (!pool_) return {};
  std::vector<ActiveSessionInfo> live = pool_->listDetails();
  std::shared_ptr<const quarn::config::Settings> settings;
  {
    // The lock covers just the copy of the settings pointer. The shared pointer keeps the settings
    // alive during the slower reads that follow.
    std::shared_lock lock(mu_);
    if (!settings_ || !cfg_) return live;
    settings = settings_;
  }
  const std::string dir = settings->GetSessionDir();
  auto stored = quarn::session::ListAllDetailed(dir, {quarn::session::WithMessagesOnly()});
  if (!stored) {
    log::Debug("serve", Sprintf("list persisted sessions: %v", stored.error()));
    return live;
  }

  // One metadata query for every row; should it fail, each row is asked on its own so that
  // one bad row leaves only its own project and pin empty.
  std::vector<std::string> ids;
  // An id that is both stored and live is in the list twice; the answer is a map by id, so this
  // adds no second entry.
  ids.reserve(stored->size() + live.size());
  for (const auto& d : *stored) ids.push_back(d.ID);
  for (const auto& r : live) ids.push_back(r.ID);
  std::optional<std::map<std::string, quarn::session::SessionMetadata>> metadata;
  if (auto all = quarn::session::ListSessionMetadata(dir, ids)) metadata = std::move(*all);
  auto applyMetadata = [&](ActiveSessionInfo& row) {
    // Once the common query has succeeded, an id missing from its answer simply has no metadata
    // and isn't asked for again.
    if (metadata) {
      if (auto it = metadata->find(row.ID); it != metadata->end()) {
        row.ProjectID = it->second.ProjectID;
        row.Pinned = it->second.Pinned;
      }
      return;
    }
    if (auto one = quarn::session::GetSessionMetadata(dir, row.ID)) {
      row.ProjectID = one->ProjectID;
      row.Pinned = one->Pinned;
    }
  };

  std::map<std::string, ActiveSessionInfo> rows;
  // Stored rows go in first, because the pass over the live rows needs them to merge from.
  for (const auto& d : *stored) {
    ActiveSessionInfo row = storedSessionRow(d);
    applyMetadata(row);
    rows[row.ID] = std::move(row);
  }
  // A live row replaces the stored one of the same id after taking over its facts. Only a live
  // session without a stored row needs its own metadata lookup, since the merge brings the
  // metadata along.
  for (auto& row : live) {
    if (auto it = rows.find(row.ID); it != rows.end()) {
      mergeStoredIntoLive(row, it->second);
    } else {
      applyMetadata(row);
    }
    rows[row.ID] = std::move(row);
  }

  std::vector<std::string> listed;
  listed.reserve(rows.size());
  for (const auto& [id, row] : rows) listed.push_back(id);
  // One call inspects all sessions; those missing from its answer are asked singly below.
  auto executions = execution::InspectSessionExecutions(dir, listed);
  std::vector<ActiveSessionInfo> out;
  out.reserve(rows.size());
  for (auto& [id, row] : rows) {
    if (auto it = executions.find(id); it != executions.end()) {
      row.Execution = std::move(it->second);
    } else {
      // Asked again on its own only to tell why.
      auto [snapshot, st] = execution::InspectSessionExecution(dir, id);
      if (!st) log::Debug("serve", Sprintf("inspect execution for session %q: %v", id, st.error()));
      row.Execution = std::move(snapshot);
    }
    // Derived from the execution state, replacing whatever the live row said, so the two fields of
    // a row agree.
    row.Running = row.Execution.Running;
    out.push_back(std::move(row));
  }
  // Newest first. Equal times fall back to the id, which keeps the order the same from one call to
  // the next.
  std::stable_sort(out.begin(), out.end(),
                   [](const ActiveSessionInfo& a, const ActiveSessionInfo& b) {
                     if (a.LastUsed != b.LastUsed) return a.LastUsed > b.LastUsed;
                     return a.ID < b.ID;
                   });
  return out;
}

// Builds the complete list and picks one row, so an edit returns the same merged row that the list
// shows. The price is a full listing per call. An id that isn't listed gives ErrSessionNotFound.
Result<ActiveSessionInfo> Server::activeSessionRow(const std::string& session_id) {
  for (auto& row : ListActiveSessions()) {
    if (row.ID == session_id) return std::move(row);
  }
  return Fail(ErrSessionNotFound);
}

Result<ActiveSessionInfo> Server::SetSessionMetadata(const std::string& session_id,
                                                     const quarn::session::SessionMetadata& meta) {
  const std::string dir = SessionDir();
  // The stored session is opened only to prove that the id exists, so that no metadata is written
  // for an unknown one.
  if (Settings() && !session_id.empty() && quarn::session::OpenByIDExact(dir, session_id)) {
    QUARN_TRY(quarn::session::SetSessionMetadata(dir, session_id, meta));
  } else {
    return Fail(ErrSessionNotFound);
  }
  return activeSessionRow(session_id);
}

// Picks the log to write to, takes the lease, appends the title and returns the row as listed
// afterwards.
Result<ActiveSessionInfo> Server::SetSessionTitle(const std::string& session_id,
                                                  const std::string& title) {
  if (!Settings()) return Fail(ErrSessionNotFound);
  // A live session writes through its own log: an entry appended by another handle would move
  // the stored leaf under it and refuse its next write.
  std::shared_ptr<quarn::session::Manager> log;
  // A failed pool lookup is treated like a session that isn't live, and the stored log is tried
  // instead.
  if (auto live = pool().getExact(session_id); live && *live) log = (*live)->Manager;
  // A live session whose log has no file yet doesn't count: the log is then opened by id, which
  // fails if nothing is stored.
  const bool live_log = log && !log->GetFile().empty();
  if (!live_log) log = QUARN_TRY(quarn::session::OpenByIDExact(SessionDir(), session_id));
  // The title is a write of the session's log: it needs the session's runtime lease (the
  // run's when one of ours is going, else a mutation lease for this write).
  auto guard = QUARN_TRY(agentruntime::execution::AcquireSessionMutationUnlessHeld(
      Context::Background(), SessionDir(), session_id));
  QUARN_TRY(log->AppendSessionTitleAfterLatest(title, "manual"));
  return activeSessionRow(session_id);
}

// Deletes the stored data of a session. A caller that already holds the session's lease passes it
// in `held`, and the deletion runs under that one; with null, DeleteSession is used, which gets no
// guard.
Status Server::deleteStoredSession(const std::string& session_id,
                                   const quarn::session::lease::RuntimeLeaseGuard* held) {
  // Stands in when the server has no services. It is static so that the reference below refers to
  // an object that outlives the call.
  static const rsession::RuntimeServices kNoServices{};
  const rsession::RuntimeServices& services = services_ ? *services_ : kNoServices;
  if (held) return rsession::DeleteSessionWithMutation(services, SessionDir(), session_id, *held);
  return rsession::DeleteSession(services, SessionDir(), session_id);
}

// True means that a session was deleted and false that there was none with this id; a step that
// failed is an error. For a live session the order is runtime, stored data, pool, defaults: the
// runtime is stopped before its files are removed, and an error on the way leaves the session in
// the pool.
Result<bool> Server::DeleteActiveSession(const std::string& session_id,
                                         const quarn::session::lease::RuntimeLeaseGuard* held) {
  if (!pool_) return false;
  APISessionPtr s = QUARN_TRY(pool().getExact(session_id));
  if (s) {
    if (s->Runtime) {
      // Shutdown gets at most ten seconds by this context. `cancel` is called before the status is
      // looked at, so the context is released on failure too.
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
      Status st = s->Runtime->Shutdown(ctx);
      cancel();
      if (!st) return Fail(Errorf("shutdown session runtime: %w", st.error()));
    } else {
      // Without a runtime there is nothing to shut down the MCP clients, so they are closed here
      // one by one.
      for (const auto& c : s->MCPClients) {
        if (c) c->Close();
      }
    }
    s->MCPClients.clear();
    // A session that never got a log file has nothing stored to delete and is only dropped from
    // the pool.
    if (s->Manager && !s->Manager->GetFile().empty() && Settings()) {
      QUARN_TRY(deleteStoredSession(s->ID, held));
    }
    pool().RemoveByWorkDir(s->WorkDir, s->ID);
    std::unique_lock lock(mu_);
    // Default entries that point to the deleted id are removed under the exclusive lock, or later
    // lookups would still yield a session that is gone.
    std::erase_if(defaultSessionIDs_, [&](const auto& kv) { return kv.second == s->ID; });
    return true;
  }
  // The session isn't live, so it must exist in the store under exactly this id; otherwise the
  // answer is false, not an error.
  if (!Settings() || session_id.empty() ||
      !quarn::session::OpenByIDExact(SessionDir(), session_id)) {
    return false;
  }
  QUARN_TRY(deleteStoredSession(session_id, held));
  return true;
}

// Describes what the server offers: modes, features with their defaults, and, for an OpenAI
// Responses provider, the abilities of the current model. It returns early with what is filled so
// far as soon as a condition for the next part is missing.
openaiapi::CapabilityOverview Server::CapabilityOverview() {
  openaiapi::CapabilityOverview o;
  o.Defaults = defaultSessionCapabilities("", false, false);
  o.Modes = {"plan", "agent", "yolo", "os"};
  // Features count as available unless changed afterwards; the argument sets only whether they are
  // on by default.
  auto feature = [](bool on) {
    CapabilityFeature f;
    f.Available = true;
    f.Default = on;
    return f;
  };
  o.Features["delegate"] = feature(o.Defaults.DelegateMode);
  o.Features["multiAgent"] = feature(o.Defaults.MultiAgent);
  o.Features["workflows"] = feature(o.Defaults.Workflows);
  o.Features["webSearch"] = feature(o.Defaults.WebSearch);
  o.Features["browser"] = feature(o.Defaults.Browser);
  // The browser depends on a tool constructor among the services, so its availability is corrected
  // after the common setup.
  o.Features["browser"].Available = services_ && services_->CoreTools.NewBrowserTool;
  o.Features["a2aMaster"] = feature(o.Defaults.A2AMaster);
  auto cfg = Config();
  o.Features["sandbox"] = feature(cfg && cfg->sandbox.enabled);

  std::shared_ptr<provider::Provider> p;
  provider::ModelPtr model;
  {
    // Provider and model are copied under one lock so that they belong together even if they are
    // replaced meanwhile. The rest works on the copies without the lock.
    std::shared_lock lock(mu_);
    p = provider_;
    model = model_;
  }
  if (!p) return o;
  // Either of the two interfaces is enough for attachments to count as downloadable.
  o.AttachmentDownload = provider::As<provider::AttachmentResolver>(*p) != nullptr ||
                         provider::As<provider::AttachmentMetadataResolver>(*p) != nullptr;
  auto openai = std::dynamic_pointer_cast<const provider::openai::Provider>(p);
  // The report needs the OpenAI provider type, the `openai-responses` API and a chosen model. If
  // one is missing, the overview goes out without `responses`.
  if (!openai || p->API() != "openai-responses" || !model) return o;
  auto adapter = openai->Snapshot();
  if (!adapter) return o;
  provider::openai::ResponsesCapabilityReport report =
      provider::openai::responsesCapabilityReport(*adapter, model->ID);
  // Copied field by field from the provider's report into the type the API serializes. A new
  // ability has to be added here and in to_json to reach the client.
  ResponsesCapabilityOverview r;
  r.ModelID = report.ModelID;
  r.Provider = report.Provider;
  r.API = report.API;
  r.SupportsResponses = report.SupportsResponses;
  r.SupportsPreviousResponse = report.SupportsPreviousResponse;
  r.SupportsConversation = report.SupportsConversation;
  r.SupportsBackground = report.SupportsBackground;
  r.SupportsStructuredOutput = report.SupportsStructuredOutput;
  r.SupportsServiceTier = report.SupportsServiceTier;
  r.SupportsParallelTools = report.SupportsParallelTools;
  r.SupportsToolChoice = report.SupportsToolChoice;
  r.SupportsAttachmentDownload = report.SupportsAttachmentDownload;
  r.HostedTools.insert(report.HostedTools.begin(), report.HostedTools.end());
  r.HostedPolicies.insert(report.HostedPolicies.begin(), report.HostedPolicies.end());
  // The lists are moved out of the local report, which must not be read for them after this point.
  r.SupportedInclude = std::move(report.SupportedInclude);
  r.SupportedEvents = std::move(report.SupportedEvents);
  r.SupportedItems = std::move(report.SupportedItems);
  r.AttachmentKinds = std::move(report.AttachmentKinds);
  r.SupportedAnnotations = std::move(report.SupportedAnnotations);
  o.Responses = std::move(r);
  return o;
}

}  // namespace quarn::serve::openaiapi
