/*
 * Reports and replaces the set of channel tools switched on for a session, and lists the tool
 * catalog of a platform. Each handler first takes the dispatcher from the runtime. A replacement
 * is decoded strictly, checked against the full catalog, stored under the session's data lock and
 * passed to the dispatcher. The state is then read back by the same function that answers a GET.
 * Refusals and results travel as one reply value, which is written to the response at the very
 * end.
 */
#include <set>

#include "internal/agentruntime/execution/projection.hpp"
#include "internal/serve/manage/request_values.hpp"
#include "internal/serve/manage/services_api.hpp"
#include "internal/session/bindings.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::channelRuntime;
using runtime::writeJSON;
using runtime::writeJSONError;

namespace {

constexpr size_t kChannelToolsBodyLimit = 1048576;

// The defaults matter: an entry that leaves out `enabled`, or sends null, switches the tool off.
struct channelToolSelection {
  std::string name;
  bool enabled = false;
};

// With status 200 `record` is the body to send; with another status just `error` is used.
// Generation and `appliesTo` are repeated beside the record so that the change event need not read
// them out of the JSON.
struct channelToolsReply {
  int status = 200;
  std::string error;
  ordered_json record;
  int64_t generation = 0;
  std::string platform;
  std::string appliesTo;
};

// The pointer is copied under the lock, and the copy keeps the dispatcher alive for the request
// even if the runtime drops its own.
std::shared_ptr<channels::ChannelDispatcher> Dispatcher(const channelRuntime* rt) {
  if (!rt) return nullptr;
  std::shared_lock lock(rt->mu);
  return rt->dispatcher;
}

ordered_json CatalogJSON(const std::vector<channels::ToolCatalogItem>& items) {
  ordered_json list = ordered_json::array();
  for (const auto& item : items) {
    ordered_json j = {
        {"name", item.name}, {"available", item.available}, {"default", item.defaultOn}};
    if (!item.unavailableReason.empty()) j["unavailableReason"] = item.unavailableReason;
    list.push_back(std::move(j));
  }
  return list;
}

// Every member must be one the format defines: a typo must not pass as "keep the rest".
Result<std::vector<channelToolSelection>> DecodeSelection(std::string_view body) {
  // A longer body is cut here, not refused for its size. An object that loses its end then fails
  // as malformed JSON.
  auto doc = ParseJSON(body.substr(0, kChannelToolsBodyLimit));
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("invalid JSON: the body must be an object");
  std::vector<channelToolSelection> out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // Keys match without regard to ASCII case, here and in the entries below.
    if (ToLowerASCII(it.key()) != "tools") {
      return Fail(Sprintf("invalid JSON: unknown field %q", it.key()));
    }
    // A null or absent list leaves the selection empty; the size check in ReplaceChannelTools
    // refuses that unless the catalog is empty too.
    if (it.value().is_null()) continue;
    if (!it.value().is_array()) return Fail("invalid JSON: \"tools\" must be a list");
    // "tools" and "Tools" may both occur in one object. The later list replaces the earlier
    // instead of adding to it.
    out.clear();
    for (const auto& entry : it.value()) {
      if (!entry.is_object()) return Fail("invalid JSON: a tool must be an object");
      channelToolSelection sel;
      for (auto m = entry.begin(); m != entry.end(); ++m) {
        std::string key = ToLowerASCII(m.key());
        if (key == "name" && (m.value().is_string() || m.value().is_null())) {
          if (m.value().is_string()) sel.name = m.value().get<std::string>();
        } else if (key == "enabled" && (m.value().is_boolean() || m.value().is_null())) {
          if (m.value().is_boolean()) sel.enabled = m.value().get<bool>();
        } else if (key == "name" || key == "enabled") {
          // A known key gets this far just when its value had the wrong type, as in {"enabled":
          // "yes"}.
          return Fail(Sprintf("invalid JSON: field %q has the wrong type", m.key()));
        } else {
          return Fail(Sprintf("invalid JSON: unknown field %q", m.key()));
        }
      }
      out.push_back(std::move(sel));
    }
  }
  return out;
}

// Tells whether a change counts at once or from the next run. A session whose execution cannot be
// inspected is treated like a busy one and gives "next_run".
std::string ChannelToolsAppliesTo(const channelRuntime* rt, const std::string& session_id) {
  if (session_id.empty()) return "current";
  auto [snapshot, st] =
      agentruntime::execution::InspectSessionExecution(rt->sessionDir, session_id);
  return !st || !snapshot.CanSubmit ? "next_run" : "current";
}

channelToolsReply Refuse(int status, std::string message) {
  channelToolsReply r;
  r.status = status;
  r.error = std::move(message);
  return r;
}

// Takes no data lock itself: a GET runs without one, while ReplaceChannelTools calls this inside
// its own. A failed binding lookup gives 500; a lookup that finds no binding gives 409.
channelToolsReply ChannelToolsState(const channelRuntime* rt, channels::ChannelDispatcher& d,
                                    const std::string& session_id) {
  auto binding = ::quarn::session::FindBindingBySessionID(rt->sessionDir, session_id);
  if (!binding) return Refuse(500, binding.error().message());
  if (!*binding) return Refuse(409, "session is not bound to wechat or feishu");
  const std::string platform = (*binding)->ChannelType;
  auto states = d.SessionToolStates(session_id, platform);
  if (!states) return Refuse(500, states.error().message());
  channelToolsReply reply;
  reply.platform = platform;
  reply.generation = states->second;
  reply.appliesTo = ChannelToolsAppliesTo(rt, session_id);
  ordered_json tools = ordered_json::array();
  for (const auto& t : states->first) {
    ordered_json j = {{"name", t.name},
                      {"requestedEnabled", t.requestedEnabled},
                      {"available", t.available},
                      {"effectiveEnabled", t.effectiveEnabled},
                      {"registered", t.registered},
                      {"willRegister", t.willRegister}};
    if (!t.reason.empty()) j["reason"] = t.reason;
    tools.push_back(std::move(j));
  }
  reply.record = {{"sessionId", session_id},
                  {"platform", platform},
                  {"generation", reply.generation},
                  {"appliesTo", reply.appliesTo},
                  {"tools", std::move(tools)}};
  return reply;
}

