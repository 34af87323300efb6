// Tool-call execution: one call from its arguments to its result message, sequentially or on
// bounded parallel workers, and the background entry points.
#include <chrono>
#include <set>

#include "internal/agent/agent.hpp"
#include "internal/agent/parallel.hpp"
#include "internal/agent/text.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/sandbox/bwrap.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agent {
namespace {

// Applies to a tool that gives no limit of its own, either because it is no
// ExecutionTimeoutProvider or because it returns nothing for these arguments.
constexpr auto kDefaultToolTimeout = std::chrono::seconds(300);

// Calls with these names skip the execution store in Claim: they run each time they are asked for
// and leave no record.
bool isLocalOnlyToolCall(std::string_view name) { return name == "plan" || name == "extend_budget"; }

std::optional<std::string> bashCommandArg(const tools::ToolArgs& args) {
  if (!args.is_object()) return std::nullopt;
  // "command" is tried before "cmd", and a blank or non-string value falls through to the next
  // key. For example {"command": "  ", "cmd": " git status "} gives "git status".
  for (const char* key : {"command", "cmd"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    std::string command = Trim(it->get<std::string>());
    if (!command.empty()) return command;
  }
  return std::nullopt;
}

// The content blocks of a tool result, for tool results that carry any.
template <class R>
std::vector<provider::ContentBlock> ResultContents(R& result) {
  // Decided at compile time, so a result type without a Contents member still compiles and yields
  // an empty list. Where the member exists it is moved out, and the result must not be read for it
  // again.
  if constexpr (requires { result.Contents; }) {
    return std::move(result.Contents);
  } else {
    return {};
  }
}

// Copies the image data, because the blocks themselves go on into the result message. Image blocks
// without data are left out.
std::vector<ToolImage> toolResultImages(const std::vector<provider::ContentBlock>& blocks) {
  std::vector<ToolImage> images;
  for (const auto& b : blocks) {
    if (b.Type == "image" && b.Image && !b.Image->Data.empty()) {
      images.push_back({b.Image->MimeType, b.Image->Data});
    }
  }
  return images;
}

// The result carries the call's ID, name and kind, so that it can be matched to the call it
// answers.
provider::Message FailureMessage(const provider::ToolCallBlock& call, const std::string& text) {
  provider::Message m = provider::NewToolResultMessage(call.ID, call.Name, text, true);
  m.ToolKind = call.Kind;
  return m;
}

}  // namespace

std::string toolExecutionKey(const std::string& session_id, const std::string& run_key,
                             const std::string& local_turn_id, const std::string& call_id,
                             const std::string& tool_name, const std::string& args_hash) {
  // Each part ends in a zero byte, which keeps neighbouring parts apart: "ab" with "c" and "a"
  // with "bc" give different keys. Changing the order, the separators or the parts changes every
  // key, and records already stored would no longer match their calls.
  std::string material = session_id;
  material += '\0';
  // An empty run key is left out together with its separator, so the key is then the same as one
  // built from the other parts alone.
  if (!run_key.empty()) {
    material += run_key;
    material += '\0';
  }
  material += local_turn_id;
  material += '\0';
  material += call_id;
  material += '\0';
  material += tool_name;
  material += '\0';
  material += args_hash;
  return "tool:" + Sha256Hex(material);
}

// Names are compared trimmed and in lower case, so " Read " counts as read-only. A name that is
// not listed counts as side-effecting, which is the cautious default: Claim will not repeat such a
// call by itself. Adding a name here lets recovery run that tool again after an interruption.
bool isReadOnlyToolName(std::string_view name) {
  static const std::set<std::string, std::less<>> kReadOnly = {
      "ls", "find", "grep", "jobs", "plan", "read", "question", "skill_ref"};
  return kReadOnly.contains(Lower(Trim(name)));
}

// The stored form that parseToolExecutionResultSummary reads back, for example
// {"content":"ok","isError":false}. It holds text only, so images of a result are not restored
// when it is reused.
std::string toolExecutionResultSummary(const std::string& content, bool is_error) {
  ordered_json j = ordered_json::object();
  j["content"] = content;
  j["isError"] = is_error;
  return WriteJSON(j);
}

// Tolerates damaged or foreign input: text that is not a JSON object, or has a missing, non-string
// or empty "content", yields the fallback sentence instead of an error.
std::pair<std::string, bool> parseToolExecutionResultSummary(const std::string& summary) {
  const std::string fallback =
      "A prior tool execution completed; its result is available in the session transcript.";
  auto doc = ParseJSON(summary);
  if (!doc || !doc->is_object()) return {fallback, false};
  std::string content;
  bool is_error = false;
  if (auto it = doc->find("content"); it != doc->end() && it->is_string()) {
    content = it->get<std::string>();
  }
  if (auto it = doc->find("isError"); it != doc->end() && it->is_boolean()) {
    is_error = it->get<bool>();
  }
  if (content.empty()) return {fallback, false};
  return {content, is_error};
}

// ---------------------------------------------------------------------------------------

std::vector<provider::Message> Agent::executeToolCallsSequential(
    const Context& ctx, const std::vector<provider::ToolCallBlock>& calls,
    const std::string& local_turn_id, const EventChannel& ch) {
  std::vector<provider::Message> results;
  results.reserve(calls.size());
  for (const auto& call : calls) {
    // Each call ends before the next begins, so no launch handle is needed. Failures come back as
    // messages, so one failed call does not stop the rest, and results[i] answers calls[i].
    results.push_back(executeSingleToolCallWithRecovery(ctx, local_turn_id, ch, false, nullptr,
                                                        call));
  }
  return results;
}

std::vector<provider::Message> Agent::executeToolCallsParallel(
    const Context& ctx, const std::vector<provider::ToolCallBlock>& calls,
    const std::string& local_turn_id, const EventChannel& ch) {
  // Workers overlap, but the handles make them send their start events in the order of the calls.
  // If no order is created, every handle is null and the runner gets none.
  auto order = NewToolLaunchOrder(static_cast<int>(calls.size()));
  std::vector<std::unique_ptr<ToolLaunchHandle>> handles;
  std::vector<size_t> indices;
  for (size_t i = 0; i < calls.size(); ++i) {
    handles.push_back(order ? order->Handle(i) : nullptr);
    indices.push_back(i);
  }
  // The lambda refers to `handles`, `calls` and `ctx` by reference, so they have to stay alive
  // until the last worker is done. MaxToolConcurrency bounds how many calls run at once.
  return BoundedParallel<size_t, provider::Message>(
      static_cast<int>(MaxToolConcurrency()), indices, [&](const size_t& i) {
        return executeSingleToolCallWithRecovery(ctx, local_turn_id, ch, false, handles[i].get(),
                                                 calls[i]);
      });
}

bool Agent::resolveToolApproval(const Context& ctx, const EventChannel& ch,
                                const std::string& tool_call_id, const std::string& tool_name,
                                const tools::ToolArgs& args) {
  // Three sources are asked in turn: a decision already on record, then the configured handler,
  // then a request over the event channel. The first that can answer decides, so the channel is
  // used only when no handler is set.
  if (config_.ApprovalDecisionLookup) {
    ApprovalDecision d = config_.ApprovalDecisionLookup(tool_call_id, tool_name, args);
    if (d.Found) return d.Approved;
  }
  if (config_.ApprovalHandler) return config_.ApprovalHandler(tool_call_id, tool_name, args);
  return RequestToolApproval(ctx, ch, tool_call_id, tool_name, args);
}

// The path of one call. Every failure becomes an error result message.
class ToolCallRunner {
 public:
  // Keeps references to the arguments, so a runner must not outlive the call that made it;
  // executeSingleToolCallWithRecovery uses it as a temporary.
  ToolCallRunner(Agent& agent, const Context& ctx, const std::string& local_turn_id,
                 const EventChannel& ch, bool recovering, ToolLaunchHandle* handle,
                 const provider::ToolCallBlock& call)
      : a_(agent),
        ctx_(ctx),
        local_turn_id_(local_turn_id),
        ch_(ch),
        recovering_(recovering),
        handle_(handle),
        call_(call) {}

