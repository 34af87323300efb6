/*
 * Serves the knowledge base endpoints under /api/knowledge-bases. One handler splits the path,
 * decodes the base ID and picks a function by segment count, name and method. Stored bases are
 * read and written through the session store in rt->sessionDir, while indexing, queries, runs and
 * sources go through the runtime's knowledge base service. Replies about a single base share one
 * view, which joins the stored base with its active snapshot and any indexing in progress. Create
 * and update check the spec and its root directory before anything is stored.
 */
#include <charconv>

#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/agentruntime/session/config.hpp"
#include "internal/serve/manage/request_values.hpp"
#include "internal/serve/manage/services_api.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::channelRuntime;
using runtime::writeJSON;
using runtime::writeJSONError;
namespace knowledge = agentruntime::knowledge;
namespace kstore = ::quarn::session;

namespace {

// In bytes, 1 MiB. A longer body is cut at this length rather than rejected outright, so its JSON
// normally ends too early and fails to parse.
constexpr size_t kKnowledgeBodyLimit = 1048576;
constexpr std::string_view kKnowledgePrefix = "/api/knowledge-bases";

Context KnowledgeRequestContext(const Request& r) {
  return r.ctx;  // a default context is the background one
}

// Chooses the status by error identity through IsError, not by message text. An error that is not
// listed here goes out as 400, whatever its cause, so a new error kind that needs another status
// has to be added to this chain.
void WriteKnowledgeBaseError(ResponseWriter& w, const Error& err) {
  int status = 400;
  if (IsError(err, kstore::kKnowledgeBaseNotFound)) {
    status = 404;
  } else if (IsError(err, kstore::kKnowledgeBaseNoCompletedIndex) ||
             IsError(err, knowledge::kKnowledgeBaseDisabled) ||
             IsError(err, knowledge::kKnowledgeBaseIndexerModelUnavailable)) {
    status = 409;
  }
  writeJSONError(w, status, err.message());
}

// Reads the spec for create and update from the knowledgeBase member. If that member is missing or
// null, the result is a default spec with Enabled set, not an error: {} decodes successfully. Any
// other type than an object is refused.
Result<kstore::KnowledgeBaseSpec> DecodeKnowledgeMutation(std::string_view body) {
  auto doc = ParseJSON(body.substr(0, kKnowledgeBodyLimit));
  if (!doc || !doc->is_object()) return Fail("invalid knowledge base JSON");
  kstore::KnowledgeBaseSpec spec;
  // Set before ReadOver, so an explicit false in the body can still replace it.
  spec.Enabled = true;  // absent means enabled, on update too
  const ordered_json* m = FindKeyFold(*doc, "knowledgeBase");
  if (m && !m->is_null()) {
    if (!m->is_object() || !kstore::ReadOver(*m, spec)) return Fail("invalid knowledge base JSON");
  }
  return spec;
}

// What the web UI may set: scheduled indexing is managed elsewhere.
Status ValidateWebKnowledgeBaseSpec(std::string_view stored_schedule,
                                    const kstore::KnowledgeBaseSpec& spec) {
  // Compares emptiness, so both blank and both filled pass. A provider with a model of only spaces
  // is refused.
  if (TrimSpace(spec.Provider).empty() != TrimSpace(spec.Model).empty()) {
    return Fail("provider and model must be configured together");
  }
  // Trimmed for this check alone; the spec keeps the text as sent. The comparison is
  // case-sensitive, so " plan " passes and "Plan" does not.
  std::string mode(TrimSpace(spec.Mode));
  if (!mode.empty() && mode != "os" && mode != "plan" && mode != "yolo" && mode != "agent") {
    return Fail(Sprintf("unsupported knowledge base mode %q", mode));
  }
  if (auto level = agentruntime::session::ValidateThinkingLevel(spec.ThinkingLevel); !level) {
    return Fail(level.error());
  }
  std::string schedule = ToLowerASCII(TrimSpace(spec.Schedule));
  // The stored schedule is let through so that a base scheduled by other means can still be edited
  // here. With "Daily" stored, " daily " passes and "hourly" is refused. On create the stored
  // value is empty, which leaves only blank and manual.
  if (schedule.empty() || schedule == "manual" ||
      schedule == ToLowerASCII(TrimSpace(stored_schedule))) {
    return Ok();
  }
  return Fail("scheduled knowledge base indexing is not available in WebUI");
}

// The indexing member exists only when this has run; ScanBase relies on its absence to decide
// whether to fill it in.
void AttachProgress(ordered_json& view, const knowledge::KnowledgeIndexProgress& p) {
  ordered_json j;
  to_json(j, p);
  view["indexing"] = std::move(j);
}

// Builds the JSON that the single-base and list replies share. The base is taken by value because
// the snapshot lookup receives a pointer to it, and it is turned into JSON after that lookup.
Result<ordered_json> KnowledgeBaseView(channelRuntime* rt, const Context& ctx,
                                       kstore::KnowledgeBase base) {
  auto snapshot = QUARN_TRY(kstore::ActiveKnowledgeSnapshot(ctx, rt->sessionDir, &base));
  ordered_json base_json;
  to_json(base_json, base);
  // The values for a base without an active snapshot; both snapshot and status are replaced below
  // when there is one.
  ordered_json view = {
      {"knowledgeBase", std::move(base_json)}, {"snapshot", nullptr}, {"status", "unindexed"}};
  if (snapshot) {
    ordered_json s;
    to_json(s, *snapshot);
    view["snapshot"] = std::move(s);
    view["status"] = snapshot->Status;
  }
  // A service that cannot be had is no error here: the stored base and its snapshot are still
  // shown, just without progress.
  if (auto service = rt->knowledgeBaseService(); service) {
    auto [progress, running] = (*service)->IndexProgress(base.ID);
    if (running && progress.Running) AttachProgress(view, progress);
  }
  return view;
}

void ListBases(channelRuntime* rt, ResponseWriter& w, const Context& ctx) {
  auto bases = kstore::ListKnowledgeBases(ctx, rt->sessionDir);
  if (!bases) return WriteKnowledgeBaseError(w, bases.error());
  ordered_json list = ordered_json::array();
  for (const auto& base : *bases) {
    auto view = KnowledgeBaseView(rt, ctx, base);
    // The reply is written after the loop, so one view that fails turns the whole list into an
    // error and no partial list is sent.
    if (!view) return WriteKnowledgeBaseError(w, view.error());
    list.push_back(std::move(*view));
  }
  writeJSON(w, 200, {{"knowledgeBases", std::move(list)}});
}

void WriteView(channelRuntime* rt, ResponseWriter& w, const Context& ctx, int status,
               const kstore::KnowledgeBase& base) {
  auto view = KnowledgeBaseView(rt, ctx, base);
  if (!view) return WriteKnowledgeBaseError(w, view.error());
  writeJSON(w, status, *view);
}

// Checks run from cheap to costly in terms of effect: decoding and spec rules answer 400, a
// refused root directory answers 403, and only then is the base created. The spec is moved into
// the store call, so nothing may read it afterwards.
void CreateBase(channelRuntime* rt, ResponseWriter& w, const Request& r, const Context& ctx) {
  auto spec = DecodeKnowledgeMutation(r.body);
  if (!spec) return writeJSONError(w, 400, spec.error().message());
  if (Status st = ValidateWebKnowledgeBaseSpec("", *spec); !st) {
    return writeJSONError(w, 400, st.error().message());
  }
  if (Status st = validateCronWorkDir(rt, spec->RootDir); !st) {
    return writeJSONError(w, 403, st.error().message());
  }
  auto base = kstore::CreateKnowledgeBase(ctx, rt->sessionDir, std::move(*spec));
  if (!base) return WriteKnowledgeBaseError(w, base.error());
  WriteView(rt, w, ctx, 201, *base);
}

void UpdateBase(channelRuntime* rt, ResponseWriter& w, const Request& r, const Context& ctx,
                const std::string& id) {
  auto spec = DecodeKnowledgeMutation(r.body);
  if (!spec) return writeJSONError(w, 400, spec.error().message());
  // Needed before validation, which compares schedules with the stored one. It also means that an
  // unknown ID is reported ahead of a bad mode or schedule, though after malformed JSON.
  auto stored = kstore::GetKnowledgeBase(ctx, rt->sessionDir, id);
  if (!stored) return WriteKnowledgeBaseError(w, stored.error());
  // The update writes the whole spec, so a body without a schedule would otherwise pass validation
  // and blank out the stored one.
  if (TrimSpace(spec->Schedule).empty()) spec->Schedule = stored->Spec.Schedule;
  if (Status st = ValidateWebKnowledgeBaseSpec(stored->Spec.Schedule, *spec); !st) {
    return writeJSONError(w, 400, st.error().message());
  }
  if (Status st = validateCronWorkDir(rt, spec->RootDir); !st) {
    return writeJSONError(w, 403, st.error().message());
  }
  auto base = kstore::UpdateKnowledgeBase(ctx, rt->sessionDir, id, std::move(*spec));
  if (!base) return WriteKnowledgeBaseError(w, base.error());
  WriteView(rt, w, ctx, 200, *base);
}

// Starts indexing and answers with the base's view, read after the start so that it can show the
// new run.
void ScanBase(channelRuntime* rt, ResponseWriter& w, const Context& ctx, const std::string& id) {
  auto service = rt->knowledgeBaseService();
  if (!service) return writeJSONError(w, 400, service.error().message());
  auto job = (*service)->StartIndex(ctx, id, "webui");
  if (!job) return WriteKnowledgeBaseError(w, job.error());
  auto base = kstore::GetKnowledgeBase(ctx, rt->sessionDir, id);
  if (!base) return WriteKnowledgeBaseError(w, base.error());
  auto view = KnowledgeBaseView(rt, ctx, *base);
  if (!view) return WriteKnowledgeBaseError(w, view.error());
  // The view may lack progress if the service did not report a running index for this base. The
  // job just started is then asked directly, and if it is no longer running the member stays
  // absent.
  if (!view->contains("indexing") && *job) {
    auto progress = (*job)->Progress();
    if (progress.Running) AttachProgress(*view, progress);
  }
  writeJSON(w, 200, *view);
}

void QueryBase(channelRuntime* rt, ResponseWriter& w, const Request& r, const Context& ctx,
               const std::string& id) {
  auto doc = ParseJSON(std::string_view(r.body).substr(0, kKnowledgeBodyLimit));
  std::string question;
  int64_t limit = 0;
  // A null query or limit counts as absent, while a wrong type clears ok. A limit of "5" or 2.5 is
  // therefore refused, with the same message as a missing query.
  bool ok = doc && doc->is_object();
  if (ok) {
    const ordered_json* q = FindKeyFold(*doc, "query");
    const ordered_json* l = FindKeyFold(*doc, "limit");
    if (q && q->is_string()) question = q->get<std::string>();
    if (q && !q->is_null() && !q->is_string()) ok = false;
    if (l && l->is_number_integer()) limit = l->get<int64_t>();
    if (l && !l->is_null() && !l->is_number_integer()) ok = false;
  }
  if (!ok || TrimSpace(question).empty()) return writeJSONError(w, 400, "query is required");
  // Zero, negative and absent limits become 8 and larger ones are capped: -3 gives 8, 50 gives 20.
  // The result lies in 1 to 20, so the cast to int below keeps its value.
  if (limit <= 0) limit = 8;
  if (limit > 20) limit = 20;
  auto service = rt->knowledgeBaseService();
  if (!service) return writeJSONError(w, 400, service.error().message());
  auto result = (*service)->Query(ctx, id, TrimSpace(question), static_cast<int>(limit));
  if (!result) return WriteKnowledgeBaseError(w, result.error());
  ordered_json q;
  to_json(q, *result);
  writeJSON(w, 200, {{"query", std::move(q)}});
}

// Handles the endpoints that need the service and little else. A non-null run_id selects a single
// run whatever the name is; otherwise any name except clear and runs is treated as sources, so the
// caller must have checked name and method beforehand.
void ServeBaseSubResource(channelRuntime* rt, ResponseWriter& w, const Request& r,
                          const Context& ctx, const std::string& id, std::string_view what,
                          const std::string* run_id) {
  auto service = rt->knowledgeBaseService();
  if (!service) return writeJSONError(w, 400, service.error().message());
  // The first star opens the Result and the second follows the pointer in it. The local service
  // must outlive this reference.
  knowledge::KnowledgeBaseService& s = **service;
  if (run_id) {
    auto run = s.IndexRun(ctx, id, *run_id);
    if (!run) return WriteKnowledgeBaseError(w, run.error());
    ordered_json j;
    to_json(j, *run);
    return writeJSON(w, 200, {{"run", std::move(j)}});
  }
  if (what == "clear") {
    if (Status st = s.ClearIndex(ctx, id); !st) return WriteKnowledgeBaseError(w, st.error());
    return writeJSON(w, 200, {{"cleared", true}, {"id", id}});
  }
  if (what == "runs") {
    int64_t limit = 0;
    std::string text(TrimSpace(queryValueOr(r, "limit")));
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Only a text that is a number to its last character counts: "20" gives 20, while "20x", an
    // empty text or an overflowing number leaves 0. Bad input is thus not an error, and IndexRuns
    // decides what 0 means.
    if (ec == std::errc() && end == text.data() + text.size()) limit = n;
    auto runs = s.IndexRuns(ctx, id, limit);
    if (!runs) return WriteKnowledgeBaseError(w, runs.error());
    ordered_json list = ordered_json::array();
    for (const auto& run : *runs) {
      ordered_json j;
      to_json(j, run);
      list.push_back(std::move(j));
    }
    return writeJSON(w, 200, {{"runs", std::move(list)}});
  }
  auto sources = s.Sources(ctx, id);
  if (!sources) return WriteKnowledgeBaseError(w, sources.error());
  ordered_json list = ordered_json::array();
  for (const auto& source : *sources) {
    ordered_json j;
    to_json(j, source);
    list.push_back(std::move(j));
  }
  writeJSON(w, 200, {{"sources", std::move(list)}});
}

}  // namespace

