// Tool approvals over HTTP: the request a client sees, its registration beside the agent that
// waits, the answer with its remembered rule, the clearing of a run that ends, and the lookup
// of an earlier answer after a restart.
#include "internal/serve/openaiapi/approval.hpp"

#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/bash_risk.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/config/allow.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;

namespace {

// Leaves empty text out of the JSON. textOf reads a missing key as empty, so the value survives
// the round trip.
void putText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// A value of another type reads as empty text, just like a missing key.
std::string textOf(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// The approval and session ids are written even when empty; every other field appears just when it
// holds something.
void to_json(ordered_json& j, const SessionApprovalRequest& r) {
  j = ordered_json::object();
  j["approvalId"] = r.ApprovalID;
  putText(j, "toolCallId", r.ToolCallID);
  j["sessionId"] = r.SessionID;
  putText(j, "runId", r.RunID);
  putText(j, "timestamp", r.Timestamp);
  putText(j, "agentId", r.AgentID);
  putText(j, "mode", r.Mode);
  putText(j, "risk", r.Risk);
  putText(j, "summary", r.Summary);
  putText(j, "reason", r.Reason);
  if (r.Tool.is_object() && !r.Tool.empty()) j["tool"] = r.Tool;
  if (r.Context.is_object() && !r.Context.empty()) j["context"] = r.Context;
  if (!r.Actions.empty()) j["actions"] = r.Actions;
}

// Reads back what to_json wrote, for pending entries and for recovered events. Missing text is
// accepted as empty; the read fails on a non-object, or on a tool that is neither object nor null.
// By then the text fields are already filled, so a caller that gets false must not use out.
bool readApprovalRequest(const ordered_json& j, SessionApprovalRequest& out) {
  if (!j.is_object()) return false;
  out.ApprovalID = textOf(j, "approvalId");
  out.ToolCallID = textOf(j, "toolCallId");
  out.SessionID = textOf(j, "sessionId");
  out.RunID = textOf(j, "runId");
  out.Timestamp = textOf(j, "timestamp");
  out.AgentID = textOf(j, "agentId");
  out.Mode = textOf(j, "mode");
  out.Risk = textOf(j, "risk");
  out.Summary = textOf(j, "summary");
  out.Reason = textOf(j, "reason");
  if (auto it = j.find("tool"); it != j.end()) {
    if (!it->is_object() && !it->is_null()) return false;
    out.Tool = *it;
  }
  // A context of the wrong type is skipped, while a tool of the wrong type fails the read. When
  // either key is missing, out keeps its earlier value, so callers pass a fresh request.
  if (auto it = j.find("context"); it != j.end() && it->is_object()) out.Context = *it;
  out.Actions.clear();
  if (auto it = j.find("actions"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) out.Actions.push_back(a.get<std::string>());
    }
  }
  return true;
}

void to_json(ordered_json& j, const SessionApprovalResolution& r) {
  j = ordered_json::object();
  j["approvalId"] = r.ApprovalID;
  j["sessionId"] = r.SessionID;
  j["action"] = r.Action;
  j["status"] = r.Status;
  putText(j, "message", r.Message);
}

// Any object passes, even {}, which gives five empty strings; the caller has to check the status
// itself.
bool readApprovalResolution(const ordered_json& j, SessionApprovalResolution& out) {
  if (!j.is_object()) return false;
  out.ApprovalID = textOf(j, "approvalId");
  out.SessionID = textOf(j, "sessionId");
  out.Action = textOf(j, "action");
  out.Status = textOf(j, "status");
  out.Message = textOf(j, "message");
  return true;
}

// Tries "command" before "cmd" and passes over blank values: {"command": "  ", "cmd": "ls "} gives
// "ls". An empty result means there is no command to show or remember.
std::string approvalCommand(const ordered_json& args) {
  if (!args.is_object()) return "";
  for (const char* key : {"command", "cmd"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    std::string_view v = TrimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  return "";
}

// Builds the text stored for remember_prefix: the first two words joined by one space, or the
// single word if there is just one. Blank input gives an empty prefix.
std::string suggestedApprovalCommandPrefix(std::string_view command) {
  size_t start = command.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  std::string_view rest = command.substr(start);
  std::vector<std::string> words;
  size_t i = 0;
  while (i < rest.size() && words.size() < 2) {
    while (i < rest.size() && IsSpaceRune(static_cast<unsigned char>(rest[i]))) ++i;
    size_t b = i;
    while (i < rest.size() && !IsSpaceRune(static_cast<unsigned char>(rest[i]))) ++i;
    // Trailing blanks end the scan with i equal to b, and this test keeps that from adding an
    // empty word.
    if (i > b) words.emplace_back(rest.substr(b, i - b));
  }
  if (words.empty()) return "";
  std::string prefix = words[0];
  if (words.size() >= 2) prefix += " " + words[1];
  std::string trimmed(TrimSpace(command));
  // The closing space is added when more text follows, so the prefix ends at a word boundary. For
  // "npm run test" the prefix "npm run" has 7 characters, the command has 12 and position 7 is a
  // space, giving "npm run "; plain "npm run" stays without it.
  if (trimmed.size() > prefix.size() && trimmed[prefix.size()] == ' ') prefix += ' ';
  return prefix;
}

// Judges the first token alone and refuses a command without tokens. It is used twice, when the
// action is offered and again when the rule is stored, so the two steps agree.
bool approvalPrefixAllowed(std::string_view command) {
  auto tokens = agentruntime::session::bashRiskTokens(command);
  return !tokens.empty() && !agentruntime::session::isOpenEndedProgram(tokens.front());
}

// Turns underscores into spaces and capitalizes each part, so "git_access" becomes "Git Access".
// Empty parts are kept: "a__b" gives "A  B" with two spaces.
std::string approvalToolLabel(std::string_view tool_name) {
  std::string name(tool_name);
  std::replace(name.begin(), name.end(), '_', ' ');
  std::string out;
  size_t start = 0;
  while (true) {
    size_t sp = name.find(' ', start);
    std::string part = name.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
    // Changes ASCII lower-case letters alone, so a part that starts with a digit or a multibyte
    // character is left as it is.
    if (!part.empty() && part[0] >= 'a' && part[0] <= 'z') part[0] = char(part[0] - 'a' + 'A');
    if (start != 0) out += ' ';
    out += part;
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return out;
}

// This list decides what approvalResolver passes to the agent as a yes. A new accepting action
// must be added here, or it would be rejected as unknown and would deny if it reached the
// resolver.
bool isAcceptingApprovalAction(std::string_view action) {
  return action == "approve_once" || action == "remember_command" || action == "remember_prefix" ||
         action == "allow_edit_path";
}

bool isKnownApprovalAction(std::string_view action) {
  return isAcceptingApprovalAction(action) || action == "deny_once";
}

// ---- server operations ----

namespace {

std::string upperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  return s;
}

// Gives the trimmed path, or empty text when it is missing or not a string. The summary and the
// remembered edit rule both take the path from here.
std::string pathArgument(const ordered_json& args) {
  if (!args.is_object()) return "";
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return "";
  return std::string(TrimSpace(it->get_ref<const std::string&>()));
}

// The approval resolver bound in the decision service: accepting actions approve, every other
// value (the empty value of a cleared run included) denies.
execution::DecisionResolveFunc approvalResolver(std::weak_ptr<agent::Agent> agent,
                                                std::string approval_id) {
  // The weak pointer keeps a bound decision from holding the agent alive. If the agent is gone
  // there is no one to answer, and the resolver still reports success.
  return [agent = std::move(agent),
          approval_id = std::move(approval_id)](const std::string& value) -> Status {
    if (auto a = agent.lock())
      a->HandleApprovalResponse(approval_id, isAcceptingApprovalAction(value));
    return Ok();
  };
}

}  // namespace

// Turns an agent event into the request a client sees. The tool name picks summary, risk and
// details: bash and file changes are high, git metadata access is low, anything else is medium.
// The caller must pass a non-null session.
SessionApprovalRequest Server::approvalRequestFromEvent(const APISessionPtr& session,
                                                        const std::string& run_id,
                                                        const agent::Event& ev) {
  SessionApprovalRequest r;
  r.ApprovalID = ev.ApprovalID;
  r.ToolCallID = ev.ToolCallID;
  r.SessionID = session->ID;
  r.RunID = run_id;
  r.AgentID = ev.AgentID;
  r.Timestamp = FormatRFC3339Nano(Time::Now());
  r.Reason = std::string(kApprovalReason);
  const std::string& tool = ev.ApprovalTool;
  // Absent arguments become JSON null, from which the two extractors below return empty text.
  ordered_json args = ev.ApprovalArgs ? *ev.ApprovalArgs : ordered_json(nullptr);
  std::string command = approvalCommand(args);
  std::string path = pathArgument(args);
  ordered_json details = ordered_json::object();
  if (tool == "bash") {
    r.Summary = "Run bash: " + command;
    r.Risk = "high";
    details["command"] = command;
    details["workDir"] = session->WorkDir;
  } else if (tool == "edit" || tool == "write" || tool == "delete") {
    r.Summary = upperFirst(tool) + " " + path;
    r.Risk = "high";
    details["path"] = path;
    details["operation"] = tool;
  } else if (tool == "git_access") {
    r.Summary = "Allow git metadata access";
    r.Risk = "low";
  } else {
    r.Summary = "Run " + tool;
    r.Risk = "medium";
  }
  r.Actions = {"approve_once", "deny_once"};
  // Remembering needs a command to remember, and a prefix must also pass approvalPrefixAllowed. A
  // bash call without a command therefore offers just approve_once and deny_once.
  if (tool == "bash" && !command.empty()) {
    r.Actions.push_back("remember_command");
    if (approvalPrefixAllowed(command)) r.Actions.push_back("remember_prefix");
  }
  // A delete never offers to remember its path, though it shares the summary and risk of edit and
  // write.
  if ((tool == "write" || tool == "edit") && !path.empty()) r.Actions.push_back("allow_edit_path");
  // The mode comes from the resolved policy, with the session's own mode as fallback when that
  // fails.
  if (auto policy = resolveSessionPolicy(session, "")) {
    r.Mode = policy->second;
  } else {
    r.Mode = session->Mode;
  }
  r.Tool = ordered_json::object();
  r.Tool["name"] = tool;
  r.Tool["label"] = approvalToolLabel(tool);
  r.Tool["args"] = args;
  r.Tool["details"] = details;
  r.Context = {{"workDir", session->WorkDir}};
  return r;
}

namespace {

// Goes out on two channels, the session stream and the event broker, with the same name and
// payload.
void publishApproval(Server& server, const std::string& session_id, const std::string& run_id,
                     const std::string& name, const ordered_json& payload) {
  server.publishSessionStreamRecord(session_id, name, payload);
  server.getEventBroker()->PublishApprovalEvent(session_id, run_id, name, payload);
}

// A run with no agent set accepts any requester; otherwise it must be the very same agent object.
bool servesAgent(const std::shared_ptr<agent::Agent>& active,
                 const std::shared_ptr<agent::Agent>& requesting) {
  return !active || active == requesting;
}

}  // namespace

// Works in steps because recording is done without the lock: check the run, record the request,
// check again, then register and publish. Once the input is valid, each path that returns nullopt
// has first answered the agent with a denial, so it is not left waiting. With invalid input no
// answer is sent.
std::optional<SessionApprovalRequest> Server::registerSessionApproval(
    const APISessionPtr& session, const std::shared_ptr<agent::Agent>& agent,
    const agent::Event& ev) {
  if (!session || !agent || ev.ApprovalID.empty()) return std::nullopt;
  const std::string& id = ev.ApprovalID;
  // Closes a request whose run ended too early. The status is "cancelled", not "resolved", so
  // recoveredApprovalDecision will not take this denial for a user's answer. A failed record is
  // logged and the event still goes out.
  auto cancelled = [&](const SessionApprovalRequest& request) {
    SessionApprovalResolution res{id, session->ID, "deny_once", "cancelled",
                                  "run ended before approval was resolved"};
    if (auto st = recordSessionApprovalResolution(session, res, request); !st) {
      log::Debug("serve", Sprintf("record cancelled approval resolution %q for session %q: %v", id,
                                  session->ID, st.error()));
    }
    publishApproval(*this, session->ID, request.RunID, "approval_resolved", res);
  };
  std::string run_id;
  std::optional<SessionApprovalRequest> request;
  {
    std::unique_lock lock(session->approvalMu_);
    run_id = session->activeRunID_;
    // A run must be active, have the status "running" and belong to this agent. An agent left over
    // from an earlier run is refused here.
    bool serving = !run_id.empty() && session->activeRunStatus_ == "running" &&
                   servesAgent(session->activeRunAgent_, agent);
    if (serving) request = approvalRequestFromEvent(session, run_id, ev);
  }
  if (!request) {
    // The waiting agent is released before any recording starts. Without an active run there is no
    // run id to file the request under, so the work ends there.
    agent->HandleApprovalResponse(id, false);
    if (run_id.empty()) return std::nullopt;
    // The request is still recorded and then cancelled, so that the run's history holds both the
    // question and its outcome.
    SessionApprovalRequest late = approvalRequestFromEvent(session, run_id, ev);
    if (auto st = recordSessionApprovalRequest(session, late); !st) {
      log::Debug("serve", Sprintf("record cancelled approval request %q for session %q: %v", id,
                                  session->ID, st.error()));
    }
    cancelled(late);
    return std::nullopt;
  }
  // Recording comes before registration, so no client is shown an approval that the session's
  // history lacks. If it fails, the agent is denied and nothing is published.
  if (auto st = recordSessionApprovalRequest(session, *request); !st) {
    agent->HandleApprovalResponse(id, false);
    return std::nullopt;
  }
  bool registered = false;
  {
    std::unique_lock lock(session->approvalMu_);
    // The lock was free while the request was recorded, so the run may have ended or been
    // replaced; the same conditions are tested again before the entry becomes pending.
    if (session->activeRunID_ == run_id && session->activeRunStatus_ == "running" &&
        servesAgent(session->activeRunAgent_, agent)) {
      // The entry keeps the run id beside the JSON request. Answering and clearing compare that
      // id, then restore the request with readApprovalRequest.
      session->pendingApprovals_[id] = PendingDecisionEntry{run_id, ordered_json(*request)};
      auto decisions = ensureSessionDecisionLocked(
          session, {id, run_id, session->ID, std::string(execution::kDecisionApproval), {}});
      if (!decisions) {
        log::Debug("serve", Sprintf("register approval decision %q: %v", id, decisions.error()));
      } else {
        (void)(*decisions)->Bind(id, approvalResolver(agent, id));
      }
      registered = true;
    }
  }
  if (!registered) {
    agent->HandleApprovalResponse(id, false);
    // The request is already on record at this point, so it needs a matching resolution.
    cancelled(*request);
    return std::nullopt;
  }
  // Clients hear of the approval after it is pending, so that an immediate answer finds its entry.
  // The snapshot follows for the same reason.
  publishApproval(*this, session->ID, run_id, "approval_request", *request);
  publishSessionRuntime(session);
  return request;
}

Result<SessionApprovalResolution> Server::ResolveSessionApproval(
    const std::string& session_id, const std::string& approval_id,
    const SessionApprovalResponse& response) {
  return resolveSessionApproval(session_id, approval_id, response.Action);
}

// Answers a pending approval: check the action, find the entry and store any rule under the lock,
// resolve through the decision service without the lock, then drop the entry and publish. The
// session must be live in the pool.
Result<SessionApprovalResolution> Server::resolveSessionApproval(const std::string& session_id,
                                                                 const std::string& approval_id,
                                                                 const std::string& action) {
  if (session_id.empty() || approval_id.empty()) return Fail(ErrSessionNotFound);
  // The resolver would treat an unknown action as a denial, so a misspelled one is refused here
  // while the approval stays pending.
  if (!isKnownApprovalAction(action)) {
    return Fail(Errorf("%w: unsupported approval action", Error(ErrInvalidCapabilityValue)));
  }
  auto live = pool().getExact(session_id);
  if (!live || !*live) return Fail(ErrSessionNotFound);
  APISessionPtr session = *live;
  SessionApprovalResolution res;
  SessionApprovalRequest request;
  std::string run_id;
  std::shared_ptr<execution::DecisionService> decisions;
  {
    std::unique_lock lock(session->approvalMu_);
    auto it = session->pendingApprovals_.find(approval_id);
    // An entry alone is not enough: it must belong to the run that is active now, and that run
    // must still be running. A late answer therefore can't reach a cancelled or newer run.
    if (it == session->pendingApprovals_.end() || it->second.RunID != session->activeRunID_ ||
        session->activeRunStatus_ != "running") {
      return Fail(Sprintf("approval %q is no longer pending", approval_id));
    }
    run_id = it->second.RunID;
    readApprovalRequest(it->second.Request, request);
    // The rule is stored before the decision is resolved. If it can't be saved, the call fails
    // here and the approval stays pending for another answer.
    if (action != "deny_once") QUARN_TRY(rememberApprovalRule(action, request));
    res = {approval_id, session_id, action, "resolved",
           action == "deny_once" ? "approval denied" : "approval accepted"};
    // The shared pointer is kept locally so that the service can be used after the lock is
    // released.
    decisions = QUARN_TRY(ensureSessionDecisionLocked(
        session,
        {approval_id, run_id, session->ID, std::string(execution::kDecisionApproval), {}}));
  }
  // Writing the resolution is handed over as a callback, so the record is part of resolving. On
  // failure the function returns before the erase below, and the pending entry remains.
  auto [req, st] = decisions->ResolveWith(
      approval_id, execution::kDecisionApproval, execution::kDecisionStatusResolved, action,
      [&](const execution::DecisionRequest&) -> Status {
        return recordSessionApprovalResolution(session, res, request);
      });
  if (!st) return Fail(st.error());
  std::string active_run;
  {
    std::unique_lock lock(session->approvalMu_);
    session->pendingApprovals_.erase(approval_id);
    // The run may have changed while the lock was free. The events carry the run active now, while
    // Resume gets the run the approval belonged to.
    active_run = session->activeRunID_;
  }
  if (auto rt = session->executionRuntime()) (void)rt->Resume(run_id);
  // A client's answer sends both events with one payload; approvals that are cleared or cancelled
  // send approval_resolved alone.
  publishApproval(*this, session->ID, active_run, "approval_response", res);
  publishApproval(*this, session->ID, active_run, "approval_resolved", res);
  return res;
}

// Derives the rule from the stored request, not from the client's reply, so the client chooses the
// kind of rule but not its content. approve_once stores nothing, and without an allow
// configuration the approval goes on with no rule.
Status Server::rememberApprovalRule(const std::string& action,
                                    const SessionApprovalRequest& request) {
  if (action == "approve_once") return Ok();
  // A request without a tool object or args gives null here, which the extractors turn into empty
  // text.
  ordered_json args =
      request.Tool.is_object() ? request.Tool.value("args", ordered_json()) : ordered_json();
  auto allow = getAllow();
  if (!allow) return Ok();
  bool changed = false;
  if (action == "allow_edit_path") {
    changed = allow->AddEditPath(CleanPath(pathArgument(args)));
  } else if (action == "remember_prefix") {
    std::string command = approvalCommand(args);
    // A prefix of a shell or an interpreter would approve any script it is given.
    if (!approvalPrefixAllowed(command)) {
      return Fail(
          Sprintf("approval %q cannot remember a prefix of this command", request.ApprovalID));
    }
    changed = allow->AddBashPrefix(suggestedApprovalCommandPrefix(command));
  } else if (action == "remember_command") {
    changed = allow->AddBashCommand(approvalCommand(args));
  }
  // Nothing was added, so there is nothing to save, and a rule that was there before can't be
  // taken out by the rollback below.
  if (!changed) return Ok();
  // A failed save removes the rule from memory again; otherwise it would stay in force here
  // without being in the project's file.
  if (auto st = allow->SaveProject(); !st) {
    rollbackApprovalRule(action, request);
    return Fail(Errorf("save project allow rule: %w", st.error()));
  }
  return Ok();
}

// Each branch must compute its key exactly as rememberApprovalRule does, the CleanPath call and
// the suggested prefix included, or the removal would miss the rule. It changes memory alone and
// saves nothing.
void Server::rollbackApprovalRule(const std::string& action,
                                  const SessionApprovalRequest& request) {
  ordered_json args =
      request.Tool.is_object() ? request.Tool.value("args", ordered_json()) : ordered_json();
  auto allow = getAllow();
  if (!allow) return;
  if (action == "allow_edit_path") {
    allow->RemoveEditPath(CleanPath(pathArgument(args)));
  } else if (action == "remember_prefix") {
    allow->RemoveBashPrefix(suggestedApprovalCommandPrefix(approvalCommand(args)));
  } else if (action == "remember_command") {
    allow->RemoveBashCommand(approvalCommand(args));
  }
}

// Closes all that a run still waits for, both approvals and questions. Entries are moved to local
// maps under the lock, then recorded and published without it, so slow writes don't block other
// users of the session. Entries of other runs stay.
void Server::clearSessionApprovalsForRun(const APISessionPtr& session, const std::string& run_id,
                                         const std::string& status, const std::string& message) {
  if (!session || run_id.empty()) return;
  std::map<std::string, PendingDecisionEntry> approvals, questions;
  {
    std::unique_lock lock(session->approvalMu_);
    for (auto [from, to] : {std::pair{&session->pendingApprovals_, &approvals},
                            std::pair{&session->pendingQuestions_, &questions}}) {
      for (auto it = from->begin(); it != from->end();) {
        if (it->second.RunID == run_id) {
          // The entry is copied before the erase, which invalidates the iterator and returns the
          // next one to visit.
          to->insert(*it);
          it = from->erase(it);
        } else {
          ++it;
        }
      }
    }
    // Done under the same lock as the removal, so that no answer can find an entry pending between
    // the two steps.
    if (session->Decisions) session->Decisions->ClearRunWithValue(run_id, "");
  }
  for (const auto& [id, entry] : approvals) {
    SessionApprovalRequest request;
    readApprovalRequest(entry.Request, request);
    // Status and message come from the caller; a user's stop passes "cancelled", which recovery
    // later skips.
    SessionApprovalResolution res{id, session->ID, "deny_once", status, message};
    if (auto st = recordSessionApprovalResolution(session, res, request); !st) {
      log::Debug("serve", Sprintf("record cleared approval resolution %q for session %q: %v", id,
                                  session->ID, st.error()));
    }
    publishApproval(*this, session->ID, run_id, "approval_resolved", res);
  }
  for (const auto& [id, entry] : questions) {
    SessionQuestionRequest request;
    readQuestionRequest(entry.Request, request);
    // Unlike an approval resolution, this payload carries the run id itself.
    SessionQuestionResolution res{id, session->ID, run_id, "", status, message};
    publishSessionStreamRecord(session->ID, "question_resolved", res);
    (void)recordSessionQuestionResolution(session, res, request);
    getEventBroker()->PublishRawJSON(session->ID, run_id, "question_resolved", res);
  }
}

namespace {

// Object keys in byte order at every level, so that equal arguments encode equal.
ordered_json approvalArgsSortedDeep(const ordered_json& v) {
  if (v.is_object()) {
    ordered_json out = ordered_json::object();
    ordered_json sorted = SortKeys(v);
    // Each value is sorted in turn, so {"b": 1, "a": {"d": 2, "c": 3}} becomes {"a": {"c": 3, "d":
    // 2}, "b": 1}.
    for (const auto& [k, item] : sorted.items()) out[k] = approvalArgsSortedDeep(item);
    return out;
  }
  // Elements keep their order, because a different order means different arguments; just the
  // objects inside them are sorted.
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : v) out.push_back(approvalArgsSortedDeep(item));
    return out;
  }
  return v;
}

// Decides whether a stored approval was for this very call. A stored call id must be equal, while
// an empty one is no obstacle; the tool name and the arguments must match in either case.
bool matchesRecoveredApproval(const SessionApprovalRequest& stored, const std::string& tool_call_id,
                              const std::string& tool_name, const std::string& encoded_args) {
  if (!stored.ToolCallID.empty() && stored.ToolCallID != tool_call_id) return false;
  if (!stored.Tool.is_object()) return false;
  auto name = stored.Tool.find("name");
  if (name == stored.Tool.end() || !name->is_string() || name->get<std::string>() != tool_name) {
    return false;
  }
  if (auto args = stored.Tool.find("args"); args != stored.Tool.end() && !args->is_null()) {
    // The current arguments arrive already sorted and encoded, so the stored ones go through the
    // same steps before the texts are compared.
    return WriteJSON(approvalArgsSortedDeep(*args)) == encoded_args;
  }
  // With no stored arguments, just a call that has none itself can match, whether that is encoded
  // as nothing, null or an empty object.
  return encoded_args.empty() || encoded_args == "null" || encoded_args == "{}";
}

}  // namespace

// Looks through the session's recorded run events for an answer already given to this call. The
// first bool is the answer and the second says whether one was found, so {false, false} means
// unknown and {false, true} means denied. A failed listing is logged and also counts as unknown.
std::pair<bool, bool> Server::recoveredApprovalDecision(const std::string& session_id,
                                                        const std::string& run_id,
                                                        const std::string& tool_call_id,
                                                        const std::string& tool_name,
                                                        const ordered_json& args) {
  std::string dir = SessionDir();
  if (dir.empty() || session_id.empty() || run_id.empty() || tool_name.empty()) {
    return {false, false};
  }
  auto events = quarn::session::ListSessionRunEventsContext(Context::Background(), dir, session_id);
  if (!events) {
    log::Debug("serve", Sprintf("recover approval for session %q run %q: list events: %v",
                                session_id, run_id, events.error()));
    return {false, false};
  }
  std::string encoded = WriteJSON(approvalArgsSortedDeep(args));
  // Goes backwards from the end of the list, so the last matching answer wins over earlier ones.
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    if (it->RunID != run_id || it->EventType != "approval_resolved") continue;
    auto data = ParseJSON(it->Data);
    // A damaged event is passed over and the search goes on with the ones before it.
    if (!data || !data->is_object()) continue;
    SessionApprovalRequest approval;
    SessionApprovalResolution resolution;
    // Both parts must be present: a missing key yields null, which either reader refuses.
    if (!readApprovalRequest(data->value("approval", ordered_json()), approval) ||
        !readApprovalResolution(data->value("resolution", ordered_json()), resolution)) {
      continue;
    }
    // Denials written because a run ended have another status and are skipped, so the search rests
    // on answers a client gave.
    if (resolution.Status != "resolved") continue;
    if (!matchesRecoveredApproval(approval, tool_call_id, tool_name, encoded)) continue;
    return {resolution.Action != "deny_once", true};
  }
  return {false, false};
}

}  // namespace quarn::serve::openaiapi