  // Run can return on bad arguments or an unregistered name before it takes its turn; without
  // this, the calls behind it would wait for a turn that never comes. On the normal path it is the
  // second MarkLaunched for the same handle, so that function has to accept repeats.
  ~ToolCallRunner() { MarkLaunched(handle_); }  // every path passes the launch turn on

  provider::Message Run() {
    // Arguments.
    const std::string raw =
        !call_.InvalidArguments.empty() ? call_.InvalidArguments : call_.Arguments.value_or("");
    // Starts as an empty object, so a call with no argument text, or with a JSON null, runs with
    // {}. An array, string or number is rejected below.
    args_ = tools::ToolArgs::object();
    if (!raw.empty()) {
      auto doc = ParseJSON(raw);
      if (!doc) return Failed(Sprintf("parse tool arguments: %v", doc.error()), doc.error());
      if (doc->is_object()) {
        args_ = std::move(*doc);
      } else if (!doc->is_null()) {
        Error err(Sprintf("expected a JSON object, got %s", JSONTypeName(*doc)));
        return Failed(Sprintf("parse tool arguments: %v", err), err);
      }
    }
    // Checked before the start event, so an unregistered name produces an end event with no start
    // before it.
    if (!a_.isToolRegisteredForRun(call_.Name)) {
      return Failed(Sprintf("tool %q is not registered for this run", call_.Name));
    }

    // The launch turn.
    WaitLaunchTurn(handle_);
    Event start{.Type = EventType::kToolExecutionStart};
    start.ToolCallID = call_.ID;
    start.ToolName = call_.Name;
    start.ToolArgs = args_;
    a_.sendEvent(ch_, std::move(start));
    // The turn is given up as soon as the start event is out. Only the start events are ordered;
    // hooks, approvals and the tool itself may overlap with other calls.
    MarkLaunched(handle_);

    const AgentLoopConfig& cfg = a_.config_;
    if (cfg.Mode == "os" && call_.Name != "bash") {
      return Failed(
          Sprintf("tool %q is unavailable in OS mode; only bash is registered", call_.Name));
    }
    // The shared pointer keeps the tool alive for the whole call, even if the registry lets go of
    // it meanwhile.
    std::shared_ptr<tools::Tool> tool = a_.registry_ ? a_.registry_->Get(call_.Name) : nullptr;
    if (!tool) return Failed(Sprintf("unknown tool: %s", call_.Name));

    // This hook runs before approval and before the claim, so a call blocked here asks the user
    // nothing and leaves no execution record.
    if (cfg.BeforeToolCall) {
      BeforeToolCallContext hook;
      hook.ToolCall = call_;
      hook.Args = args_;
      hook.Context = a_.GetContext();
      if (auto r = cfg.BeforeToolCall(hook); r && r->Block) {
        return Failed(r->Reason.empty() ? "Tool execution was blocked" : r->Reason);
      }
    }

    bool git_access = false;
    // The extra question arises only for bash under an active sandbox whose level is not kNone,
    // and not in "yolo" or "os" mode. Elsewhere `git_access` stays false.
    if (call_.Name == "bash" && cfg.Mode != "yolo" && cfg.Mode != "os" && cfg.SandboxMgr) {
      auto active = cfg.SandboxMgr->GetActive();
      if (active && active->Level() != sandbox::Level::kNone) {
        if (auto command = bashCommandArg(args_);
            command && sandbox::GitAccessRequired(*command, "")) {
          tools::ToolArgs git_args = tools::ToolArgs::object();
          git_args["command"] = *command;
          git_args["reason"] = "This command may access protected .git metadata. Allow once?";
          // Asked under the tool name "git_access" but with the ID of the bash call. It is
          // separate from the general approval below, so one command can lead to two questions.
          if (!a_.resolveToolApproval(ctx_, ch_, call_.ID, "git_access", git_args)) {
            return Failed("Git metadata access denied; .git is protected by the sandbox");
          }
          git_access = true;
        }
      }
    }

    if (a_.NeedsApproval(call_.Name, args_) &&
        !a_.resolveToolApproval(ctx_, ch_, call_.ID, call_.Name, args_)) {
      return Failed("Tool execution denied by user");
    }

    // The execution context.
    std::optional<std::chrono::nanoseconds> timeout = kDefaultToolTimeout;
    // A tool may choose its limit from the arguments. Returning nothing keeps the default of 300
    // seconds.
    if (auto* provider = dynamic_cast<tools::ExecutionTimeoutProvider*>(tool.get())) {
      if (auto chosen = provider->ExecutionTimeout(args_)) timeout = *chosen;
    }
    Context exec = ctx_;
    CancelFunc cancel_exec;
    // A limit of zero or less means no deadline for the tool itself, though cancelling `ctx_` can
    // still reach it. The clock starts here, after the approvals, so time spent waiting for the
    // user does not count.
    if (timeout && *timeout > std::chrono::nanoseconds::zero()) {
      auto [bounded, cancel] = Context::WithTimeout(ctx_, *timeout);
      exec = bounded;
      cancel_exec = cancel;
    }
    exec = ContextWithAgentID(exec, a_.id_);
    exec = ContextWithEventChan(exec, ch_);
    // Hands over the context of the run, without the tool's deadline, for work that belongs to the
    // run and not to this one call.
    exec = ContextWithParentRunContext(exec, ctx_);
    exec = ContextWithParentMode(exec, cfg.Mode);
    exec = ContextWithWorkDir(exec, a_.registry_ ? a_.registry_->GetWorkDir() : "");
    exec = tools::ContextWithQuestionAsker(exec, &a_);
    exec = sandbox::ContextWithGitAccess(exec, git_access);
    // Releases the timeout on every return below, including refused claims and blocked hooks. The
    // function is empty when no deadline was set.
    struct CancelOnReturn {
      CancelFunc fn;
      ~CancelOnReturn() {
        if (fn) fn();
      }
    } cancel_on_return{cancel_exec};

    // The exactly-once claim.
    auto claim = Claim();
    // A call that should be recorded but cannot be does not run, since a later repeat could not be
    // recognised.
    if (!claim) {
      return Failed(Sprintf("record tool execution: %v", claim.error()), claim.error());
    }
    // The claim already holds the answer, either an earlier result or a refusal, so the tool is
    // not executed.
    if (claim->stored) return Reuse(std::move(*claim->stored));
    // The execution key doubles as the operation ID. It is the same for each attempt at the same
    // call, so a tool can use it to recognise a repeat.
    if (claim->record && !claim->record->ExecutionKey.empty()) {
      exec = tools::ContextWithOperationID(exec, claim->record->ExecutionKey);
    }

    // The last gate before the tool runs. Unlike BeforeToolCall it comes after the claim, so it
    // can be given the execution key and the finished execution context.
    if (cfg.BeforeToolExecute) {
      BeforeToolExecuteContext hook;
      hook.ToolCall = call_;
      hook.Args = args_;
      hook.Context = a_.GetContext();
      hook.ExecutionContext = exec;
      hook.RunID = cfg.RunID;
      hook.ExecutionKey = claim->record ? claim->record->ExecutionKey : "";
      hook.SideEffecting =
          claim->record ? claim->record->SideEffecting : !isReadOnlyToolName(call_.Name);
      if (auto r = cfg.BeforeToolExecute(hook); r && r->Block) {
        // Failed copies this into the end event, which sets a call stopped here apart from the
        // other failures, whose state stays empty.
        state_ = "interrupted";
        return Failed(r->Reason.empty() ? "Tool execution was blocked before the side effect fence"
                                        : r->Reason);
      }
    }

    // Run the tool.
    std::string text;
    std::vector<provider::ContentBlock> blocks;
    std::optional<tools::FileDiff> diff;
    std::optional<tools::TaskPlan> plan;
    bool is_error = false;
    std::optional<Error> tool_err;
    auto result = tool->Execute(exec, args_);
    // A failed execution is still a result: its message becomes the text, and the call goes on
    // through the hook, the record and the end events like a success.
    if (!result) {
      text = result.error().message();
      is_error = true;
      tool_err = result.error();
    } else {
      text = std::move(result->Text);
      blocks = ResultContents(*result);
      diff = std::move(result->Diff);
      plan = std::move(result->Plan);
    }

    if (cfg.AfterToolCall) {
      AfterToolCallContext hook;
      hook.ToolCall = call_;
      hook.Args = args_;
      // The hook is shown the text and the error flag, but not the images.
      hook.Result = {text, is_error, false};
      hook.IsError = is_error;
      hook.Context = a_.GetContext();
      // A returned value replaces the outcome: images and plan are dropped, and the error flag is
      // taken from the hook. Empty content keeps the tool's text, and the diff is kept as well.
      if (auto r = cfg.AfterToolCall(hook)) {
        if (!r->Content.empty()) text = r->Content;
        blocks.clear();
        plan.reset();
        is_error = r->IsError;
      }
    }

    // Gating comes after the hook and before anything is stored or sent, so the record, the events
    // and the message all carry the same gated text and flag.
    Agent::GatedResult gated = a_.gateToolResultImages(std::move(text), std::move(blocks), is_error);
    // Written before the end events, so a reader who sees the end of the call can expect the
    // update to have been tried. A tool that failed is "completed" too; its failure is kept in the
    // summary.
    if (claim->record) {
      ToolExecutionRecord done = *claim->record;
      done.ExecutionState = "completed";
      done.ResultSummary = toolExecutionResultSummary(gated.text, gated.is_error);
      done.CompletedAt = Time::Now();
      // The tool has already run, so a failed update is only logged and the result still goes out.
      // The record then keeps its earlier state, and a repeat of the call meets the refusal in
      // Claim.
      if (auto st = cfg.ToolExecutions->UpdateToolExecutionRecord(session_dir_, done); !st) {
        log::Warn("agent", Sprintf("failed to persist tool execution result: %v", st.error()));
      }
    }
    if (plan && !tool_err) {
      Event ev{.Type = EventType::kPlanUpdate};
      ev.ToolCallID = call_.ID;
      ev.ToolName = call_.Name;
      ev.Plan = plan;
      a_.sendEvent(ch_, std::move(ev));
    }
    // An error from gating takes precedence over the tool's own.
    std::optional<Error> shown_err = gated.err ? gated.err : tool_err;
    // The images are copied out here because the next statement moves the blocks into the message;
    // the two must stay in this order.
    SendEnd(gated.text, diff, shown_err, "", toolResultImages(gated.blocks));

    provider::Message m = provider::NewToolResultMessageWithContents(
        call_.ID, call_.Name, gated.text, std::move(gated.blocks), gated.is_error);
    m.ToolKind = call_.Kind;
    return m;
  }

