// Asking the editor: tool approvals as `session/request_permission` and the wait for a reply,
// the time-out or the end of the prompt, each decision written "pending" before its request
// goes out and closed by exactly one record.
#include <thread>

#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/acp/server/update_stream.hpp"
#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/runtime.hpp"

namespace quarn::acp::server {

namespace execution = agentruntime::execution;

// Separates an expired wait from a cancelled one, so that `requestPermissionContext` can record
// the right status.
inline const ErrorKind kDecisionTimedOut{"timed_out"};

// The reply is compared with the literal "allow-once", so that id must change here and in
// `requestPermissionContext` together.
ordered_json permissionOptions() {
  return ordered_json::array(
      {{{"optionId", "allow-once"}, {"name", "Allow once"}, {"kind", "allow_once"}},
       {{"optionId", "reject-once"}, {"name", "Reject"}, {"kind", "reject_once"}}});
}

// Waits for the reply while a helper thread sleeps on the server's clock; whichever finishes first
// ends the other through the shared `wait_ctx`.
Result<std::string> server::awaitReply(const Context& ctx, const rpc::PendingReplies::Slot& slot,
                                       std::chrono::nanoseconds timeout) {
  auto [wait_ctx, stop_wait] = Context::WithCancel(ctx);
  std::atomic<bool> timed_out = false;
  auto clk = clock;
  std::thread timer([&, clk, wait_ctx] {
    if (clk->Sleep(wait_ctx, timeout)) {
      // Set before `stop_wait`, so that the receiver woken by it already sees the time-out and
      // does not report a cancellation.
      timed_out = true;
      stop_wait();
    }
  });
  auto reply = slot->Recv(wait_ctx);
  // Wakes the timer if it is still sleeping; without this the join would last for the full
  // timeout. The join is required because the thread refers to locals of this call.
  stop_wait();
  timer.join();
  // A reply that was received wins even if the timer fired at the same moment.
  if (reply) return *reply;
  if (timed_out) return Fail(kDecisionTimedOut);
  return Fail(kCanceled);
}

bool server::approveToolCall(const Context& run_ctx, const sessionRecordPtr& rec,
                             const std::string& run_id, const std::string& call_id,
                             const std::string& tool, const ordered_json& args) {
  // Parallel calls reach the editor one after another; a queued one whose run ends is denied
  // without a request.
  auto turn = rec->exchanges.Enter(run_ctx);
  if (!turn || !rec->execution) return false;
  if (!rec->execution->WaitForApproval(run_id)) return false;
  // The result is held back until the run has been resumed, so a denial takes the run out of its
  // waiting state just as an approval does.
  const bool allowed = requestPermissionContext(run_ctx, rec->id, call_id, tool, args);
  (void)rec->execution->Resume(run_id);
  return allowed;
}

// Carries one approval from pending record to final record. Each exit after the record is written
// resolves it: cancelled if the request cannot be sent or the prompt ends, timed out if the wait
// expires, resolved once a reply arrives. The caller sees only true or false.
bool server::requestPermissionContext(const Context& ctx, const std::string& session_id,
                                      const std::string& call_id, const std::string& tool,
                                      const ordered_json& args) {
  const std::string id = pending.nextRequestID();
  auto slot = pending.Register(id);
  registerDecision(session_id, id, execution::kDecisionApproval);
  const auto timeout = permissionWait();
  // The stored deadline and the wait come from the same `timeout`, so the record and the actual
  // expiry agree apart from the time spent writing.
  const Time deadline = clock->Now() + timeout;
  const std::string run_id = sessionRunID(session_id);

  const ordered_json* arg_obj = args.is_object() ? &args : nullptr;
  ordered_json call = {{"toolCallId", call_id}};
  if (!tool.empty()) call["title"] = tool;
  call["status"] = "pending";
  ordered_json raw = toolRawInput(arg_obj);
  if (!raw.empty()) call["rawInput"] = raw;
  const ordered_json stored = {{"sessionId", session_id}, {"toolCall", call}, {"options", nullptr}};
  // If the pending record cannot be written, the tool is denied and the editor is not asked,
  // because a decision must not exist without its record.
  if (Status s = persistDecisionRecordWithDeadline(
          session_id, run_id, id, execution::kDecisionApproval, "pending", "", stored, deadline);
      !s) {
    acpLogf("[acp] persist permission request %s: %v", id, s.error());
    pending.deletePending(id);
    return false;
  }

  // Built separately from the stored call because it also carries `kind`, placed between title and
  // status in the ordered object.
  ordered_json sent_call = {{"toolCallId", call_id}};
  if (!tool.empty()) sent_call["title"] = tool;
  if (const std::string kind = toolKind(tool); !kind.empty()) sent_call["kind"] = kind;
  sent_call["status"] = "pending";
  if (!raw.empty()) sent_call["rawInput"] = raw;
  const ordered_json params = {
      {"sessionId", session_id}, {"toolCall", sent_call}, {"options", permissionOptions()}};
  if (Status written = w.writeMessage({{"jsonrpc", "2.0"},
                                       {"id", id},
                                       {"method", "session/request_permission"},
                                       {"params", params}});
      !written) {
    pending.deletePending(id);
    (void)resolveDecision(session_id, id, execution::kDecisionApproval, "",
                          execution::kDecisionStatusCancelled);
    return false;
  }
  stopFunc stop_notices =
      scheduleDecisionDeadline(session_id, id, execution::kDecisionApproval, timeout, deadline);
  auto reply = awaitReply(ctx, slot, timeout);
  // Deadline notices are stopped as soon as the wait ends, before the decision is closed on either
  // path.
  stop_notices();
  if (!reply) {
    pending.deletePending(id);
    const bool expired = IsError(reply.error(), kDecisionTimedOut);
    (void)resolveDecision(
        session_id, id, execution::kDecisionApproval, "",
        expired ? std::string_view("timed_out") : execution::kDecisionStatusCancelled);
    return false;
  }

  std::optional<ordered_json> outcome;
  if (auto parsed = ParseJSON(*reply); parsed && parsed->is_object()) {
    if (auto it = parsed->find("outcome"); it != parsed->end() && it->is_object()) outcome = *it;
  }
  // "deny" is what gets recorded when the reply is not an object or has no `outcome` object.
  // Otherwise the chosen option id is recorded.
  std::string value = "deny";
  std::string picked;
  std::string option;
  if (outcome) {
    auto str = [&](const char* key) {
      auto it = outcome->find(key);
      return it != outcome->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    picked = str("outcome");
    option = str("optionId");
    value = option;
  }
  // An approval counts only once it is recorded: if this write fails, the tool is denied even
  // though the user allowed it.
  if (Status s = resolveDecision(session_id, id, execution::kDecisionApproval, value,
                                 execution::kDecisionStatusResolved);
      !s) {
    return false;
  }
  // Both fields must match, so an option id sent with an outcome other than "selected" does not
  // allow the call.
  return picked == "selected" && option == "allow-once";
}

}  // namespace quarn::acp::server
