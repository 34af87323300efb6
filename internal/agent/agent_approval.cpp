// Approvals of tool calls and questions to the user.
#include "internal/agent/agent.hpp"
#include "internal/agent/text.hpp"
#include "internal/config/command_rules.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agent {
namespace {

// Tries "command" first, then "cmd". A missing, non-string or blank value falls through to the
// next key, so {"command": " ", "cmd": "ls"} gives "ls".
std::optional<std::string> commandArg(const tools::ToolArgs& args) {
  if (!args.is_object()) return std::nullopt;
  for (const char* key : {"command", "cmd"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    std::string command = Trim(it->get<std::string>());
    if (!command.empty()) return command;
  }
  return std::nullopt;
}

// The cast matters because isalnum is undefined for negative char values, which bytes above 127
// can be. Counting '-' and '.' as word characters keeps "rm" from hitting "rm-old".
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// A deny-list entry hits when it appears in the command as whole words, wherever it stands:
// after a separator, a wrapper (sudo, env), an assignment or inside a substitution. Asking too
// often is safe here; missing one is not.
bool DenyEntryHits(std::string_view command, std::string_view entry) {
  const std::string word = Trim(entry);
  // An empty word would be found at position 0, and word.back() below needs at least one
  // character.
  if (word.empty()) return false;
  // A failed hit doesn't end the search. For "rm" in "perm; rm x", the hit at 2 fails because 'e'
  // precedes it, and the one at 6 stands between spaces and counts.
  for (size_t pos = command.find(word); pos != std::string_view::npos;
       pos = command.find(word, pos + 1)) {
    // "/usr/bin/rm" still names rm; "perm" and "rm.sh" do not.
    const bool starts = pos == 0 || !IsWordChar(command[pos - 1]);
    const size_t end = pos + word.size();
    // An entry that ends in a non-word character needs no boundary after it: "dd if=" hits "dd
    // if=disk.img" although a letter follows.
    const bool ends =
        end == command.size() || !IsWordChar(command[end]) || !IsWordChar(word.back());
    if (starts && ends) return true;
  }
  return false;
}

// A waiting context that also ends when the agent is aborted.
struct AbortableWait {
  // The wait runs on a context derived from ctx, so cancelling ctx ends it too, while an abort
  // cancels the derived context and leaves ctx itself untouched.
  AbortableWait(const Context& ctx, const provider::AbortSignal& abort) {
    auto [wait, stop] = Context::WithCancel(ctx);
    ctx_ = wait;
    stop_ = stop;
    on_abort_ = abort.Done().OnCancel([stop] { stop(); });
  }
  // The abort hook is released first, then the derived context is cancelled, so no registration
  // stays behind on the abort signal once the wait is over.
  ~AbortableWait() {
    on_abort_.Release();
    stop_();
  }
  Context ctx_;
  CancelFunc stop_;
  CancelRegistration on_abort_;
};

}  // namespace

// The order of the checks sets their priority. File edits ask only in "agent" mode, when no allow
// rule covers them and confirmBeforeWrite is on. For bash the deny list comes first, then the
// mode, then the allow rules, and what is left asks. Other tools never ask.
bool Agent::NeedsApproval(std::string_view tool_name, const tools::ToolArgs& args) const {
  const std::string& mode = config_.Mode;
  const config::Settings* settings = config_.Settings.get();
  const config::AllowConfig* allow = config_.Allow.get();
  // insert writes files as edit does, so it is approved the same way.
  if (tool_name == "write" || tool_name == "edit" || tool_name == "insert") {
    if (mode != "agent") return false;
    if (allow && allow->GetAutoEdit()) return false;
    if (allow && args.is_object()) {
      auto it = args.find("path");
      if (it != args.end() && it->is_string() && allow->MatchEditPath(it->get<std::string>())) {
        return false;
      }
    }
    // Without settings, or with the option unset, edits go ahead without a question.
    return settings && settings->approval.confirmBeforeWrite.value_or(false);
  }
  if (tool_name != "bash") return false;
  auto command = commandArg(args);
  if (settings && command) {
    // Checked before the mode and the allow rules, so a deny-list hit asks in every mode and no
    // allow entry can override it.
    for (const std::string& entry : settings->approval.bashBlacklist) {
      if (DenyEntryHits(*command, entry)) return true;
    }
  }
  if (mode != "agent") return false;
  if (allow && command && allow->MatchBashCommand(*command)) return false;
  // Whitelisted only when every segment of the command starts with an entry on a word
  // boundary (shared with the allow list's matcher; empty entries match nothing).
  if (settings && command &&
      config::MatchCommandRules(*command, {}, settings->approval.bashWhitelist)) {
    return false;
  }
  // Bash in "agent" mode asks by default. That includes a call with no usable command, since no
  // rule can match it.
  return true;
}

// Registers a one-shot channel under a fresh id, announces the request on ch and blocks until
// HandleApprovalResponse answers, ctx ends or the agent is aborted. Only an explicit answer can
// approve; the other outcomes return false.
bool Agent::RequestToolApproval(const Context& ctx, const EventChannel& ch,
                                const std::string& tool_call_id, const std::string& tool_name,
                                const tools::ToolArgs& args) {
  std::string id;
  // Room for one value lets the reply be stored even if it arrives before Recv starts, so the
  // responder needn't wait for a reader.
  auto decision = MakeChannel<bool>(1);
  {
    // The entry must exist before the event goes out, or a quick reply would find no id and be
    // lost. With id_ "a1" and the counter at 4, the id is "approval-a1-5". The lock is dropped
    // before sending and waiting, because the responder needs it.
    std::lock_guard lock(approval_mu_);
    id = Sprintf("approval-%s-%d", id_, ++approval_counter_);
    pending_approvals_[id] = decision;
  }
  Event ev{.Type = EventType::kApprovalRequest};
  ev.ToolCallID = tool_call_id;
  ev.ApprovalID = id;
  ev.ApprovalTool = tool_name;
  ev.ApprovalArgs = args;
  sendEvent(ch, std::move(ev));
  std::optional<bool> got;
  {
    AbortableWait wait(ctx, abort_);
    got = decision->Recv(wait.ctx_);
  }
  if (got) return *got;
  // No answer came, so the entry is still ours to remove. A late reply then finds nothing and is
  // ignored.
  std::lock_guard lock(approval_mu_);
  pending_approvals_.erase(id);
  return false;
}

// With a background context there is no caller cancellation, so the wait ends through an answer or
// an abort. The event carries an empty tool call id.
bool Agent::RequestApproval(const EventChannel& ch, const std::string& tool_name,
                            const tools::ToolArgs& args) {
  return RequestToolApproval(Context::Background(), ch, "", tool_name, args);
}

// Erasing the entry along with the reply makes the first answer final; a repeated or unknown id
// does nothing.
void Agent::HandleApprovalResponse(const std::string& approval_id, bool approved) {
  std::lock_guard lock(approval_mu_);
  auto it = pending_approvals_.find(approval_id);
  if (it == pending_approvals_.end()) return;
  it->second->TrySend(approved);
  pending_approvals_.erase(it);
}

// Works like RequestToolApproval, with its own lock, counter and map. An ended wait returns an
// empty string, which the caller can't tell from an empty answer.
std::string Agent::RequestQuestion(const Context& ctx, const EventChannel& ch,
                                   const std::string& question,
                                   const std::vector<std::string>& options,
                                   const std::string& context_text) {
  std::string id;
  auto answer = MakeChannel<std::string>(1);
  {
    std::lock_guard lock(question_mu_);
    id = Sprintf("question-%s-%d", id_, ++question_counter_);
    pending_questions_[id] = answer;
  }
  Event ev{.Type = EventType::kQuestion};
  ev.QuestionID = id;
  ev.QuestionText = question;
  ev.QuestionOptions = options;
  ev.QuestionContext = context_text;
  sendEvent(ch, std::move(ev));
  std::optional<std::string> got;
  {
    AbortableWait wait(ctx, abort_);
    got = answer->Recv(wait.ctx_);
  }
  if (got) return *got;
  std::lock_guard lock(question_mu_);
  pending_questions_.erase(id);
  return {};
}

// The event channel travels in ctx. Without one nobody could be asked, so the result is empty at
// once instead of a wait.
std::string Agent::AskQuestion(const Context& ctx, const std::string& question,
                               const std::vector<std::string>& options,
                               const std::string& context_text) {
  EventChannel ch = EventChanFromContext(ctx);
  if (!ch) return {};
  return RequestQuestion(ctx, ch, question, options, context_text);
}

// True means the answer was handed to the pending entry, not that the asking thread has read it
// yet.
bool Agent::DeliverQuestionAnswer(const std::string& question_id, const std::string& answer) {
  if (question_id.empty()) return false;
  std::lock_guard lock(question_mu_);
  auto it = pending_questions_.find(question_id);
  if (it == pending_questions_.end()) return false;
  it->second->TrySend(answer);
  pending_questions_.erase(it);
  return true;
}

void Agent::HandleQuestionResponse(const std::string& question_id, const std::string& answer) {
  DeliverQuestionAnswer(question_id, answer);
}

}  // namespace quarn::agent