 private:
  // Three outcomes: both empty means run without a record, `record` means run and then complete
  // that record, and `stored` means return that message and do not run.
  struct ClaimOutcome {
    std::optional<ToolExecutionRecord> record;
    std::optional<provider::Message> stored;
  };

  Result<ClaimOutcome> Claim() {
    const AgentLoopConfig& cfg = a_.config_;
    // Without a session, a store, a turn ID or a call ID there is nothing stable to build a key
    // from or to claim against, so the call runs untracked.
    if (!cfg.Session || !cfg.ToolExecutions || local_turn_id_.empty() || call_.ID.empty() ||
        isLocalOnlyToolCall(call_.Name)) {
      return ClaimOutcome{};
    }
    auto header = cfg.Session->GetHeader();
    if (!header || header->ID.empty()) return ClaimOutcome{};
    // Kept in a member because Run needs the same directory for the final update.
    session_dir_ = cfg.Session->GetSessionDir();
    std::string run_key;
    {
      // The lock covers only the copy of the run key and is released before the store is called.
      std::shared_lock lock(a_.mu_);
      run_key = a_.run_key_;
    }
    ToolExecutionRecord record;
    record.SessionID = header->ID;
    record.LocalTurnID = local_turn_id_;
    // Keys are sorted before hashing, so {"a":1,"b":2} and {"b":2,"a":1} count as the same
    // arguments and give the same execution key.
    record.ArgsHash = Sha256Hex(WriteJSON(args_, {.sort_keys = true}));
    record.ExecutionKey = toolExecutionKey(header->ID, run_key, local_turn_id_, call_.ID,
                                           call_.Name, record.ArgsHash);
    record.Provider = cfg.Provider ? cfg.Provider->Name() : "";
    record.API = cfg.Provider ? cfg.Provider->API() : "";
    record.ProviderCallID = call_.ID;
    record.ToolKind = call_.Kind;
    record.ToolName = call_.Name;
    record.ExecutionState = "running";
    record.SideEffecting = !isReadOnlyToolName(call_.Name);
    auto claimed = cfg.ToolExecutions->ClaimToolExecutionRecord(session_dir_, record);
    if (!claimed) return Fail(claimed.error());
    // A fresh claim: this call owns the record and must run the tool.
    if (claimed->Claimed) return ClaimOutcome{claimed->Record, std::nullopt};
    const ToolExecutionRecord& stored = claimed->Record;
    // A finished call is answered from its summary, whether or not this is a recovery, so the tool
    // does not run twice.
    if (stored.ExecutionState == "completed") {
      auto [content, is_error] = parseToolExecutionResultSummary(stored.ResultSummary);
      provider::Message m = provider::NewToolResultMessage(call_.ID, call_.Name, content, is_error);
      m.ToolKind = call_.Kind;
      return ClaimOutcome{std::nullopt, std::move(m)};
    }
    // Only a recovering call may take over an unfinished record. Either the tool is read-only both
    // by its name now and in the record, or a retry was requested. A bash call found in "running"
    // therefore goes on to the refusal.
    if (recovering_ && ((isReadOnlyToolName(call_.Name) && !stored.SideEffecting) ||
                        stored.ExecutionState == "retry_requested")) {
      auto reclaimed =
          cfg.ToolExecutions->ReclaimInterruptedToolExecution(session_dir_, stored.ExecutionKey);
      if (!reclaimed) return Fail(reclaimed.error());
      // The store has the final say. If it answers false, for instance because the state has
      // changed since the claim, the call is refused below.
      if (*reclaimed) {
        ToolExecutionRecord again = stored;
        again.ExecutionState = "running";
        // Old result data is cleared, so the update at the end of Run starts from a record that
        // looks newly claimed.
        again.ResultSummary.clear();
        again.CompletedAt.reset();
        return ClaimOutcome{std::move(again), std::nullopt};
      }
    }
    // Sent as an error result, so the model learns that the call was not carried out this time.
    // Side-effecting calls get an added sentence, since the earlier attempt may have taken effect.
    std::string refusal =
        "Tool execution is already in progress or was interrupted; it was not repeated.";
    if (stored.SideEffecting) {
      refusal +=
          " This side effect has no verified external idempotency guarantee, so exactly-once "
          "execution cannot be promised.";
    }
    provider::Message m = provider::NewToolResultMessage(call_.ID, call_.Name, refusal, true);
    m.ToolKind = call_.Kind;
    return ClaimOutcome{std::nullopt, std::move(m)};
  }

