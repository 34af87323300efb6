/*
 * Owns the tree of agents in a session: it creates them, tracks their state, ends them with their
 * children and passes messages to running children. Create settles work directory, mode and limits
 * before it asks the factory for the agent; the Mark methods then move its status through
 * updateStatus. Destroy and Finish take agents out again, and late reports from run threads are
 * filtered by the destroyed_ set or by the terminal state already recorded. The maps are guarded
 * by mu_, and methods ending in Locked expect the caller to hold it. Status listeners run after
 * the lock is released.
 */
#include "internal/agent/manager.hpp"

#include <algorithm>
#include <mutex>

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_adapter.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agent {

bool IsTerminalAgentState(std::string_view state) {
  return state == kAgentDone || state == kAgentIncomplete || state == kAgentError ||
         state == kAgentCanceled;
}

namespace {

// An empty state is neither active nor terminal; HasRunning treats that case on its own.
bool IsActiveState(std::string_view state) { return state == kAgentReady || state == kAgentRunning; }

std::string ErrorText(const std::optional<Error>& err) { return err ? err->message() : ""; }

void RemoveID(std::vector<AgentID>& ids, const AgentID& id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace

quarn::Status SubAgentPolicy::Validate(const AgentID& parent_id, const std::string& mode,
                                       int64_t children) const {
  // A root agent has no parent and is exempt from both checks below.
  if (parent_id.empty()) return {};
  // The count is of children that exist before the new one, so with a maximum of 4 the fourth is
  // accepted at count 3 and a fifth is refused at count 4.
  if (children >= MaxChildren) return Fail(Errorf("maximum %d sub-agents allowed", MaxChildren));
  if (std::find(AllowedModes.begin(), AllowedModes.end(), mode) == AllowedModes.end()) {
    return Fail(Errorf("mode %q is not allowed for sub-agents; allowed: %v", mode, AllowedModes));
  }
  return {};
}

SubAgentPolicy DefaultSubAgentPolicy() { return SubAgentPolicy{}; }

std::vector<std::string> ModesAllowedUnder(std::string_view capability) {
  // An empty capability counts as "yolo". An unknown one falls through to the empty list, so
  // nothing is allowed under it.
  if (capability.empty() || capability == "yolo") return {"yolo", "agent", "plan"};
  if (capability == "plan") return {"plan"};
  if (capability == "agent") return {"agent", "plan"};
  if (capability == "os") return {"os", "plan"};
  return {};
}

bool ModeAllowedUnder(std::string_view capability, std::string_view mode) {
  std::vector<std::string> allowed = ModesAllowedUnder(capability);
  return std::find(allowed.begin(), allowed.end(), mode) != allowed.end();
}

// ---------------------------------------------------------------------------------------
// Construction and configuration

AgentManager::AgentManager(std::shared_ptr<AgentFactory> factory) : factory_(std::move(factory)) {}

std::shared_ptr<AgentManager> AgentManager::New(std::shared_ptr<AgentFactory> factory) {
  std::shared_ptr<AgentManager> m(new AgentManager(std::move(factory)));
  // The factory gets its link back to the manager here because the shared pointer must exist
  // first.
  if (m->factory_) m->factory_->manager_ = m;
  return m;
}

AgentManager::~AgentManager() {
  // Child run threads read their agents' queues to the end: abort every run so that they do.
  std::map<AgentID, std::shared_ptr<sdk::Agent>> agents;
  std::map<AgentID, CancelFunc> cancels;
  {
    // The maps are swapped out so that cancel and Abort run without mu_; a run thread that needs
    // the lock to wind down is not blocked by this loop.
    std::unique_lock lock(mu_);
    agents.swap(agents_);
    cancels.swap(cancels_);
  }
  for (auto& [id, cancel] : cancels) {
    if (cancel) cancel();
  }
  for (auto& [id, a] : agents) {
    if (a) a->Abort();
  }
  // threads_ is joined by its own destructor before the maps go.
}

void AgentManager::SetMemberContext(std::shared_ptr<MemberDefRegistry> members,
                                    std::shared_ptr<TeamMailbox> mailbox, std::string expert_id) {
  std::unique_lock lock(mu_);
  members_ = std::move(members);
  mailbox_ = std::move(mailbox);
  expertID_ = std::move(expert_id);
  if (mailbox_) {
    // A weak pointer, because the manager owns the mailbox and the mailbox stores this function; a
    // shared one would form a cycle and neither would be freed. Once the manager is gone the
    // answer is false.
    std::weak_ptr<AgentManager> self = weak_from_this();
    mailbox_->SetRunningPredicate([self] {
      auto m = self.lock();
      return m && m->HasRunningChildren();
    });
  }
  if (factory_) factory_->memberMailbox_ = mailbox_;
}

void AgentManager::SetWorktreeProvider(std::shared_ptr<WorktreeProvider> provider) {
  std::unique_lock lock(mu_);
  worktreeProvider_ = std::move(provider);
}

void AgentManager::SetWorktreePerChild(bool on) {
  std::unique_lock lock(mu_);
  worktreePerChild_ = on;
}

void AgentManager::SetMemberWaitEnabled(bool on) {
  std::unique_lock lock(mu_);
  if (factory_) factory_->memberWaitEnabled_ = on;
}

void AgentManager::UpdateRuntimeConfig(std::shared_ptr<provider::Provider> provider,
                                       std::string provider_name, provider::ModelPtr model,
                                       std::shared_ptr<const config::Settings> settings,
                                       std::shared_ptr<config::AllowConfig> allow) {
  std::unique_lock lock(mu_);
  if (!factory_) return;
  // The changes go into a copy that then replaces factory_, so a holder of the old factory keeps a
  // consistent configuration. Null arguments leave the current value in place, but the provider
  // name is overwritten even when empty.
  auto copy = std::make_shared<AgentFactory>(*factory_);
  if (provider) copy->provider_ = std::move(provider);
  copy->providerName_ = std::move(provider_name);
  if (model) copy->model_ = std::move(model);
  if (settings) {
    // Read before the move on the next line, which leaves settings null.
    copy->compactionSettings_ = settings->compaction;
    copy->settings_ = std::move(settings);
  }
  if (allow) copy->allow_ = std::move(allow);
  factory_ = std::move(copy);
}

void AgentManager::AddStatusListener(AgentStatusListener listener) {
  if (!listener) return;
  std::unique_lock lock(mu_);
  listeners_.push_back(std::move(listener));
}

// ---------------------------------------------------------------------------------------
// Agents

ManagedAgentStatus AgentManager::freshRecord(const AgentID& id, const AgentID& parent) const {
  ManagedAgentStatus s;
  s.ID = id;
  s.ParentID = parent;
  s.State = std::string(kAgentReady);
  s.StartedAt = s.UpdatedAt = Time::Now();
  return s;
}

void AgentManager::Register(std::shared_ptr<sdk::Agent> agent) {
  if (!agent) return;
  AgentID id = agent->ID();
  AgentID parent = agent->ParentID();
  std::unique_lock lock(mu_);
  agents_[id] = agent;
  // Registering an id again lifts its destroyed mark, otherwise updateStatus would go on ignoring
  // it.
  destroyed_.erase(id);
  if (!parent.empty()) {
    parentOf_[id] = parent;
    auto& kids = children_[parent];
    // The check keeps a repeated registration from listing the child twice, which would use up two
    // places in the child limit. The status record, by contrast, starts over as ready.
    if (std::find(kids.begin(), kids.end(), id) == kids.end()) kids.push_back(id);
  }
  statuses_[id] = freshRecord(id, parent);
}

std::optional<std::string> AgentManager::configuredMode(const sdk::Agent& agent) {
  // The mode is known only for agents that wrap an inner Agent; others yield nullopt.
  std::shared_ptr<Agent> inner = InnerAgent(&agent);
  if (!inner) return std::nullopt;
  return inner->LoopConfig().Mode;
}

Result<std::shared_ptr<sdk::Agent>> AgentManager::Create(AgentOptions options) {
  AgentOptions opts = std::move(options);
  const bool has_parent = !opts.ParentID.empty();

  // A child's work directory stays inside its parent's workspace; the worktree that may
  // replace it comes from the provider and is trusted.
  std::shared_ptr<WorktreeProvider> worktrees;
  bool per_child = false;
  std::shared_ptr<sdk::Agent> parent_agent;
  if (has_parent || opts.Worktree) {
    // Takes a snapshot under a shared lock and lets go of it, so that path and worktree resolution
    // below do not hold up the other methods. The parent is looked up again later because it may
    // be gone by then.
    std::shared_lock lock(mu_);
    worktrees = worktreeProvider_;
    per_child = worktreePerChild_;
    if (has_parent) {
      auto it = agents_.find(opts.ParentID);
      if (it != agents_.end()) parent_agent = it->second;
    }
  }
  // A missing parent is not reported here; the second lookup under the exclusive lock does that.
  if (has_parent && !opts.WorkDir.empty() && !opts.WorkDirTrusted && parent_agent) {
    std::shared_ptr<Agent> inner = InnerAgent(parent_agent.get());
    if (inner && inner->ToolRegistry()) {
      auto resolved = inner->ToolRegistry()->ResolvePath(opts.WorkDir);
      if (!resolved) return Fail(Wrap(resolved.error(), "invalid work_dir"));
      opts.WorkDir = *resolved;
    }
  }
  // An explicit request works for any agent, while the per-child setting applies only to agents
  // with a parent and uses a default WorktreeSpec.
  const bool wants_worktree = opts.Worktree.has_value() || (per_child && has_parent);
  if (wants_worktree) {
    if (!worktrees) {
      return Fail("an isolated worktree was requested but no worktree provider is configured");
    }
    WorktreeSpec spec = opts.Worktree ? *opts.Worktree : WorktreeSpec{};
    auto path = worktrees->ResolveWorktree(opts.WorkDir, spec);
    if (path) {
      opts.WorkDir = *path;
    } else if (!spec.Optional) {
      return Fail(Wrap(path.error(), "resolve sub-agent worktree"));
    }
  }

  // Held from here to the end, so the child count that is checked and the child that is added
  // belong to one step. Two concurrent calls cannot both take the last place.
  std::unique_lock lock(mu_);
  std::shared_ptr<AgentFactory> factory = factory_;
  if (!factory) return Fail("agent factory is not initialized");

  // fetch_add returns the value before the increment: a counter at 4 gives "agent-5".
  if (opts.ID.empty()) opts.ID = Sprintf("agent-%d", counter_.fetch_add(1) + 1);

  std::string parent_mode;
  if (has_parent) {
    auto it = agents_.find(opts.ParentID);
    if (it == agents_.end()) return Fail(Errorf("parent agent %s not found", opts.ParentID));
    const std::shared_ptr<sdk::Agent>& parent = it->second;
    if (std::shared_ptr<Agent> inner = InnerAgent(parent.get())) {
      AgentLoopConfig parent_cfg = inner->LoopConfig();
      // Only the local pointer changes, so the parent's settings shape this child and factory_
      // stays as it is for later calls.
      factory = factory->withParentRuntimeConfig(parent_cfg);
      parent_mode = parent_cfg.Mode;
      // An explicit mode wins, then the parent's, then "yolo".
      if (opts.Mode.empty()) opts.Mode = parent_cfg.Mode;
    }
    if (opts.Mode.empty()) opts.Mode = "yolo";
    // A parent that has a parent itself is refused, which limits the tree built here to one level
    // below the root.
    if (!parent->ParentID().empty()) {
      return Fail(
          Errorf("parent agent %s is itself a sub-agent; nesting is not allowed", opts.ParentID));
    }
  }
  if (opts.Mode.empty()) opts.Mode = "yolo";

  // Resolved before the checks below, so they judge the mode the agent will really run in and not
  // the one that was asked for.
  auto mode = factory->resolveAgentMode(opts.Session, opts.Mode);
  if (!mode) return Fail(mode.error());
  opts.Mode = *mode;

  if (has_parent) {
    auto kids = children_.find(opts.ParentID);
    // Counts children still listed, including those whose run has ended, since a status change
    // does not touch children_. DetachChild, Destroy or Finish on the child frees the place.
    int64_t count = kids == children_.end() ? 0 : static_cast<int64_t>(kids->second.size());
    QUARN_TRY(DefaultSubAgentPolicy().Validate(opts.ParentID, opts.Mode, count));
    // A child never runs with fewer checks than its parent.
    if (!ModeAllowedUnder(parent_mode, opts.Mode)) {
      return Fail(Errorf("mode %q exceeds the parent agent's mode %q; allowed: %v", opts.Mode,
                         parent_mode.empty() ? std::string("yolo") : parent_mode,
                         ModesAllowedUnder(parent_mode)));
    }
  }

  if (has_parent && !opts.Steering) {
    // Messages sent to the child while it runs reach it between its turns.
    std::weak_ptr<AgentManager> self = weak_from_this();
    AgentID id = opts.ID;
    opts.Steering = [self, id] {
      auto m = self.lock();
      return m ? m->takeChildSteering(id) : std::vector<provider::Message>{};
    };
  }

  // Runs with mu_ held, so the factory must not call a manager method that takes this lock:
  // std::shared_mutex cannot be locked again by the same thread.
  std::shared_ptr<sdk::Agent> agent = factory->Create(opts);
  agents_[opts.ID] = agent;
  // An explicit id may have been used before. Clearing the mark lets status updates through again,
  // and clearing the run drops messages queued for the earlier agent.
  destroyed_.erase(opts.ID);
  runs_.erase(opts.ID);
  if (has_parent) {
    parentOf_[opts.ID] = opts.ParentID;
    children_[opts.ParentID].push_back(opts.ID);
  }
  ManagedAgentStatus record = freshRecord(opts.ID, opts.ParentID);
  record.MemberID = opts.MemberID;
  record.ExpertID = opts.ExpertID;
  record.MemberDisplayName = opts.MemberDisplayName;
  record.MemberEmoji = opts.MemberEmoji;
  record.MemberRole = opts.MemberRole;
  statuses_[opts.ID] = record;
  return agent;
}

void AgentManager::SetCancel(const AgentID& id, CancelFunc cancel) {
  std::unique_lock lock(mu_);
  // An empty function removes the entry instead of storing something that cannot be called.
  if (cancel) {
    cancels_[id] = std::move(cancel);
  } else {
    cancels_.erase(id);
  }
}

void AgentManager::updateStatus(const AgentID& id, std::string_view state,
                                const std::string& result, const std::string& error_text) {
  // The record to announce is copied out under the lock and sent after it, because
  // fireTerminalStatuses locks mu_ itself.
  ManagedAgentStatus fired;
  bool notify = false;
  {
    std::unique_lock lock(mu_);
    // A destroyed agent is gone for good: its run thread's last word must not bring it back.
    if (destroyed_.contains(id)) return;
    ManagedAgentStatus rec;
    if (auto it = statuses_.find(id); it != statuses_.end()) rec = it->second;
    rec.ID = id;
    if (rec.StartedAt.IsZero()) rec.StartedAt = Time::Now();
    if (auto p = parentOf_.find(id); p != parentOf_.end()) rec.ParentID = p->second;
    const std::string previous = rec.State;
    const bool new_run = state == kAgentRunning;
    // The first terminal state stands: after "done", a late "canceled" is ignored. Only a new run
    // leaves a terminal state. Repeating the same state passes and may refresh the texts.
    if (IsTerminalAgentState(previous) && previous != state && !new_run) return;
    // A restart clears the old error, but the old result stays until a non-empty one replaces it.
    if (new_run && IsTerminalAgentState(previous)) rec.Error.clear();
    rec.State = std::string(state);
    if (!result.empty()) rec.Result = result;
    if (!error_text.empty()) rec.Error = error_text;
    rec.UpdatedAt = Time::Now();
    statuses_[id] = rec;
    // True only on the change into a terminal state, so "done" reported twice reaches listeners
    // once.
    notify = IsTerminalAgentState(state) && previous != state;
    if (notify) fired = rec;
  }
  if (notify) fireTerminalStatuses({fired});
}

void AgentManager::MarkRunning(const AgentID& id) { updateStatus(id, kAgentRunning, "", ""); }
void AgentManager::MarkDone(const AgentID& id, const std::string& result) {
  updateStatus(id, kAgentDone, result, "");
}
void AgentManager::MarkIncomplete(const AgentID& id, const std::optional<Error>& err) {
  updateStatus(id, kAgentIncomplete, "", ErrorText(err));
}
void AgentManager::MarkError(const AgentID& id, const std::optional<Error>& err) {
  updateStatus(id, kAgentError, "", ErrorText(err));
}
void AgentManager::MarkCanceled(const AgentID& id, const std::optional<Error>& err) {
  updateStatus(id, kAgentCanceled, "", ErrorText(err));
}

void AgentManager::NotifyMemberQuestion(const std::string& member_id,
                                        const std::string& display_name,
                                        const std::string& question_id,
                                        const std::string& question,
                                        const std::vector<std::string>& options) {
  // Mailbox() releases the manager's lock before it returns, so Enqueue runs without it. Without a
  // mailbox the question is dropped.
  std::shared_ptr<TeamMailbox> mailbox = Mailbox();
  if (!mailbox) return;
  MemberCompletion item;
  item.Kind = "question";
  item.MemberID = member_id;
  item.DisplayName = display_name;
  item.Status = "question";
  item.Payload = question;
  item.QuestionID = question_id;
  item.Options = options;
  mailbox->Enqueue(std::move(item));
}

void AgentManager::removeFromParentLocked(const AgentID& id) {
  // Changes only the parent's list; the parentOf_ entry stays, and callers that want it gone erase
  // it themselves.
  auto p = parentOf_.find(id);
  if (p == parentOf_.end()) return;
  auto kids = children_.find(p->second);
  if (kids != children_.end()) RemoveID(kids->second, id);
}

// Works depth first: children go before their parent. It does not remove id from its own parent's
// list, which is enough here because that list is erased along with the parent.
void AgentManager::destroyLocked(const AgentID& id) {
  if (auto kids = children_.find(id); kids != children_.end()) {
    std::vector<AgentID> copy = kids->second;
    for (const auto& child : copy) destroyLocked(child);
  }
  if (auto it = agents_.find(id); it != agents_.end()) {
    if (auto c = cancels_.find(id); c != cancels_.end()) {
      // Cancel and Abort run under mu_ here, so neither may wait for a thread that needs this
      // lock.
      if (c->second) c->second();
      cancels_.erase(c);
    }
    if (it->second) it->second->Abort();
  }
  agents_.erase(id);
  parentOf_.erase(id);
  children_.erase(id);
  statuses_.erase(id);
  cancels_.erase(id);
  runs_.erase(id);
  // The mark makes updateStatus drop whatever the run thread still reports; without it a late
  // report would create a new status record.
  destroyed_.insert(id);
}

quarn::Status AgentManager::Destroy(const AgentID& id) {
  std::unique_lock lock(mu_);
  auto it = agents_.find(id);
  if (it == agents_.end()) return Fail(Errorf("agent %s not found", id));
  if (auto kids = children_.find(id); kids != children_.end()) {
    std::vector<AgentID> copy = kids->second;
    for (const auto& child : copy) destroyLocked(child);
  }
  if (auto c = cancels_.find(id); c != cancels_.end()) {
    if (c->second) c->second();
    cancels_.erase(c);
  }
  if (it->second) it->second->Abort();
  // Needed here, unlike in destroyLocked, because the parent lives on and its list would otherwise
  // still name this agent. It has to come before parentOf_ is erased, since it finds the parent
  // there.
  removeFromParentLocked(id);
  agents_.erase(id);
  parentOf_.erase(id);
  children_.erase(id);
  statuses_.erase(id);
  cancels_.erase(id);
  runs_.erase(id);
  destroyed_.insert(id);
  return {};
}

void AgentManager::DetachChild(const AgentID& id) {
  std::unique_lock lock(mu_);
  // Frees a place under the child limit while the agent, its status and its parentOf_ entry
  // remain, so Parent and OwnerOf still answer for it.
  removeFromParentLocked(id);
}

// Ends a child because its parent failed. Unlike destroyLocked it keeps the status record, so the
// outcome can still be queried, and adds to collected for the caller to announce once the lock is
// released.
void AgentManager::finishChildLocked(const AgentID& id, const std::optional<Error>& err,
                                     std::vector<ManagedAgentStatus>& collected) {
  if (auto kids = children_.find(id); kids != children_.end()) {
    std::vector<AgentID> copy = kids->second;
    for (const auto& child : copy) finishChildLocked(child, err, collected);
  }
  if (auto c = cancels_.find(id); c != cancels_.end()) {
    if (c->second) c->second();
    cancels_.erase(c);
  }
  if (auto it = agents_.find(id); it != agents_.end() && it->second) it->second->Abort();
  ManagedAgentStatus rec;
  if (auto it = statuses_.find(id); it != statuses_.end()) rec = it->second;
  rec.ID = id;
  if (rec.StartedAt.IsZero()) rec.StartedAt = Time::Now();
  if (auto p = parentOf_.find(id); p != parentOf_.end()) rec.ParentID = p->second;
  // A child still running becomes "error" with the parent's message. One that is already "done"
  // keeps its state and result and is not announced again.
  if (!IsTerminalAgentState(rec.State)) {
    rec.State = std::string(kAgentError);
    if (err) {
      rec.Error = err->message();
    } else if (rec.Error.empty()) {
      rec.Error = "parent agent finished";
    }
    rec.UpdatedAt = Time::Now();
    collected.push_back(rec);
  }
  rec.UpdatedAt = Time::Now();
  // The terminal state stored here is what stops later reports: updateStatus refuses a different
  // terminal state on top of it.
  statuses_[id] = rec;
  agents_.erase(id);
  parentOf_.erase(id);
  children_.erase(id);
  runs_.erase(id);
}

void AgentManager::Finish(const AgentID& id, const std::optional<Error>& err) {
  std::vector<ManagedAgentStatus> collected;
  {
    std::unique_lock lock(mu_);
    // Only a failure takes the children down. After a normal end they keep their agents, statuses
    // and parent links and may go on running.
    if (err) {
      if (auto kids = children_.find(id); kids != children_.end()) {
        std::vector<AgentID> copy = kids->second;
        for (const auto& child : copy) finishChildLocked(child, err, collected);
      }
    }
    if (auto c = cancels_.find(id); c != cancels_.end()) {
      if (c->second) c->second();
      cancels_.erase(c);
    }
    removeFromParentLocked(id);
    agents_.erase(id);
    parentOf_.erase(id);
    if (err) children_.erase(id);
    // The agent's own record goes without notice to listeners; only the children collected above
    // are announced.
    statuses_.erase(id);
  }
  fireTerminalStatuses(collected);
}

void AgentManager::fireTerminalStatuses(const std::vector<ManagedAgentStatus>& records) {
  if (records.empty()) return;
  std::vector<AgentStatusListener> listeners;
  {
    // Listeners are copied so that they run without mu_ and may call back into the manager, even
    // to add another listener, which then first hears of later events.
    std::shared_lock lock(mu_);
    listeners = listeners_;
  }
  for (const auto& listener : listeners) {
    for (const auto& rec : records) listener(rec);
  }
}

// ---------------------------------------------------------------------------------------
// Queries

std::pair<std::shared_ptr<sdk::Agent>, bool> AgentManager::Get(const AgentID& id) const {
  std::shared_lock lock(mu_);
  auto it = agents_.find(id);
  if (it == agents_.end()) return {nullptr, false};
  return {it->second, true};
}

std::pair<ManagedAgentStatus, bool> AgentManager::Status(const AgentID& id) const {
  std::shared_lock lock(mu_);
  auto it = statuses_.find(id);
  if (it == statuses_.end()) return {ManagedAgentStatus{}, false};
  return {it->second, true};
}

namespace {

bool EarlierStarted(const Time& a_time, const AgentID& a_id, const Time& b_time,
                    const AgentID& b_id) {
  // Equal start times are ordered by id, so the result does not vary between calls.
  if (a_time != b_time) return a_time < b_time;
  return a_id < b_id;
}

}  // namespace

std::vector<ManagedAgentStatus> AgentManager::Statuses() const {
  std::vector<ManagedAgentStatus> out;
  {
    std::shared_lock lock(mu_);
    // May include children without an agent any more, because finishChildLocked leaves their
    // records behind.
    for (const auto& [id, rec] : statuses_) out.push_back(rec);
  }
  std::sort(out.begin(), out.end(), [](const ManagedAgentStatus& a, const ManagedAgentStatus& b) {
    return EarlierStarted(a.StartedAt, a.ID, b.StartedAt, b.ID);
  });
  return out;
}

std::vector<AgentID> AgentManager::List() const {
  std::vector<std::pair<Time, AgentID>> keyed;
  {
    std::shared_lock lock(mu_);
    // Walks agents_ and not statuses_, so ended children whose record was kept are left out. An
    // agent without a record sorts by a default Time.
    for (const auto& [id, a] : agents_) {
      auto it = statuses_.find(id);
      keyed.emplace_back(it == statuses_.end() ? Time() : it->second.StartedAt, id);
    }
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return EarlierStarted(a.first, a.second, b.first, b.second);
  });
  std::vector<AgentID> out;
  for (auto& [t, id] : keyed) out.push_back(id);
  return out;
}

std::vector<AgentID> AgentManager::Children(const AgentID& id) const {
  std::shared_lock lock(mu_);
  auto it = children_.find(id);
  return it == children_.end() ? std::vector<AgentID>{} : it->second;
}

std::pair<AgentID, bool> AgentManager::Parent(const AgentID& id) const {
  std::shared_lock lock(mu_);
  auto it = parentOf_.find(id);
  if (it == parentOf_.end()) return {AgentID(), false};
  return {it->second, true};
}

AgentID AgentManager::OwnerOf(const AgentID& id) const {
  std::shared_lock lock(mu_);
  if (auto it = parentOf_.find(id); it != parentOf_.end()) return it->second;
  // Falls back to the status record because finishChildLocked erases the parentOf_ entry but keeps
  // the record with its ParentID.
  if (auto it = statuses_.find(id); it != statuses_.end()) return it->second.ParentID;
  return AgentID();
}

size_t AgentManager::Count() const {
  std::shared_lock lock(mu_);
  return agents_.size();
}

bool AgentManager::HasRunning() const {
  std::shared_lock lock(mu_);
  for (const auto& [id, a] : agents_) {
    auto it = statuses_.find(id);
    // An agent with no record or an empty state counts as running, the cautious answer;
    // HasRunningChildren below needs a record in an active state.
    if (it == statuses_.end() || it->second.State.empty() || IsActiveState(it->second.State)) {
      return true;
    }
  }
  return false;
}

bool AgentManager::HasRunningChildren() const {
  std::shared_lock lock(mu_);
  // Going through parentOf_ leaves out root agents, so the lead's own run does not count. A child
  // that is ready but not yet started does.
  for (const auto& [id, parent] : parentOf_) {
    auto it = statuses_.find(id);
    if (it != statuses_.end() && IsActiveState(it->second.State)) return true;
  }
  return false;
}

std::shared_ptr<MemberDefRegistry> AgentManager::Members() const {
  std::shared_lock lock(mu_);
  return members_;
}

std::shared_ptr<TeamMailbox> AgentManager::Mailbox() const {
  std::shared_lock lock(mu_);
  return mailbox_;
}

std::string AgentManager::ExpertID() const {
  std::shared_lock lock(mu_);
  return expertID_;
}

// ---------------------------------------------------------------------------------------
// Child runs

bool AgentManager::beginChildRun(const AgentID& id, const std::string& message) {
  // Returns true when the caller should start the run. If one is active the message is queued for
  // it instead, and an empty message is dropped. Check and claim share the lock, so two callers
  // cannot both start a run.
  std::unique_lock lock(mu_);
  ChildRun& run = runs_[id];
  if (!run.active) {
    run.active = true;
    return true;
  }
  if (!message.empty()) run.queued.push_back(message);
  return false;
}

std::optional<std::vector<std::string>> AgentManager::endChildRun(const AgentID& id) {
  std::unique_lock lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return std::nullopt;
  // With messages left and the agent still present, they are handed back and the run stays active,
  // so the caller should continue with them. Otherwise the entry is erased and the next
  // beginChildRun starts afresh. Checking and ending under one lock leaves no gap in which a
  // message could be queued to a run that has just ended.
  if (it->second.queued.empty() || !agents_.contains(id)) {
    runs_.erase(it);
    return std::nullopt;
  }
  std::vector<std::string> out(it->second.queued.begin(), it->second.queued.end());
  it->second.queued.clear();
  return out;
}

std::vector<provider::Message> AgentManager::takeChildSteering(const AgentID& id) {
  std::unique_lock lock(mu_);
  std::vector<provider::Message> out;
  auto it = runs_.find(id);
  if (it == runs_.end()) return out;
  for (auto& text : it->second.queued) out.push_back(provider::NewUserMessage(text));
  // Cleared under the same lock as the read, so a message goes either to this steering call or to
  // endChildRun, not to both.
  it->second.queued.clear();
  return out;
}

void AgentManager::startChildThread(std::function<void(std::stop_token)> body) {
  threads_.Start(std::move(body));
}

// ---------------------------------------------------------------------------------------
// Session runtime assembly

std::shared_ptr<AgentManager> NewAgentManager(AgentManagerOptions options) {
  std::shared_ptr<AgentManager> m = AgentManager::New(std::move(options.Factory));
  // Without a mailbox or an expert id the member context stays unset, and Members() and Mailbox()
  // return null.
  if (options.Mailbox || !options.ExpertID.empty()) {
    m->SetMemberContext(std::make_shared<MemberDefRegistry>(options.Members),
                        std::move(options.Mailbox), std::move(options.ExpertID));
  }
  // Called for false as well, so the factory's setting follows the options either way.
  m->SetMemberWaitEnabled(options.TeamExpert);
  if (options.Worktrees) m->SetWorktreeProvider(std::move(options.Worktrees));
  if (options.WorktreePerChild) m->SetWorktreePerChild(true);
  return m;
}

}  // namespace quarn::agent
