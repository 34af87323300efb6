/*
 * Keeps the lead's queue of member questions and completion notices and turns each item into text
 * for its conversation. Producers call Enqueue, which stores the item and then offers a wake-up.
 * The lead blocks in WaitForActivity and later calls DrainSteering, which empties the queue and
 * formats each item through formatMemberItem. The queue and the predicate share one mutex, while
 * the wake-up travels through a separate one-slot channel.
 */
#include "internal/agent/mailbox.hpp"

#include "internal/provider/message_ops.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::agent {

// ---------------------------------------------------------------------------------------
// Member definitions

MemberDefRegistry::MemberDefRegistry(const std::vector<MemberDef>& defs) {
  for (const auto& def : defs) {
    // Skipping a known id keeps the map and ids_ in step. The separate list is needed because
    // std::map iterates by key, not in the given order.
    if (def.ID.empty() || defs_.contains(def.ID)) continue;
    defs_.emplace(def.ID, def);
    ids_.push_back(def.ID);
  }
}

std::optional<MemberDef> MemberDefRegistry::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = defs_.find(id);
  if (it == defs_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemberDefRegistry::IDs() const {
  std::shared_lock lock(mu_);
  return ids_;
}

// ---------------------------------------------------------------------------------------
// Mailbox

TeamMailbox::TeamMailbox() : activity_(MakeChannel<std::monostate>(1)) {}

void TeamMailbox::SetRunningPredicate(std::function<bool()> predicate) {
  std::lock_guard lock(mu_);
  running_children_ = std::move(predicate);
}

bool TeamMailbox::RunningChildren() const {
  // The predicate is copied out and called after the lock is released. It takes the manager's
  // lock, which SetMemberContext already holds when it enters SetRunningPredicate, so calling it
  // under mu_ could deadlock.
  std::function<bool()> predicate;
  {
    std::lock_guard lock(mu_);
    predicate = running_children_;
  }
  return predicate ? predicate() : false;
}

void TeamMailbox::Enqueue(MemberCompletion item) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
  }
  // Sent after the push, so a woken waiter finds the item. When the slot is already full nothing
  // is added: two quick calls leave two items but one wake-up.
  activity_->TrySend(std::monostate{});
}

bool TeamMailbox::HasPending() const {
  std::lock_guard lock(mu_);
  return !queue_.empty();
}

std::vector<MemberCompletion> TeamMailbox::PendingSummary() const {
  std::lock_guard lock(mu_);
  return queue_;
}

std::vector<provider::Message> TeamMailbox::DrainSteering() {
  std::vector<MemberCompletion> items;
  {
    std::lock_guard lock(mu_);
    items.swap(queue_);
  }
  activity_->TryRecv();
  std::vector<provider::Message> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    out.push_back(provider::NewSystemInjectedUserMessage(formatMemberItem(item)));
  }
  return out;
}

Result<bool> TeamMailbox::WaitForActivity(const Context& ctx, std::chrono::nanoseconds timeout) {
  auto [wait_ctx, cancel] = Context::WithTimeout(ctx, timeout);
  std::optional<std::monostate> woken = activity_->Recv(wait_ctx);
  cancel();
  // An empty result can mean timeout or a finished caller context, so ctx itself, not wait_ctx, is
  // asked which one it was. A wake-up that was received wins over both.
  if (woken) return false;
  if (ctx.IsDone()) return Fail(Errorf("wait for member activity: %w", ContextError(ctx)));
  return true;
}

Result<bool> WaitForMemberActivity(TeamMailbox* mailbox, const Context& ctx,
                                   std::chrono::nanoseconds timeout) {
  if (mailbox == nullptr) return Fail("member mailbox is not initialized");
  return mailbox->WaitForActivity(ctx, timeout);
}

// ---------------------------------------------------------------------------------------
// Item texts

std::string truncateCodePoints(std::string_view text, size_t limit) {
  // Steps whole code points, so a multi-byte character is not split. For "a字b" and limit 2 the
  // offset goes 1, then 4 of 5 bytes, giving "a字" plus the marker. The marker comes on top of the
  // limit.
  size_t offset = 0;
  for (size_t count = 0; count < limit; ++count) {
    if (offset >= text.size()) return std::string(text);
    offset += DecodeRune(text.substr(offset)).size;
  }
  if (offset >= text.size()) return std::string(text);
  return std::string(text.substr(0, offset)) + "…[truncated]";
}

namespace {

std::string MemberLine(const MemberCompletion& item) {
  if (!item.DisplayName.empty()) {
    return Sprintf("member: %s（%s）\n", item.MemberID, item.DisplayName);
  }
  return Sprintf("member: %s\n", item.MemberID);
}

std::string JoinOptions(const std::vector<std::string>& options) {
  std::string out;
  for (const auto& o : options) {
    if (!out.empty()) out += " | ";
    out += o;
  }
  return out;
}

}  // namespace

std::string formatMemberQuestion(const MemberCompletion& item) {
  std::string out = "[MEMBER_QUESTION] 系统注入的成员提问上下文（非用户输入）。成员正在等待你的回答。\n";
  out += MemberLine(item);
  out += Sprintf("question_id: %s\n", item.QuestionID);
  out += "question:\n";
  out += truncateCodePoints(item.Payload, 3500) + "\n";
  if (!item.Options.empty()) out += Sprintf("options: %s\n", JoinOptions(item.Options));
  out += Sprintf(
      "下一步：用 subagent_answer(handle:%q, question_id:%q, answer:\"…\") 回答；成员会继续执行。",
      item.MemberID, item.QuestionID);
  return out;
}

std::string formatMemberCompletion(const MemberCompletion& item) {
  std::string out = "[MEMBER_COMPLETION] 系统注入的成员状态上下文（非用户输入）。\n";
  out += MemberLine(item);
  out += Sprintf("status: %s\n", item.Status);
  out += "payload:\n";
  // Only an error gets a next step and the shorter 3000 limit; "done", "incomplete" and "canceled"
  // end with the payload itself.
  if (item.Status == "error") {
    out += truncateCodePoints(item.Payload, 3000) + "\n";
    out += Sprintf("下一步：如仍需该成员，用 subagent_spawn(member:%q, task:…) 重新派发任务。",
                   item.MemberID);
  } else {
    out += truncateCodePoints(item.Payload, 3500);
  }
  return out;
}

std::string formatMemberItem(const MemberCompletion& item) {
  return item.Kind == "question" ? formatMemberQuestion(item) : formatMemberCompletion(item);
}

}  // namespace quarn::agent