  // Delivers an answer that Claim found. Content blocks go through the image gate again, because
  // what is let through is decided at the time of delivery.
  provider::Message Reuse(provider::Message stored) {
    std::optional<Error> gate_err;
    if (!stored.Contents.empty()) {
      Agent::GatedResult gated =
          a_.gateToolResultImages(stored.Content, std::move(stored.Contents), stored.IsError);
      stored.Content = gated.text;
      stored.Contents = std::move(gated.blocks);
      stored.IsError = gated.is_error;
      gate_err = gated.err;
    }
    // Any error result is labelled "interrupted", the refusal from Claim included; other stored
    // results are "reused".
    const std::string state = stored.IsError ? "interrupted" : "reused";
    SendEnd(stored.Content, std::nullopt, gate_err, state, toolResultImages(stored.Contents));
    return stored;
  }

  // The end of the call, seen by the UI with its images and then as the result the
  // transcript keeps: the same text, diff, error and execution state in both events.
  void SendEnd(const std::string& text, const std::optional<tools::FileDiff>& diff,
               const std::optional<Error>& err, const std::string& state,
               std::vector<ToolImage> images) {
    Event end{.Type = EventType::kToolExecutionEnd};
    end.ToolCallID = call_.ID;
    end.ToolName = call_.Name;
    end.ToolResult = text;
    end.ToolDiff = diff;
    end.ToolError = err;
    end.ToolExecutionState = state;
    end.ToolImages = std::move(images);
    a_.sendEvent(ch_, std::move(end));
    Event res{.Type = EventType::kToolResult};
    res.ToolCallID = call_.ID;
    res.ToolName = call_.Name;
    res.ToolResult = text;
    res.ToolDiff = diff;
    res.ToolError = err;
    res.ToolExecutionState = state;
    a_.sendEvent(ch_, std::move(res));
  }