// The returned handler holds its own share of the context, so the context lives as long as the
// handler does. The runtime and its session directory are checked on each request, before any
// function below uses them.
httpserver::Handler handleKnowledgeBases(std::shared_ptr<const handlerContext> hctx) {
  return [hctx](ResponseWriter& w, const Request& r) {
    channelRuntime* rt = hctx->rt.get();
    if (!rt || TrimSpace(rt->sessionDir).empty()) {
      return writeJSONError(w, 503, "knowledge base runtime is unavailable");
    }
    Context ctx = KnowledgeRequestContext(r);
    std::string_view rest = r.path;
    if (rest.starts_with(kKnowledgePrefix)) rest.remove_prefix(kKnowledgePrefix.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    // Slashes at both ends are gone by now, so the collection is reached with or without a
    // trailing slash.
    if (rest.empty()) {
      if (r.method == "GET") return ListBases(rt, w, ctx);
      if (r.method == "POST") return CreateBase(rt, w, r, ctx);
      return w.WriteHeader(405);
    }
    std::vector<std::string_view> parts;
    // Splits at each slash: "kb1/runs/7" gives three parts. On the last part slash is npos, and
    // substr clips the oversized length to the end. Doubled slashes inside the path yield an empty
    // part, which matches no name below.
    for (size_t start = 0;;) {
      size_t slash = rest.find('/', start);
      parts.push_back(rest.substr(start, slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (parts.size() > 3) return writeJSONError(w, 400, "invalid knowledge base path");
    // Decoded after the split, so an encoded slash cannot add a segment. An ID sent as a%2Fb
    // decodes to a/b and is refused by the check that follows.
    auto decoded = percentDecode(parts[0]);
    if (!decoded || decoded->empty() || decoded->find('/') != std::string::npos) {
      return writeJSONError(w, 400, "invalid knowledge base ID");
    }
    const std::string id = *decoded;
    const std::string_view& m = r.method;
    if (parts.size() == 1) {
      if (m == "GET") {
        auto base = kstore::GetKnowledgeBase(ctx, rt->sessionDir, id);
        if (!base) return WriteKnowledgeBaseError(w, base.error());
        return WriteView(rt, w, ctx, 200, *base);
      }
      if (m == "PATCH") return UpdateBase(rt, w, r, ctx, id);
      if (m == "DELETE") {
        if (Status st = kstore::DeleteKnowledgeBase(ctx, rt->sessionDir, id); !st) {
          return WriteKnowledgeBaseError(w, st.error());
        }
        return writeJSON(w, 200, {{"deleted", true}, {"id", id}});
      }
      return w.WriteHeader(405);
    }
    std::string_view what = parts[1];
    if (parts.size() == 3) {
      // Three segments are valid only for reading one run, which also guarantees that the name
      // passed on is runs.
      if (what != "runs" || m != "GET") return w.WriteHeader(405);
      std::string run_id(parts[2]);
      return ServeBaseSubResource(rt, w, r, ctx, id, what, &run_id);
    }
    if (what == "scan" && m == "POST") return ScanBase(rt, w, ctx, id);
    if (what == "query" && m == "POST") return QueryBase(rt, w, r, ctx, id);
    if ((what == "clear" && m == "POST") || ((what == "runs" || what == "sources") && m == "GET")) {
      return ServeBaseSubResource(rt, w, r, ctx, id, what, nullptr);
    }
    // Reached by an unknown name as well as by a known one with the wrong method, so both answer
    // 405.
    w.WriteHeader(405);
  };
}

}  // namespace quarn::serve::manage
