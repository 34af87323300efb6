// What a session's MCP servers send on their own: notifications become tool call updates of
// the session, and sampling requests run one completion on the session's provider once the
// editor has allowed it.
#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/mcp/rpc.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

using namespace std::chrono_literals;

// Works byte by byte: whatever is not an ASCII letter or digit becomes an underscore, then
// underscores at both ends are cut. "--my.server--" turns into "__my_server__" and ends as
// "my_server"; inner runs stay, so "a..b" gives "a__b". A non-ASCII character yields one
// underscore per byte.
std::string SanitizeToolName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '_';
  }
  size_t b = out.find_first_not_of('_');
  // Reached for an empty name as well as for one made of symbols only, so the caller always gets a
  // non-empty identifier.
  if (b == std::string::npos) return "tool";
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

// Blank text, malformed JSON and valid JSON that is not an object all give nullopt, so callers
// that must tell them apart have to look at the raw text themselves.
std::optional<ordered_json> parseJSONRawToMap(std::string_view raw) {
  if (TrimSpace(raw).empty()) return std::nullopt;
  auto parsed = ParseJSON(raw);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

// Flattens a sampling request into one system text and one prompt. Malformed entries are skipped
// rather than rejected; a request left with no usable text shows up as an empty prompt, which
// `handleMCPSamplingCreateMessage` refuses.
samplingInput extractSamplingInput(std::string_view raw) {
  samplingInput in;
  if (TrimSpace(raw).empty()) return in;
  auto params = parseJSONRawToMap(raw);
  if (!params) {
    // Parameters that are not a JSON object are taken as the prompt itself, so plain text still
    // works.
    in.prompt = std::string(TrimSpace(raw));
    return in;
  }
  if (auto it = params->find("maxTokens"); it != params->end() && it->is_number()) {
    const double v = it->get<double>();
    // Zero stands for "no limit requested" and makes the caller fall back to the model's limit.
    // Fractions are cut: 1.9 becomes 1, while 0.5 and negative values become 0.
    in.maxTokens = v >= 1 ? static_cast<int64_t>(v) : 0;
  }
  std::vector<std::string> parts;
  bool have_system = false;
  if (auto msgs = params->find("messages"); msgs != params->end() && msgs->is_array()) {
    for (const auto& m : *msgs) {
      if (!m.is_object()) continue;
      std::string text;
      auto content = m.find("content");
      if (content == m.end()) continue;
      if (content->is_array()) {
        std::vector<std::string> texts;
        for (const auto& block : *content) {
          if (!block.is_object() || block.value("type", "") != "text") continue;
          auto t = block.find("text");
          if (t == block.end() || !t->is_string()) continue;
          // Trimming serves only to detect blank blocks; the text that is kept has its original
          // spacing.
          if (TrimSpace(t->get<std::string>()).empty()) continue;
          texts.push_back(t->get<std::string>());
        }
        // Blocks of one message are joined by single newlines with none at the ends: "a" and "b"
        // become "a\nb".
        for (size_t i = 0; i < texts.size(); ++i) text += (i ? "\n" : "") + texts[i];
      } else if (content->is_string() && !TrimSpace(content->get<std::string>()).empty()) {
        text = content->get<std::string>();
      }
      if (text.empty()) continue;
      auto role = m.find("role");
      if (role != m.end() && role->is_string() && role->get<std::string>() == "system") {
        // The first system message with text wins. Later ones are dropped by the `continue` below
        // and do not leak into the prompt.
        if (!have_system) {
          in.system = text;
          have_system = true;
        }
        continue;
      }
      // Every other role ends up here, so user and assistant turns are merged in order without a
      // marker of who spoke.
      parts.push_back(text);
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) in.prompt += (i ? "\n" : "") + parts[i];
  return in;
}

// Both callbacks copy the session id, so they do not depend on the caller's string, but they keep
// a plain `this`: the server must outlive whatever holds them.
mcp::Callbacks server::mcpCallbacksFor(const std::string& session_id) {
  mcp::Callbacks cb;
  cb.OnNotification = [this, session_id](const std::string& srv, const std::string& method,
                                         const std::string& params) {
    handleMCPNotification(session_id, srv, method, params);
  };
  cb.OnSamplingCreateMessage = [this, session_id](const Context& ctx, const std::string& srv,
                                                  const std::string& params) {
    return handleMCPSamplingCreateMessage(ctx, session_id, srv, params);
  };
  return cb;
}

// All notifications of one MCP server in one session share a single tool call. The first of any
// method announces it; after that only the methods listed at the end produce updates, which refer
// to the same id.
void server::handleMCPNotification(const std::string& session_id, const std::string& srv,
                                   const std::string& method, const std::string& params) {
  const std::string id = "mcp-notify-" + SanitizeToolName(srv);
  const std::string title = "mcp_notification: " + srv;
  bool announce = false;
  {
    // Each session gets its own announcement of a server.
    std::lock_guard lock(mu);
    // `insert` reports true only for a new key, so when two notifications race just one of them
    // announces. The lock ends with this block and is not held while writing to the editor.
    announce = mcpNotify.insert(session_id + '\0' + id).second;
  }
  if (announce) {
    (void)notify(session_id, {{"sessionUpdate", "tool_call"},
                              {"toolCallId", id},
                              {"title", title},
                              {"kind", "other"},
                              {"status", "pending"}});
  }
  // Object parameters are passed on as `params`, other text as `paramsText`. Blank text and a
  // literal "null" count as no parameters and add neither key.
  ordered_json raw = {{"method", method}};
  if (auto obj = parseJSONRawToMap(params)) {
    raw["params"] = *obj;
  } else if (const auto t = TrimSpace(params); !t.empty() && t != "null") {
    raw["paramsText"] = std::string(t);
  }
  if (method == "logging/message" || method == "notifications/message" ||
      method == "notifications/progress" || method == "notifications/cancelled") {
    (void)notify(session_id, {{"sessionUpdate", "tool_call_update"},
                              {"toolCallId", id},
                              {"title", title},
                              {"status", "in_progress"},
                              {"rawOutput", raw}});
  }
}

// Drops what the server remembers for a session under keys that begin with its id, so a session
// reusing the id is announced afresh.
void server::forgetSessionNotices(const std::string& session_id) {
  std::lock_guard lock(mu);
  // The NUL after the id keeps similar ids apart: the prefix for "s1" does not match keys of
  // "s12".
  const std::string prefix = session_id + '\0';
  // The keys are sorted, so those sharing the prefix are adjacent: start at the first and stop at
  // the first mismatch. `erase` returns the next iterator, which is why the loop header has no
  // increment.
  for (auto it = mcpNotify.lower_bound(prefix); it != mcpNotify.end() && it->starts_with(prefix);) {
    it = mcpNotify.erase(it);
  }
  for (auto it = toolTitles.lower_bound(prefix);
       it != toolTitles.end() && it->first.starts_with(prefix);) {
    it = toolTitles.erase(it);
  }
  for (auto it = subagents.lower_bound(prefix);
       it != subagents.end() && it->first.starts_with(prefix);) {
    it = subagents.erase(it);
  }
}

// Sends one request to the editor and blocks until the reply, the time-out or the end of `ctx`.
// The result is the reply's raw text, which the caller parses.
Result<std::string> server::askEditor(const Context& ctx, const std::string& method,
                                      ordered_json params, std::chrono::nanoseconds timeout) {
  const std::string id = pending.nextRequestID();
  // The slot is registered before the request is written, since a quick reply could otherwise
  // arrive with nothing waiting for its id.
  auto slot = pending.Register(id);
  Status written = w.writeMessage(
      {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  if (!written) {
    // No reply can come for a request that was not written, so its entry is removed at once.
    pending.deletePending(id);
    return Fail(written.error());
  }
  auto [limited, cancel] = Context::WithTimeout(ctx, timeout);
  auto reply = slot->Recv(limited);
  cancel();
  if (!reply) {
    // Removing the entry here keeps abandoned requests from piling up in `pending`.
    pending.deletePending(id);
    return Fail(limited.Err().value_or(Error(kCanceled)));
  }
  return *reply;
}

// Consent has to be explicit: a failed request, a time-out, an unreadable reply or any other
// choice all come back as a plain false, not as an error.
Result<bool> server::allowSampling(const Context& ctx, const std::string& session_id,
                                   const std::string& srv, const samplingInput& in,
                                   int64_t max_tokens) {
  int64_t n = 0;
  {
    std::lock_guard lock(mu);
    // The counter gives each request its own tool call id even when one server asks repeatedly:
    // the third request, coming from "files", gets "mcp-sampling-files-3".
    n = ++samplingRequests;
  }
  ordered_json params = {
      {"sessionId", session_id},
      {"toolCall",
       {{"toolCallId", Sprintf("mcp-sampling-%s-%d", srv, n)},
        {"title", "MCP[" + srv + "] sampling/createMessage"},
        {"kind", "other"},
        {"status", "pending"},
        {"rawInput",
         {{"server", srv},
          {"system", in.system},
          {"prompt", in.prompt},
          {"maxTokens", max_tokens}}}}},
      {"options",
       {{{"optionId", "allow-once"}, {"name", "Allow once"}, {"kind", "allow_once"}},
        {{"optionId", "reject-once"}, {"name", "Reject"}, {"kind", "reject_once"}}}}};
  // A zero or negative setting means the default of 300 seconds, not an endless wait.
  const auto timeout =
      permissionTimeout.count() > 0 ? permissionTimeout : std::chrono::nanoseconds(300s);
  auto reply = askEditor(ctx, "session/request_permission", std::move(params), timeout);
  if (!reply) return false;
  auto parsed = ParseJSON(*reply);
  if (!parsed || !parsed->is_object()) return false;
  auto outcome = parsed->find("outcome");
  if (outcome == parsed->end() || !outcome->is_object()) return false;
  return outcome->value("outcome", "") == "selected" &&
         outcome->value("optionId", "") == "allow-once";
}

// Everything that can be refused cheaply is checked first (session, model, prompt), so the user is
// asked only about a request that can run. The provider is called after consent, and its text
// deltas are collected into a single reply.
Result<std::string> server::handleMCPSamplingCreateMessage(const Context& ctx,
                                                           const std::string& session_id,
                                                           const std::string& srv,
                                                           const std::string& params) {
  auto fail = [](int64_t code, std::string message) {
    mcp::RPCError e;
    e.Code = code;
    e.Message = std::move(message);
    return Fail(e.ToError());
  };
  // Carries the structured `data` across as JSON text, so the MCP server sees the same
  // classification an editor would.
  auto fromRPC = [](const rpc::RPCError& r) {
    mcp::RPCError e;
    e.Code = r.code;
    e.Message = r.message;
    if (!r.data.is_null()) e.Data = WriteJSON(r.data);
    return Fail(e.ToError());
  };
  auto rec = sessionRuntime(session_id);
  if (!rec || !rec->runtime) return fail(rpc::kServerError, "unknown session");
  // The limit shown to the user and the completion itself both use this one snapshot, so what was
  // approved is what runs.
  const auto config = rec->runtime->ConfigSnapshot();
  if (!config.Provider || !config.Model)
    return fail(rpc::kServerError, "session model is unavailable");
  const samplingInput in = extractSamplingInput(params);
  if (TrimSpace(in.prompt).empty()) {
    return fail(rpc::kInvalidParams, "sampling/createMessage requires non-empty messages");
  }
  int64_t max_tokens = in.maxTokens;
  if (max_tokens < 1) {
    const int64_t model_max = config.Model->MaxTokens;
    // A limit from the request wins, then one explicitly set on the model, taken as it is.
    // Otherwise the model's value is capped: 4096 stays 4096, 32000 becomes 8192, and zero or less
    // becomes 0.
    if (config.Model->MaxTokensSet) {
      max_tokens = model_max;
    } else if (model_max >= 1 && model_max <= 8191) {
      max_tokens = model_max;
    } else {
      max_tokens = model_max > 8191 ? 8192 : 0;
    }
  }
  // A server may not spend the user's provider without the user saying so.
  auto allowed = allowSampling(ctx, session_id, srv, in, max_tokens);
  if (!allowed || !*allowed) return fail(-1, "User rejected sampling request");

  // The 90 seconds start after consent, so the time the user takes to decide does not count
  // against the provider.
  auto [limited, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(90));
  provider::ChatParams chat;
  chat.Messages.push_back(provider::NewUserMessage(in.prompt));
  chat.SystemPrompt = in.system;
  chat.ThinkingLevel = config.ThinkingLevel;
  chat.MaxTokens = max_tokens;
  // An explicit zero is treated like an unset value and not passed on; `TopP` follows the same
  // rule.
  if (config.Model->Temperature && *config.Model->Temperature != 0) {
    chat.Temperature = config.Model->Temperature;
  }
  if (config.Model->TopP && *config.Model->TopP != 0) chat.TopP = config.Model->TopP;
  chat.ModelID = config.Model->ID;
  auto stream = config.Provider->Chat(limited, chat);
  std::string text;
  while (auto ev = stream->Recv()) {
    if (ev->Type == provider::StreamEventType::kTextDelta) text += ev->TextDelta;
    if (ev->Type == provider::StreamEventType::kError && ev->Error) {
      // Cancel first, then read the stream to its end before returning: the cancellation lets the
      // remaining events run out quickly. Text gathered so far is discarded.
      cancel();
      acpLogf("[acp] MCP sampling provider error for %s: %v", srv, *ev->Error);
      while (stream->Recv()) {
      }
      return fromRPC(acpFailureRPCError(*ev->Error, std::nullopt, "model"));
    }
  }
  cancel();
  std::string answer(TrimSpace(text));
  // The MCP server gets a visible placeholder when the model returned nothing but whitespace.
  if (answer.empty()) answer = "(empty response)";
  ordered_json result = {{"model", config.Model->ID},
                         {"role", "assistant"},
                         {"content", {{{"type", "text"}, {"text", answer}}}}};
  (void)notify(
      session_id,
      {{"sessionUpdate", "agent_message_chunk"},
       {"content",
        {{"type", "text"}, {"text", "MCP[" + srv + "] sampling/createMessage completed"}}}});
  // Only the MCP server receives the answer's text; the editor is told that the request completed,
  // and a failure to deliver that notice does not change the result.
  return WriteJSON(result);
}

}  // namespace quarn::acp::server