  // Sends the end event alone, without the kToolResult that SendEnd adds. When no error is given,
  // one is made from the text, so ToolError is set on every failure.
  provider::Message Failed(const std::string& text, std::optional<Error> err = std::nullopt) {
    Event end{.Type = EventType::kToolExecutionEnd};
    end.ToolCallID = call_.ID;
    end.ToolName = call_.Name;
    end.ToolResult = text;
    end.ToolError = err ? *err : Error(text);
    end.ToolExecutionState = state_;
    a_.sendEvent(ch_, std::move(end));
    return FailureMessage(call_, text);
  }

  Agent& a_;
  const Context& ctx_;
  const std::string& local_turn_id_;
  const EventChannel& ch_;
  const bool recovering_;
  ToolLaunchHandle* handle_;
  const provider::ToolCallBlock& call_;
  // Set by Run before anything reads it; hooks, approvals, the hash in Claim and the tool all see
  // this one parsed value.
  tools::ToolArgs args_;
  std::string session_dir_;
  std::string state_;  // ToolExecutionState of a failure
};

provider::Message Agent::executeSingleToolCallWithRecovery(const Context& ctx,
                                                           const std::string& local_turn_id,
                                                           const EventChannel& ch,
                                                           bool recovering,
                                                           ToolLaunchHandle* handle,
                                                           const provider::ToolCallBlock& call) {
  // The temporary is destroyed after Run has returned, and that is when its destructor passes on a
  // launch turn still held.
  return ToolCallRunner(*this, ctx, local_turn_id, ch, recovering, handle, call).Run();
}

// ---------------------------------------------------------------------------------------
// Background entry points

EventChannel Agent::ExecuteBackgroundToolCall(const Context& ctx, const std::string& local_turn_id,
                                              const provider::ToolCallBlock& call) {
  return ExecuteBackgroundToolCallOrdered(ctx, local_turn_id, false, nullptr, call);
}

EventChannel Agent::ExecuteBackgroundToolCallRecovering(const Context& ctx,
                                                        const std::string& local_turn_id,
                                                        const provider::ToolCallBlock& call) {
  // The recovering flag is what allows Claim to take over an unfinished record; otherwise this is
  // the same as ExecuteBackgroundToolCall.
  return ExecuteBackgroundToolCallOrdered(ctx, local_turn_id, true, nullptr, call);
}

EventChannel Agent::ExecuteBackgroundToolCallOrdered(const Context& ctx,
                                                     const std::string& local_turn_id,
                                                     bool recovering,
                                                     std::shared_ptr<ToolLaunchHandle> handle,
                                                     const provider::ToolCallBlock& call) {
  EventChannel ch = MakeEventChannel();
  auto sink = newEventSink(ch);
  std::lock_guard lock(background_mu_);
  // Removes finished calls. Destroying a jthread joins it, but a closed channel means the thread
  // has done its work, so the join is short. The lock is held from here until the new call is in
  // the list.
  std::erase_if(background_calls_, [](const BackgroundCall& c) { return c.ch->IsClosed(); });
  // Everything is captured by copy because the caller's references may be gone before the thread
  // runs. Only `this` is a bare pointer, so the agent must outlive its background threads.
  std::jthread thread([this, ctx, local_turn_id, recovering, handle, call, ch, sink] {
    Context call_ctx = contextWithEventSink(ctx, sink);
    executeSingleToolCallWithRecovery(call_ctx, local_turn_id, ch, recovering, handle.get(), call);
    // The sink is sealed before the channel closes, so the close comes last. Closing ends the
    // caller's read loop and also marks this entry for removal by a later call.
    sink->seal();
    ch->Close();
  });
  background_calls_.push_back({ch, std::move(thread)});
  return ch;
}

}  // namespace quarn::agent
