// Naming, moving and finding sessions: manual titles, work directory moves, the two paged
// listings with their summaries, session metadata (pinned, project) and the run state of
// sessions that other processes change.
#include <charconv>
#include <span>

#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/acp/server/update_stream.hpp"
#include "internal/agentruntime/execution/projection.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace {

// decodeSessionCursor refuses decoded text that does not begin with this prefix, so changing it
// invalidates the cursors clients already hold.
constexpr std::string_view kSessionCursorPrefix = "acp-v1:";
// Both listings hand out at most this many sessions per reply. The text search gathers one more,
// 51, to learn whether another page follows.
constexpr size_t kSessionPageSize = 50;

// Puts a word for the failure into the error's data object, as {"code": "..."}.
// handleSetSessionMeta relies on it: several of its failures share kServerError and differ for the
// client by this word.
rpc::RPCError codedError(int code, std::string message, std::string_view data_code) {
  return rpc::RPCError{code, std::move(message), {{"code", std::string(data_code)}}};
}

// The params object of a request whose params may be absent; none when present but not an
// object.
std::optional<ordered_json> optionalParams(std::string_view raw) {
  // Blank text and a literal null both become an empty object, so a listing request without params
  // goes on with its members read as "".
  if (TrimASCIISpace(raw).empty()) return ordered_json::object();
  auto parsed = ParseJSON(raw);
  if (!parsed) return std::nullopt;
  if (parsed->is_null()) return ordered_json::object();
  if (!parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A string member: absent or null gives "", another type none.
std::optional<std::string> stringMember(const ordered_json& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Used for the times in listings and run summaries. The metadata reply and its notification use
// FormatRFC3339Nano instead.
std::string wholeSecondsUTC(const Time& t) { return FormatRFC3339(t.UTC()); }

}  // namespace

// The index is the number of sessions to skip, not a session's identity. A first page of 50 with
// more to come encodes "acp-v1:50".
std::string encodeSessionCursor(int64_t index) {
  return Base64RawURLEncode(std::string(kSessionCursorPrefix) + std::to_string(index));
}

// Reverses encodeSessionCursor and accepts nothing but the prefix followed by a whole decimal
// number from 0 up. "acp-v1:50" gives 50, while "acp-v1:", "acp-v1:5x" and "acp-v1:-1" fail.
Result<int64_t> decodeSessionCursor(std::string_view cursor) {
  auto decoded = Base64RawURLDecode(cursor);
  if (!decoded || !decoded->starts_with(kSessionCursorPrefix)) {
    return Fail("invalid session cursor");
  }
  std::string_view digits = std::string_view(*decoded).substr(kSessionCursorPrefix.size());
  int64_t index = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // from_chars stops quietly at the first character that is not a digit, so the end pointer must
  // be compared to catch trailing text. Overflow shows up in ec, and a minus sign parses without
  // error, which is why the sign is tested apart.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || index < 0) {
    return Fail("invalid session cursor");
  }
  return index;
}

// ---- setTitle and setWorkDir ----

void server::handleSetSessionTitle(const rpc::rpcRequest& req) {
  auto parsed = ParseJSON(req.Params);
  std::optional<std::string> id, title;
  if (parsed && parsed->is_object()) {
    id = stringMember(*parsed, "sessionId");
    title = stringMember(*parsed, "title");
  }
  // MetaOf runs on an object alone. For other input the empty requestMeta keeps this expression
  // valid, and the request is still refused below because id and title were never set.
  auto meta = parsed && parsed->is_object() ? MetaOf(*parsed) : Result<requestMeta>(requestMeta{});
  if (!id || !title || TrimSpace(*id).empty() || TrimSpace(*title).empty() || !meta) {
    (void)writeError(req.ID, rpc::kInvalidParams, "sessionId and title are required");
    return;
  }
  // The ID is trimmed before use, but the title is later appended as the client wrote it; it only
  // has to be more than white space.
  const std::string session_id(TrimSpace(*id));
  std::shared_ptr<quarn::session::Manager> mgr;
  // An open session's own manager is used, so no second one is opened for the same log. The shared
  // pointer keeps it alive for the rest of this request even if the runtime goes away meanwhile.
  if (auto rec = sessionRuntime(session_id); rec && rec->mgr) mgr = rec->mgr;
  // An open session was admitted for its directory when it was loaded; a stored one must
  // belong to this project.
  const bool stored = !mgr;
  if (!mgr) {
    const auto settings = catalogSnapshot().settings;
    if (!settings) {
      (void)writeError(req.ID, rpc::kServerError, "ACP settings are unavailable");
      return;
    }
    auto opened = quarn::session::OpenByIDExact(settings->GetSessionDir(), session_id);
    if (!opened) {
      (void)writeResponse(req.ID, nullptr, sessionFailureError(opened.error()));
      return;
    }
    mgr = std::move(*opened);
  }
  const auto header = mgr->GetHeader();
  if (!header) {
    (void)writeError(req.ID, rpc::kServerError, "session header is unavailable");
    return;
  }
  // Whichever check applies leaves its error here, so both refusals get the same kServerError
  // reply and nothing has been written at that point.
  std::optional<Error> refused;
  if (stored) {
    if (Status ok = checkStoredSessionScope(meta->quarn, meta->domain, session_id, header->Cwd);
        !ok) {
      refused = ok.error();
    }
  } else if (auto ok = resolveWorkspace(meta->quarn, meta->domain, header->Cwd, nullptr); !ok) {
    refused = ok.error();
  }
  if (refused) {
    (void)writeError(req.ID, rpc::kServerError, refused->message());
    return;
  }
  // The append happens under the session's mutation lease. The lambda reduces the entry to a
  // Status, and a failure stops the request before clients are notified of a new title.
  Status appended = withSessionMutationLease(session_id, [&]() -> Status {
    auto entry = mgr->AppendSessionTitleAfterLatest(*title, "manual");
    if (!entry) return Fail(entry.error());
    return Ok();
  });
  if (!appended) {
    (void)writeResponse(req.ID, nullptr, sessionFailureError(appended.error()));
    return;
  }
  (void)notifySessionInfo(session_id);
  (void)writeResponse(req.ID, ordered_json::object());
}

// The order of steps matters: check the target, open the log, check the present directory, refuse
// a running session, close the runtime, write. Since the refusals come before the close, a request
// turned down by them leaves an open session as it was.
void server::handleSetSessionWorkDir(const rpc::rpcRequest& req) {
  auto parsed = ParseJSON(req.Params);
  std::optional<std::string> id, requested;
  if (parsed && parsed->is_object()) {
    id = stringMember(*parsed, "sessionId");
    requested = stringMember(*parsed, "cwd");
  }
  auto meta = parsed && parsed->is_object() ? MetaOf(*parsed) : Result<requestMeta>(requestMeta{});
  if (!id || !requested || TrimSpace(*id).empty() || TrimSpace(*requested).empty() || !meta) {
    (void)writeError(req.ID, rpc::kInvalidParams, "sessionId and cwd are required");
    return;
  }
  const std::string session_id(TrimSpace(*id));
  const auto settings = catalogSnapshot().settings;
  if (!settings) {
    (void)writeError(req.ID, rpc::kServerError, "ACP settings are unavailable");
    return;
  }
  // A refused target is the client's choice and is answered as invalid params. A refusal of the
  // session's present directory, further down, is a server error.
  auto resolved = resolveWorkspace(meta->quarn, meta->domain, *requested, nullptr);
  if (!resolved) {
    (void)writeError(req.ID, rpc::kInvalidParams, resolved.error().message());
    return;
  }
  const std::string target = resolved->first;
  if (target.empty()) {
    (void)writeError(req.ID, rpc::kInvalidParams, "cwd is required");
    return;
  }
  const std::string dir = settings->GetSessionDir();
  // The log is opened from the store even when the session has a runtime here, because that
  // runtime is closed before the move is written.
  auto opened = quarn::session::OpenByIDExact(dir, session_id);
  if (!opened) {
    (void)writeResponse(req.ID, nullptr, sessionFailureError(opened.error()));
    return;
  }
  std::shared_ptr<quarn::session::Manager> mgr = std::move(*opened);
  const auto header = mgr->GetHeader();
  if (!header) {
    (void)writeError(req.ID, rpc::kServerError, "session header is unavailable");
    return;
  }
  // The present directory must be acceptable too, or the session cannot be moved out of it. The
  // request's quarn and domain members went into resolving the target and are not applied here.
  if (auto ok = resolveWorkspace(nullptr, nullptr, header->Cwd, nullptr); !ok) {
    (void)writeError(req.ID, rpc::kServerError, ok.error().message());
    return;
  }
  // A move to the same directory succeeds without a write, a notification or closing the runtime.
  // Because this comes before the running checks, it succeeds during a run as well. A header of
  // "/work/app/" equals the target "/work/app" once cleaned.
  if (CleanPath(header->Cwd) == target) {
    (void)writeResponse(req.ID, {{"cwd", target}});
    return;
  }
  // The store is asked for an active run first, and the runtime held by this server second. A
  // failed lookup ends the request, since it cannot show that the session is at rest.
  auto active = quarn::session::GetActiveSessionRunContext(Context::Background(), dir, session_id);
  if (!active) {
    (void)writeResponse(req.ID, nullptr, sessionFailureError(active.error()));
    return;
  }
  constexpr std::string_view kRunning =
      "cannot change the work directory while the session is running";
  if (*active) {
    (void)writeError(req.ID, rpc::kServerError, std::string(kRunning));
    return;
  }
  if (auto rec = sessionRuntime(session_id)) {
    // Catches a run that this server's execution holds even when the store named none.
    if (rec->execution && rec->execution->Active().second) {
      (void)writeError(req.ID, rpc::kServerError, std::string(kRunning));
      return;
    }
    // The next request for the session opens it again in the new directory.
    if (Status closed = closeSessionRuntime(rec); !closed) {
      (void)writeResponse(req.ID, nullptr, sessionFailureError(closed.error()));
      return;
    }
  }
  // Written after the runtime is closed, so no runtime found above goes on working with the old
  // directory.
  Status moved = withSessionMutationLease(session_id, [&] { return mgr->SetWorkDir(target); });
  if (!moved) {
    (void)writeResponse(req.ID, nullptr, sessionFailureError(moved.error()));
    return;
  }
  (void)notifySessionInfo(session_id);
  (void)writeResponse(req.ID, {{"cwd", target}});
}

// ---- listings ----

void server::handleListSessions(const rpc::rpcRequest& req) {
  auto params = optionalParams(req.Params);
  std::optional<std::string> requested, cursor;
  std::optional<std::vector<std::string>> additional;
  bool decoded = params.has_value();
  if (decoded) {
    // An absent cwd arrives as "" and is still handed to resolveWorkspace; the request is refused
    // if the resolved directory comes out empty.
    requested = stringMember(*params, "cwd");
    cursor = stringMember(*params, "cursor");
    decoded = requested && cursor;
    if (auto it = params->find("additionalDirectories");
        decoded && it != params->end() && !it->is_null()) {
      // Absent or null leaves additional unset, and resolveWorkspace then gets a null pointer. An
      // empty array is different: it passes a pointer to an empty list.
      decoded = it->is_array();
      if (decoded) {
        additional.emplace();
        for (const auto& d : *it) {
          if (!d.is_string()) {
            // One member that is not a string spoils the whole request. The part of the list read
            // so far is never used, as the handler replies with invalid params.
            decoded = false;
            break;
          }
          additional->push_back(d.get<std::string>());
        }
      }
    }
  }
  auto meta = decoded ? MetaOf(*params) : Result<requestMeta>(requestMeta{});
  if (!decoded || !meta) {
    (void)writeError(req.ID, rpc::kInvalidParams, "invalid params");
    return;
  }
  auto resolved =
      resolveWorkspace(meta->quarn, meta->domain, *requested, additional ? &*additional : nullptr);
  if (!resolved) {
    (void)writeError(req.ID, rpc::kInvalidParams, resolved.error().message());
    return;
  }
  if (resolved->first.empty()) {
    (void)writeError(req.ID, rpc::kInvalidParams, "cwd is required");
    return;
  }
  const auto settings = catalogSnapshot().settings;
  if (!settings) {
    (void)writeError(req.ID, rpc::kServerError, "ACP settings are unavailable");
    return;
  }
  // The set drops repeats, for example when the main directory is also named among the additional
  // ones.
  std::set<std::string> dirs = {CleanPath(resolved->first)};
  for (const auto& d : resolved->second) dirs.insert(CleanPath(d));
  // Stored directories are clean paths; one written with a trailing slash still matches.
  std::vector<std::string> cwds;
  // "/work/a" yields "/work/a" and "/work/a/". The root already ends in a slash, so it is listed
  // once and "//" is not produced.
  for (const std::string& d : dirs) {
    cwds.push_back(d);
    if (d != "/") cwds.push_back(d + "/");
  }
  writeStoredSessionPage({.cwds = cwds}, *cursor, req);
}

// Serves both listings when there is no text search. The store applies the filter and the paging,
// so start is a position in the filtered list: with start 50 the page begins at the 51st session.
// A cursor therefore fits only the filter it was made with.
void server::writeStoredSessionPage(const quarn::session::SessionListFilter& filter,
                                    std::string_view cursor, const rpc::rpcRequest& req) {
  const auto settings = catalogSnapshot().settings;
  // The snapshot is taken anew, so the callers' earlier null check does not cover it and settings
  // must be tested again.
  const std::string dir = settings ? settings->GetSessionDir() : "";
  int64_t start = 0;
  if (!cursor.empty()) {
    auto index = decodeSessionCursor(cursor);
    if (!index) {
      (void)writeError(req.ID, rpc::kInvalidParams, "invalid cursor");
      return;
    }
    start = *index;
  }
  auto page =
      quarn::session::ListPageBrief(dir, filter, start, static_cast<int64_t>(kSessionPageSize));
  if (!page) {
    (void)writeResponse(req.ID, nullptr, sessionFailureError(page.error()));
    return;
  }
  // An empty page at start 0 is simply an empty listing and needs no count. With 100 sessions in
  // the filter, start 100 returns an empty page and start 150 is an invalid cursor.
  if (page->Sessions.empty() && start > 0) {
    // Past the end, or exactly at it (the cursor a full last page would have handed out).
    auto total = quarn::session::CountIn(dir, filter);
    if (!total) {
      (void)writeResponse(req.ID, nullptr, sessionFailureError(total.error()));
      return;
    }
    if (start > *total) {
      (void)writeError(req.ID, rpc::kInvalidParams, "invalid cursor");
      return;
    }
  }
  // The records are still brief here; writeSessionPage fills in their details before it reads
  // them.
  writeSessionPage(page->Sessions, static_cast<size_t>(start), page->More, req, /*brief=*/true);
}

// Without a query this hands over to writeStoredSessionPage. With one it scans the store itself,
// and its cursor then counts matching sessions instead of stored ones.
void server::handleListAllSessions(const rpc::rpcRequest& req) {
  auto params = optionalParams(req.Params);
  std::optional<std::string> cursor, scope, project, query;
  if (params) {
    cursor = stringMember(*params, "cursor");
    scope = stringMember(*params, "scope");
    project = stringMember(*params, "projectId");
    query = stringMember(*params, "query");
  }
  if (!params || !cursor || !scope || !project || !query) {
    (void)writeError(req.ID, rpc::kInvalidParams, "invalid params");
    return;
  }
  const auto settings = catalogSnapshot().settings;
  if (!settings) {
    (void)writeError(req.ID, rpc::kServerError, "ACP settings are unavailable");
    return;
  }
  // Scope and project are settled before the cursor is looked at, so a bad combination is reported
  // first. Scope "all" leaves the store filter below empty.
  auto listed = globalListScope(*scope, *project);
  if (!listed) {
    (void)writeResponse(req.ID, nullptr, sessionFailureError(listed.error()));
    return;
  }
  // The store keeps a project's (or no project's) sessions by itself; a text search needs
  // each session's title and preview, so the listing is read a chunk at a time until the
  // page is full.
  quarn::session::SessionListFilter filter;
  if (listed->scope == "project") filter.project_id = listed->project;
  if (listed->scope == "ungrouped") filter.ungrouped = true;
  if (TrimSpace(*query).empty()) {
    writeStoredSessionPage(filter, *cursor, req);
    return;
  }
  size_t start = 0;
  if (!cursor->empty()) {
    auto index = decodeSessionCursor(*cursor);
    if (!index) {
      (void)writeError(req.ID, rpc::kInvalidParams, "invalid cursor");
      return;
    }
    start = static_cast<size_t>(*index);
  }
  // Number of stored sessions read per step of a search. It is separate from the page size, since
  // a chunk may hold few matches or none.
  constexpr int64_t kChunk = 200;
  const std::string dir = settings->GetSessionDir();
  std::vector<quarn::session::SessionDetail> page;
  size_t matched = 0;
  bool scanned_all = false;
  // Each request scans from the first stored session, because the cursor says how many matches to
  // skip and not where in the store they lie. The loop ends when a 51st match proves that another
  // page exists, or when the store has no more.
  for (int64_t offset = 0; page.size() <= kSessionPageSize; offset += kChunk) {
    auto chunk = quarn::session::ListPageBrief(dir, filter, offset, kChunk);
    if (chunk && !chunk->Sessions.empty()) {
      // Matching looks at the name and preview, so the details must be filled before the filter
      // runs. A failure is put into chunk so that it leaves through the same error reply as a
      // failed read.
      if (Status filled = quarn::session::FillDetails(chunk->Sessions); !filled) {
        chunk = Fail(filled.error());
      }
    }
    if (!chunk) {
      (void)writeResponse(req.ID, nullptr, sessionFailureError(chunk.error()));
      return;
    }
    auto kept = filterGlobalSessionList(std::move(chunk->Sessions), *scope, *project, *query);
    if (!kept) {
      (void)writeResponse(req.ID, nullptr, sessionFailureError(kept.error()));
      return;
    }
    for (auto& s : *kept) {
      // Each match is counted before the skip test. With start 50 the first 50 matches are passed
      // over and the 51st opens the page.
      if (matched++ < start) continue;
      if (page.size() > kSessionPageSize) break;
      page.push_back(std::move(s));
    }
    if (!chunk->More) {
      scanned_all = true;
      break;
    }
  }
  // The number of matches is known only after a full scan. A cursor equal to it gives an empty
  // page, as in writeStoredSessionPage, and a larger one is refused.
  if (scanned_all && start > matched) {
    (void)writeError(req.ID, rpc::kInvalidParams, "invalid cursor");
    return;
  }
  // The 51st match has served its purpose and is cut off, so the next cursor advances by 50 and
  // that session opens the following page.
  const bool more = page.size() > kSessionPageSize;
  if (more) page.resize(kSessionPageSize);
  writeSessionPage(page, start, more, req, /*brief=*/false);
}

// Trims both texts, ignores the case of the scope and reads a blank scope as "all". A project
// given with "all" narrows it: "" with "p1" gives scope "project" and project "p1". "project"
// without an ID and "ungrouped" with one are errors.
Result<server::globalScope> server::globalListScope(std::string_view scope_text,
                                                    std::string_view project_text) {
  std::string scope = ToLowerASCII(TrimSpace(scope_text));
  if (scope.empty()) scope = "all";
  std::string project(TrimSpace(project_text));
  // Must come before the checks below, so that a request with just a projectId is held to the
  // rules of project scope.
  if (scope == "all" && !project.empty()) scope = "project";
  if (scope != "all" && scope != "project" && scope != "ungrouped") {
    return Fail(Errorf("invalid session list scope %q", scope_text));
  }
  if (scope == "project" && project.empty()) {
    return Fail("projectId is required for project session list scope");
  }
  if (scope == "ungrouped" && !project.empty()) {
    return Fail("projectId is not valid for ungrouped session list scope");
  }
  return globalScope{std::move(scope), std::move(project)};
}

// Keeps the sessions that fit both scope and query, in the order they came. It works the scope out
// again from the raw texts, so it does not depend on the store having filtered already.
Result<std::vector<quarn::session::SessionDetail>> server::filterGlobalSessionList(
    std::vector<quarn::session::SessionDetail> sessions, std::string_view scope_text,
    std::string_view project_text, std::string_view query_text) {
  const globalScope listed = QUARN_TRY(globalListScope(scope_text, project_text));
  const std::string& scope = listed.scope;
  const std::string& project = listed.project;
  const std::string query = ToLowerASCII(TrimSpace(query_text));
  // Nothing can be dropped in this case, so the metadata and project lookups are spared.
  if (scope == "all" && query.empty()) return sessions;

  std::vector<std::string> ids;
  ids.reserve(sessions.size());
  for (const auto& s : sessions) ids.push_back(s.ID);
  const auto metadata = sessionListMetadata(ids);
  std::map<std::string, std::string> project_names;
  // Project names are needed for a text search alone. Failing to load them fails the search,
  // whereas sessionListMetadata logs its failure and returns an empty map.
  if (!query.empty()) {
    const auto settings = catalogSnapshot().settings;
    auto projects = quarn::session::ListProjects(settings ? settings->GetSessionDir() : "");
    if (!projects) return Fail(Errorf("list projects for session search: %w", projects.error()));
    for (const auto& p : *projects) project_names[p.ID] = p.Name;
  }
  // The query was lowered above, so lowering the text makes the comparison ignore ASCII case. It
  // is a substring test: "app" finds "/work/MyApp".
  auto contains = [&](std::string_view text) {
    return ToLowerASCII(text).find(query) != std::string::npos;
  };
  std::vector<quarn::session::SessionDetail> out;
  for (auto& s : sessions) {
    std::string project_of;
    if (auto it = metadata.find(s.ID); it != metadata.end()) project_of = it->second.ProjectID;
    if (scope == "project" && project_of != project) continue;
    if (scope == "ungrouped" && !project_of.empty()) continue;
    if (!query.empty()) {
      // The same choice as the title in writeSessionPage, so a search matches the title the client
      // sees. The preview of a session that has a name is not searched.
      const std::string& name = s.Name.empty() ? s.Preview : s.Name;
      bool hit = contains(s.ID) || contains(name) || contains(s.Cwd);
      if (!hit && !project_of.empty()) {
        // A project ID missing from the list of projects is no error; the session just cannot
        // match by project name.
        if (auto it = project_names.find(project_of); it != project_names.end()) {
          hit = contains(it->second);
        }
      }
      if (!hit) continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Builds the reply for both listings. With brief set, the details are filled in place in the
// caller's records, and a failure there fails the page. The lookups made per session below only
// leave members out or fall back. start serves the next cursor alone.
void server::writeSessionPage(std::span<quarn::session::SessionDetail> sessions, size_t start,
                              bool more, const rpc::rpcRequest& req, bool brief) {
  if (brief) {
    if (Status filled = quarn::session::FillDetails(sessions); !filled) {
      (void)writeResponse(req.ID, nullptr, sessionFailureError(filled.error()));
      return;
    }
  }
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.ID);

  // One snapshot supplies the directory and the default provider and model, so the whole page
  // shows the same defaults.
  const catalogView view = catalogSnapshot();
  const std::string dir = view.settings ? view.settings->GetSessionDir() : "";
  const auto last_runs = sessionListLastRun(ids);
  const auto metadata = sessionListMetadata(ids);
  std::map<std::string, agentruntime::execution::SessionExecutionSnapshot> executions;
  if (view.settings) executions = agentruntime::execution::InspectSessionExecutions(dir, ids);

  ordered_json list = ordered_json::array();
  for (const auto& s : sessions) {
    std::vector<std::string> additional;
    std::optional<quarn::session::ModelChangeEntry> model_change;
    std::string mode_of, thinking_of;
    // One open of the log serves the model, mode, level and directories.
    if (auto log = quarn::session::OpenByIDExact(dir, s.ID)) {
      model_change = (*log)->GetLatestModelChange();
      if (auto m = (*log)->GetLatestModeChange()) mode_of = m->Mode;
      if (auto t = (*log)->GetLatestThinkingLevelChange()) thinking_of = t->ThinkingLevel;
      if (auto d = (*log)->GetLatestAdditionalDirectories(); d && d->Directories) {
        additional = *d->Directories;
      }
    } else {
      // The log could not be opened, so directories and model are looked up by ID instead. Mode
      // and level stay empty here and are left out of the entry.
      if (auto d = quarn::session::LatestAdditionalDirectoriesByID(dir, s.ID)) additional = *d;
      // The first test says the lookup worked, the second that the session has a model change at
      // all.
      if (auto m = quarn::session::LatestModelChangeByID(dir, s.ID); m && *m) model_change = **m;
    }
    std::string provider_of = model_change ? model_change->Provider : "";
    std::string model_of = model_change ? model_change->ModelID : "";
    // Provider and model fall back separately. A change that names a provider but no model keeps
    // its provider and takes the catalog's model ID.
    if (provider_of.empty()) provider_of = view.providerName;
    if (model_of.empty() && view.m) model_of = view.m->ID;

    ordered_json entry = {{"sessionId", s.ID}, {"cwd", s.Cwd}};
    if (!additional.empty()) entry["additionalDirectories"] = additional;
    SetUnlessEmpty(entry, "title", s.Name.empty() ? s.Preview : s.Name);
    // Provider and model are sent even when empty, unlike the optional members set through
    // SetUnlessEmpty.
    entry["provider"] = provider_of;
    entry["model"] = model_of;
    SetUnlessEmpty(entry, "mode", mode_of);
    SetUnlessEmpty(entry, "thoughtLevel", thinking_of);
    SetUnlessEmpty(entry, "parentSessionId", s.ParentSession);
    if (!s.ModTime.IsZero()) entry["updatedAt"] = wholeSecondsUTC(s.ModTime);

    ordered_json meta = {{"messageCount", s.MessageCount}};
    auto md = metadata.find(s.ID);
    // A session without metadata counts as not pinned, and its project is sent as null and not
    // left out, so clients find both members on each session.
    meta["pinned"] = md != metadata.end() && md->second.Pinned;
    if (md != metadata.end() && !md->second.ProjectID.empty()) {
      meta["projectId"] = md->second.ProjectID;
    } else {
      meta["projectId"] = nullptr;
    }
    if (auto lr = last_runs.find(s.ID); lr != last_runs.end()) meta["lastRun"] = lr->second;
    // An idle execution is left out, so a client has to read a missing execution member as idle or
    // unknown.
    if (auto ex = executions.find(s.ID); ex != executions.end() && ex->second.State != "idle") {
      ordered_json snapshot;
      to_json(snapshot, ex->second);
      meta["execution"] = std::move(snapshot);
    }
    entry["_meta"] = std::move(meta);
    list.push_back(std::move(entry));
  }
  ordered_json result = {{"sessions", std::move(list)}};
  // The cursor points just past this page: start 50 with 50 sessions gives 100. It must use the
  // number of sessions really sent, or sessions would be skipped or repeated.
  if (more) result["nextCursor"] = encodeSessionCursor(static_cast<int64_t>(start + sessions.size()));
  (void)writeResponse(req.ID, result);
}

// Summarises the newest run of each session, keyed by session ID. Sessions without a run are
// absent from the map. A failed lookup is logged and gives an empty map, so the listing still goes
// out, without lastRun.
std::map<std::string, ordered_json> server::sessionListLastRun(
    const std::vector<std::string>& ids) {
  std::map<std::string, ordered_json> out;
  const auto settings = catalogSnapshot().settings;
  if (!settings || ids.empty()) return out;
  const std::string dir = settings->GetSessionDir();
  auto latest = quarn::session::ListLatestSessionRuns(Context::Background(), dir, ids);
  if (!latest) {
    acpLogf("[acp] list latest runs: %v", latest.error());
    return out;
  }
  for (const auto& id : ids) {
    auto it = latest->find(id);
    if (it == latest->end() || it->second.ID.empty()) continue;
    const auto& run = it->second;
    // Asked for each session, apart from its newest run. If this lookup fails, the run is reported
    // as not active and the listing carries on.
    auto active = quarn::session::GetActiveSessionRunContext(Context::Background(), dir, id);
    ordered_json summary = {{"runId", run.ID},
                            {"status", acpRunStatus(run.Status)},
                            {"startedAt", wholeSecondsUTC(run.StartedAt)},
                            {"active", active && active->has_value()}};
    // The member is present for an unfinished run too, with null as its value.
    summary["finishedAt"] =
        run.FinishedAt ? ordered_json(wholeSecondsUTC(*run.FinishedAt)) : ordered_json(nullptr);
    out[id] = std::move(summary);
  }
  return out;
}

// A failure is logged and looks like sessions without metadata: writeSessionPage then shows them
// unpinned and with no project.
std::map<std::string, quarn::session::SessionMetadata> server::sessionListMetadata(
    const std::vector<std::string>& ids) {
  const auto settings = catalogSnapshot().settings;
  if (!settings || ids.empty()) return {};
  auto listed = quarn::session::ListSessionMetadata(settings->GetSessionDir(), ids);
  if (!listed) {
    acpLogf("[acp] list session metadata: %v", listed.error());
    return {};
  }
  return std::move(*listed);
}

// ---- run status of other processes ----

void server::notifyExternalRunStatus(const std::string& raw_id) {
  // Tells clients the run state found in the store. It returns without notifying when settings are
  // unavailable, the ID is blank, the lookup fails or the session has no run.
  const auto settings = catalogSnapshot().settings;
  const std::string session_id(TrimSpace(raw_id));
  if (!settings || session_id.empty()) return;
  const std::string dir = settings->GetSessionDir();
  auto latest = quarn::session::ListLatestSessionRuns(Context::Background(), dir, {session_id});
  if (!latest) {
    acpLogf("[acp] refresh external run %q: %v", session_id, latest.error());
    return;
  }
  auto it = latest->find(session_id);
  if (it == latest->end() || it->second.ID.empty()) return;
  std::string run_id = it->second.ID;
  std::string status = acpRunStatus(it->second.Status);
  auto active = quarn::session::GetActiveSessionRunContext(Context::Background(), dir, session_id);
  // An active run takes precedence over the newest recorded one: its ID is sent with "running",
  // whatever status the other has. If the lookup fails, the newest run's own status is sent.
  if (active && *active) {
    run_id = (*active)->ID;
    status = "running";
  }
  (void)notifyRunStatus(session_id, run_id, status);
}

// ---- metadata ----

Result<std::pair<bool, std::string>> acpOptionalProjectID(std::string_view raw) {
  // The first value says whether the request names a project, the second is the ID. Empty text
  // gives {false, ""}, leave the project alone; null gives {true, ""}, take the session out of its
  // project; " p1 " as a JSON string gives {true, "p1"}.
  raw = TrimSpace(raw);
  if (raw.empty()) return std::pair{false, std::string()};
  // Tested before parsing, since a parsed null is not a string and would be refused below.
  if (raw == "null") return std::pair{true, std::string()};
  auto parsed = ParseJSON(raw);
  if (!parsed || !parsed->is_string()) return Fail("projectId must be a string or null");
  return std::pair{true, std::string(TrimSpace(parsed->get<std::string>()))};
}

// Changes the pinned mark, the project or both, and leaves a member the request omits at its
// stored value. Failures go through the lambda, which gives each a data code.
void server::handleSetSessionMeta(const rpc::rpcRequest& req) {
  auto fail = [&](int code, std::string message, std::string_view data_code) {
    (void)writeResponse(req.ID, nullptr, codedError(code, std::move(message), data_code));
  };
  auto parsed = ParseJSON(req.Params);
  std::optional<std::string> id;
  if (parsed && parsed->is_object()) id = stringMember(*parsed, "sessionId");
  std::optional<bool> pinned;
  bool decoded = id.has_value();
  std::string raw_project;
  if (decoded) {
    // A null pinned counts as absent. For projectId null has a meaning of its own, so that member
    // is kept as JSON text: "null" when null, empty when absent.
    if (auto it = parsed->find("pinned"); it != parsed->end() && !it->is_null()) {
      decoded = it->is_boolean();
      if (decoded) pinned = it->get<bool>();
    }
    if (auto it = parsed->find("projectId"); it != parsed->end()) raw_project = WriteJSON(*it);
  }
  auto meta = decoded ? MetaOf(*parsed) : Result<requestMeta>(requestMeta{});
  if (!decoded || !meta || TrimSpace(*id).empty()) {
    return fail(rpc::kInvalidParams, "sessionId is required", "invalid_params");
  }
  // {"projectId": null} passes this test, because its text is "null" and not empty.
  if (!pinned && TrimSpace(raw_project).empty()) {
    return fail(rpc::kInvalidParams, "pinned or projectId is required", "invalid_params");
  }
  auto project = acpOptionalProjectID(raw_project);
  if (!project) return fail(rpc::kInvalidParams, project.error().message(), "invalid_params");
  const auto settings = catalogSnapshot().settings;
  if (!settings) {
    return fail(rpc::kServerError, "ACP settings are unavailable", "session_meta_unavailable");
  }
  const std::string session_id(TrimSpace(*id));
  const std::string dir = settings->GetSessionDir();
  auto opened = quarn::session::OpenByIDExact(dir, session_id);
  std::optional<quarn::session::Header> header;
  if (opened) header = (*opened)->GetHeader();
  // A session that will not open and one without a header get the same session_not_found reply;
  // the text of the open error is not passed on.
  if (!header) {
    return fail(rpc::kServerError, Sprintf("session %s is not available", session_id),
                "session_not_found");
  }
  // Checked before the metadata is read or written, so a session in a refused directory is neither
  // shown nor changed.
  if (auto ok = resolveWorkspace(meta->quarn, meta->domain, header->Cwd, nullptr); !ok) {
    return fail(rpc::kServerError, ok.error().message(), "workspace_forbidden");
  }
  auto current = quarn::session::GetSessionMetadata(dir, session_id);
  if (!current) {
    return fail(rpc::kServerError, Errorf("load session metadata: %v", current.error()).message(),
                "session_meta_unavailable");
  }
  // The whole record is written back, so it starts from the stored one; otherwise changing the pin
  // would lose the project.
  quarn::session::SessionMetadata next = *current;
  if (pinned) next.Pinned = *pinned;
  if (project->first) next.ProjectID = project->second;
  if (Status written = quarn::session::SetSessionMetadata(dir, session_id, next); !written) {
    const std::string text = written.error().message();
    // The store's error is recognised by its wording alone. If that wording changes, clients get
    // session_meta_unavailable instead of project_not_found.
    const bool unknown_project = ToLowerASCII(text).find("project not found") != std::string::npos;
    return fail(rpc::kServerError, text,
                unknown_project ? "project_not_found" : "session_meta_unavailable");
  }
  // Read back so that the reply and the notification carry the stored update time. The write has
  // already succeeded, so a failed read is no error: the values just written are used with the
  // current time.
  auto stored = quarn::session::GetSessionMetadata(dir, session_id);
  if (stored && !stored->UpdatedAt.IsZero()) {
    next = *stored;
  } else {
    next.UpdatedAt = Time::Now();
  }
  (void)notifySessionMetaInfo(session_id, next.ProjectID, next.Pinned, next.UpdatedAt);
  ordered_json result = {{"pinned", next.Pinned}};
  result["projectId"] =
      next.ProjectID.empty() ? ordered_json(nullptr) : ordered_json(next.ProjectID);
  result["updatedAt"] = FormatRFC3339Nano(next.UpdatedAt.UTC());
  (void)writeResponse(req.ID, result);
}

// Sends the new metadata as a session_info_update, with the pin and project under _meta. The title
// is looked up to go along with it; without settings or a stored title the update is sent with no
// title member.
Status server::notifySessionMetaInfo(std::string_view session_id, std::string_view project_id,
                                     bool pinned, Time updated_at) {
  std::string title;
  if (const auto settings = catalogSnapshot().settings) {
    if (auto t = quarn::session::LatestSessionTitle(settings->GetSessionDir(), session_id)) {
      title = t->Title;
    }
  }
  // A zero time would go out as a meaningless date, so the current time stands in.
  if (updated_at.IsZero()) updated_at = Time::Now();
  ordered_json update = {{"sessionUpdate", "session_info_update"}};
  SetUnlessEmpty(update, "title", title);
  update["updatedAt"] = FormatRFC3339Nano(updated_at.UTC());
  ordered_json meta = {{"pinned", pinned}};
  meta["projectId"] = project_id.empty() ? ordered_json(nullptr) : ordered_json(project_id);
  update["_meta"] = std::move(meta);
  return notify(session_id, update);
}

}  // namespace quarn::acp::server
