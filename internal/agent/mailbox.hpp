// Expert-team members: their definitions, and the lead's mailbox of their completion notices
// and questions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "internal/agent/follow_ups.hpp"
#include "internal/provider/message.hpp"
#include "internal/util/channel.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agent {

/// One team member's definition: the persona and the limits a spawn of it runs under.
struct MemberDef {
  std::string ID;  // the spawn tool's `member` argument
  std::string DisplayName;
  std::string Emoji;
  std::string Role;
  std::string Description;
  /// Persona text, put before the member's extra context.
  std::string Prompt;
  /// The member's own mode capability ("plan", "agent", "yolo", "os"); empty for none.
  std::string Mode;
  /// The tools the member may use; empty for no restriction.
  std::vector<std::string> Tools;
  /// Upper bound of the member's iterations; below 1 for none.
  int64_t MaxIterations = 0;
  /// A fixed work directory; empty for none.
  std::string WorkDir;
  /// The member always runs in an isolated worktree.
  bool Worktree = false;
};

/// The member definitions of the bound team, by id. Filled once and only read afterwards;
/// safe from any thread.
class MemberDefRegistry {
 public:
  /// One entry per definition with a non-empty id, in the given order; the first of a
  /// repeated id wins.
  explicit MemberDefRegistry(const std::vector<MemberDef>& defs);

  std::optional<MemberDef> Get(const std::string& id) const;
  /// The ids in team order.
  std::vector<std::string> IDs() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, MemberDef> defs_;  // guarded by mu_
  std::vector<std::string> ids_;           // guarded by mu_
};

/// One mailbox item: a completion notice (empty Kind) or a member's question.
struct MemberCompletion {
  /// "question" for a question; empty for a completion notice.
  std::string Kind;
  /// The member definition's id for a notice (empty for a plain sub-agent); the asking
  /// agent's handle for a question.
  std::string MemberID;
  std::string DisplayName;
  /// "done", "incomplete", "error" or "canceled"; "question" for a question.
  std::string Status;
  /// The final answer or the error text; the question text.
  std::string Payload;
  std::string QuestionID;
  std::vector<std::string> Options;
};

/// The lead's inbox, one per session runtime. Members' run threads and tool calls enqueue;
/// the lead's run thread drains between turns and waits for activity. A one-slot activity
/// signal wakes one waiter per burst of items, so consumers look at the queue (HasPending) or
/// drain again after every wake-up rather than counting wake-ups. Safe from any thread.
/// Lock order: the agent manager's lock before the mailbox's; the running-children predicate
/// (which takes the manager's lock) is called without the mailbox's lock.
class TeamMailbox final : public MemberMailbox {
 public:
  TeamMailbox();

  /// Installs the predicate RunningChildren answers with (the manager's HasRunningChildren).
  void SetRunningPredicate(std::function<bool()> predicate);
  /// False until a predicate is installed.
  bool RunningChildren() const override;

  /// Appends `item` and offers one wake-up without blocking.
  void Enqueue(MemberCompletion item);
  bool HasPending() const;
  /// Copies of the queued items, which stay queued.
  std::vector<MemberCompletion> PendingSummary() const;
  /// Takes every queued item and clears a pending wake-up; one system-injected user message
  /// per item, in arrival order.
  std::vector<provider::Message> DrainSteering() override;
  /// Waits up to `timeout` for a wake-up: true when the time ran out, false when woken; the
  /// error "wait for member activity: %w" when `ctx` ends first.
  Result<bool> WaitForActivity(const Context& ctx, std::chrono::nanoseconds timeout) override;

 private:
  mutable std::mutex mu_;
  std::vector<MemberCompletion> queue_;     // guarded by mu_
  std::function<bool()> running_children_;  // guarded by mu_
  std::shared_ptr<Channel<std::monostate>> activity_;  // capacity 1
};

/// WaitForActivity of a mailbox that may be absent: "member mailbox is not initialized" then.
Result<bool> WaitForMemberActivity(TeamMailbox* mailbox, const Context& ctx,
                                   std::chrono::nanoseconds timeout);

/// The text a mailbox item enters the lead's conversation with: a question block or a
/// completion block, each ending with the tool call the lead is expected to make next where
/// there is one.
std::string formatMemberItem(const MemberCompletion& item);
std::string formatMemberQuestion(const MemberCompletion& item);
std::string formatMemberCompletion(const MemberCompletion& item);
/// `text` cut to `limit` code points with "…[truncated]" appended, or unchanged.
std::string truncateCodePoints(std::string_view text, size_t limit);

}  // namespace quarn::agent