// All checks come before the store call, so a refused selection leaves the stored one as it was.
// The data lock is held from the binding lookup to the event.
channelToolsReply ReplaceChannelTools(channelRuntime* rt, channels::ChannelDispatcher& d,
                                      const std::string& session_id,
                                      const std::vector<channelToolSelection>& selection) {
  std::function<void()> unlock =
      ::quarn::session::lease::LockSessionData(rt->sessionDir, session_id);
  // Releases the lock on every return path. The function is tested first because calling an empty
  // `std::function` throws, which in a destructor would end the process.
  struct Unlocker {
    std::function<void()>& f;
    ~Unlocker() {
      if (f) f();
    }
  } unlocker{unlock};
  auto binding = ::quarn::session::FindBindingBySessionID(rt->sessionDir, session_id);
  if (!binding) return Refuse(500, binding.error().message());
  if (!*binding) return Refuse(409, "session is not bound to wechat or feishu");
  const std::string platform = (*binding)->ChannelType;
  auto catalog = d.ToolCatalog(platform);
  // Equal size, no unknown name and no duplicate together mean that each catalog entry occurs
  // exactly once. With a catalog of a, b, c the list a, a, b passes this test and fails at the
  // second a.
  if (selection.size() != catalog.size()) {
    return Refuse(400, Sprintf("tools must contain the complete catalog (%d entries)",
                               static_cast<int>(catalog.size())));
  }
  std::set<std::string> seen;
  std::vector<::quarn::session::ChannelToolConfig> stored;
  for (const auto& sel : selection) {
    // Trimmed before the lookup, so " a" and "a" count as duplicates.
    std::string name(TrimSpace(sel.name));
    const channels::ToolCatalogItem* item = nullptr;
    for (const auto& c : catalog) {
      if (c.name == name) item = &c;
    }
    if (!item) return Refuse(400, Sprintf("unknown channel tool %q", name));
    if (!seen.insert(name).second) return Refuse(400, Sprintf("duplicate channel tool %q", name));
    // An unavailable tool must still be listed, but it may only be switched off.
    if (sel.enabled && !item->available) {
      std::string reason =
          item->unavailableReason.empty() ? "tool is unavailable" : item->unavailableReason;
      return Refuse(409, Sprintf("tool %q is unavailable: %s", name, reason));
    }
    stored.push_back({name, sel.enabled});
  }
  if (Status st = ::quarn::session::SetChannelTools(rt->sessionDir, session_id, stored); !st) {
    const std::string& message = st.error().message();
    // The status depends on the wording of the error: a message without "not found" turns a 404
    // into a 500.
    return Refuse(message.find("not found") != std::string::npos ? 404 : 500, message);
  }
  // Must follow the store call and precede the read below, or the reply could describe the
  // dispatcher's earlier state.
  d.RefreshSessionTools(session_id);
  channelToolsReply reply = ChannelToolsState(rt, d, session_id);
  // The selection is already stored here. If it cannot be read back, the error is returned and no
  // event goes out.
  if (reply.status != 200) return reply;
  // Published under the data lock, so that events of two replacements keep their order.
  rt->publishManagementEvent("channel_tools_changed", {{"sessionId", session_id},
                                                       {"platform", platform},
                                                       {"generation", reply.generation},
                                                       {"appliesTo", reply.appliesTo}});
  return reply;
}

void WriteReply(ResponseWriter& w, const channelToolsReply& reply) {
  if (reply.status != 200) return writeJSONError(w, reply.status, reply.error);
  writeJSON(w, 200, reply.record);
}

}  // namespace

httpserver::Handler handleSessionToolCatalog(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    auto d = Dispatcher(ctx->rt.get());
    // A missing dispatcher is answered like a wrong method; handleChannelToolsBySession gives 503
    // for it.
    if (r.method != "GET" || !d) return w.WriteHeader(405);
    std::string platform = queryValueOr(r, "platform");
    if (platform != "wechat" && platform != "feishu") {
      return writeJSONError(w, 400, "platform must be wechat or feishu");
    }
    writeJSON(w, 200, {{"platform", platform}, {"tools", CatalogJSON(d->ToolCatalog(platform))}});
  };
}

void handleChannelToolsBySession(const handlerContext& ctx, ResponseWriter& w, const Request& r,
                                 const std::string& session_id) {
  auto d = Dispatcher(ctx.rt.get());
  if (!d) return writeJSONError(w, 503, "channel dispatcher unavailable");
  if (r.method == "GET") return WriteReply(w, ChannelToolsState(ctx.rt.get(), *d, session_id));
  if (r.method != "PUT") return w.WriteHeader(405);
  // Decoded before any lock is taken, so a malformed body does not hold up the session.
  auto selection = DecodeSelection(r.body);
  if (!selection) return writeJSONError(w, 400, selection.error().message());
  WriteReply(w, ReplaceChannelTools(ctx.rt.get(), *d, session_id, *selection));
}

}  // namespace quarn::serve::manage
