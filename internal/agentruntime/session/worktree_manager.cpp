/*
 * Runs the life of a git worktree and keeps a stored record in step with it: "pending", then
 * "ready" or "failed", and "removed" once git has dropped it. Create does the short git step under
 * the repository lock and leaves the checkout and start command to a populate thread; callers
 * learn the outcome by polling the record in WaitForReady or from the event sink. Where both locks
 * are taken, the repository's comes before the folder's. The mutex mu_ guards only the in-memory
 * containers and is not held while waiting for either lock, joining threads or calling the sink.
 */
#include "internal/agentruntime/session/worktree_manager.hpp"

#include <algorithm>

#include "internal/config/settings.hpp"
#include "internal/platform/platform.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/id.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::session {
namespace ws = quarn::session;
namespace {

// These words are written to the stored records and also serve as event types, so a changed
// spelling would no longer match records already on disk.
constexpr std::string_view kPending = "pending";
constexpr std::string_view kReady = "ready";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kRemoved = "removed";

std::string Clean(std::string_view path) { return CleanPath(path); }

WorktreeEvent EventOf(std::string_view type, const Worktree& w, std::string message = "") {
  return WorktreeEvent{std::string(type), w.ID, w.Name, w.Branch, w.Directory, std::move(message)};
}

}  // namespace

// A zero or negative StartCommandLimit falls back to kStartCommandLimit. A blank session directory
// is not caught here, since a constructor cannot return an error; NewWorktreeManager checks it
// first.
WorktreeManager::WorktreeManager(WorktreeManagerOptions options)
    : session_dir_(Clean(TrimSpace(options.SessionDir))),
      sink_(std::move(options.EventSink)),
      default_start_command_(TrimSpace(options.DefaultStartCommand)),
      sandbox_options_(std::move(options.SandboxOptions)),
      sandbox_level_(options.SandboxLevel),
      start_limit_(options.StartCommandLimit > std::chrono::nanoseconds::zero()
                       ? options.StartCommandLimit
                       : std::chrono::nanoseconds(kStartCommandLimit)) {
  if (options.Git) {
    git_ = std::move(options.Git);
  } else {
    std::string root(TrimSpace(options.Root));
    if (root.empty()) root = JoinPath(platform::ConfigDir(), "worktrees");
    git_ = std::make_shared<worktree::Manager>(root, options.BranchPrefix);
  }
}

// Populate threads hold a plain `this`, so they must end before the members go.
WorktreeManager::~WorktreeManager() { Wait(); }

Result<std::shared_ptr<WorktreeManager>> NewWorktreeManager(WorktreeManagerOptions options) {
  if (TrimSpace(options.SessionDir).empty()) {
    return Fail("worktree manager requires a session directory");
  }
  return std::make_shared<WorktreeManager>(std::move(options));
}

Result<std::shared_ptr<WorktreeManager>> NewDefaultWorktreeManager(const config::Settings* settings,
                                                                   std::string_view root) {
  if (!settings) return Fail("worktree manager requires settings");
  // Only an explicit false turns worktrees off; a setting that is absent counts as enabled.
  if (settings->worktree.enabled && !*settings->worktree.enabled) {
    return Fail("worktrees are disabled");
  }
  WorktreeManagerOptions options;
  options.SessionDir = settings->GetSessionDir();
  options.Root = std::string(TrimSpace(root));
  std::string prefix(TrimSpace(settings->worktree.branchPrefix));
  options.BranchPrefix = prefix.empty() ? "quarn" : prefix;
  // The settings loader keeps a project file's start command out, so this is the user's own.
  options.DefaultStartCommand = std::string(TrimSpace(settings->worktree.startCommand));
  options.SandboxOptions = settings->sandbox.Options();
  options.SandboxLevel = settings->sandbox.EffectiveLevel();
  return NewWorktreeManager(std::move(options));
}

// ---- locks, authorisation, events ----

WorktreeManager::Unlock WorktreeManager::lock(const std::string& key) {
  // Finds or makes the mutex of one key, then locks it. The caller must call the returned function
  // exactly once, on the same thread, because it unlocks a std::mutex and does nothing when merely
  // destroyed.
  std::shared_ptr<std::mutex> m;
  {
    // mu_ covers only the map lookup. Were it still held during m->lock() below, a wait for one
    // busy worktree would also stop IsAuthorized, Wait and the locking of other keys.
    std::lock_guard guard(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  m->lock();
  return [m] { m->unlock(); };
}

WorktreeManager::Unlock WorktreeManager::lockRepo(std::string_view root) {
  // The prefixes keep repository and folder keys apart. Remove and Reset take both locks, and when
  // the folder is the repository root, "/r" for both would make the thread wait for itself.
  return lock("repo:" + Clean(root));
}

// Takes the in-process mutex first and then git_'s own lock on the folder. The second wait uses a
// background context, so a caller's cancellation does not end it.
Result<WorktreeManager::Unlock> WorktreeManager::lockDir(std::string_view dir) {
  const std::string clean = Clean(dir);
  Unlock in_process = lock("dir:" + clean);
  auto file_lock = git_->LockDir(Context::Background(), clean);
  if (!file_lock) {
    // No guard owns the mutex yet, so it must be released by hand, or the folder would stay locked
    // in this process.
    in_process();
    return Fail(file_lock.error());
  }
  // Releases in reverse order, so the next thread here that gets the mutex finds the other lock
  // already given up by this one.
  return Unlock([release = *file_lock, in_process] {
    release();
    in_process();
  });
}

void WorktreeManager::authorize(std::string_view dir) {
  std::lock_guard guard(mu_);
  // Paths are cleaned on insert, erase and lookup alike; leaving it out in one place would make
  // the same folder fail to match.
  authorized_.insert(Clean(dir));
}

void WorktreeManager::deauthorize(std::string_view dir) {
  std::lock_guard guard(mu_);
  authorized_.erase(Clean(dir));
}

void WorktreeManager::AuthorizeDirectory(std::string_view dir) { authorize(dir); }

bool WorktreeManager::IsAuthorized(std::string_view dir) const {
  std::lock_guard guard(mu_);
  return authorized_.contains(Clean(dir));
}

std::vector<std::string> WorktreeManager::AuthorizedDirectories() const {
  std::lock_guard guard(mu_);
  return {authorized_.begin(), authorized_.end()};
}

void WorktreeManager::emit(const WorktreeEvent& event) const {
  if (sink_) sink_->EmitWorktreeEvent(event);
}

// Takes the threads out under mu_ but joins them without it, because a populate thread needs mu_
// inside lockDir and would otherwise never finish. The loop runs again to pick up threads that
// Create added during the joins. It must not be called from a populate thread, which would be
// joining itself.
void WorktreeManager::Wait() {
  for (;;) {
    std::vector<std::jthread> running;
    {
      std::lock_guard guard(mu_);
      running.swap(threads_);
    }
    if (running.empty()) return;
    for (auto& t : running) t.join();
  }
}

// ---- start command ----

Status WorktreeManager::runStartCommand(const Context& ctx, const std::string& dir,
                                        std::string_view command) const {
  const std::string cmd(TrimSpace(command));
  if (cmd.empty()) return Ok();
  // The child context ends with the caller's or after start_limit_, whichever comes first. The
  // guard below cancels it on each return path.
  auto [child, cancel] =
      Context::WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(start_limit_));
  struct CancelOnExit {
    CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};

  auto manager = sandbox::NewManagerWithOptions(dir, sandbox_options_);
  // A start command never runs unconfined by choice: "none" is raised to "standard", which
  // falls back to direct execution only where the sandbox cannot run at all.
  sandbox::Level level = sandbox_level_.value_or(sandbox::Level::kStandard);
  if (level == sandbox::Level::kNone) level = sandbox::Level::kStandard;
  // A level that cannot be set stops the command before it starts, whereas a reported fallback is
  // only logged and the command goes on.
  if (auto set = manager->SetLevel(level); !set) {
    return Fail(Errorf("worktree start command sandbox unavailable: %w", set.error()));
  }
  if (auto why = manager->FallbackError()) {
    log::Warning(Sprintf("%s; commands run without a sandbox", why->message()));
  }
  std::shared_ptr<sandbox::Sandbox> box = manager->GetActive();
  if (!box) box = sandbox::NewNoneSandbox();
  if (!box) return Fail("sandbox is unavailable for the worktree start command");
  sandbox::ExecOpts opts;
  opts.WorkDir = dir;
  sandbox::PreparedCommand prepared = box->WrapCommand(child, platform::DefaultShell(), cmd, opts);
  if (prepared.path.empty()) return Fail("sandbox produced no command for the worktree start command");
  ProcessOptions po = prepared.ToProcessOptions();
  po.max_stdout = 0;
  auto run = RunProcess(child, po);
  // Only some sandboxes have something to clean up, hence the cast. It happens before the result
  // is examined, so failed and timed-out commands are cleaned up too.
  if (auto* cleanup = dynamic_cast<sandbox::CommandCleanupProvider*>(box.get())) {
    cleanup->CleanupCommand(prepared);
  }
  // Tells the command's own limit from the caller giving up: if only the child context has ended,
  // the time ran out; if ctx has ended as well, this stays false.
  const bool deadline = child.IsDone() && !ctx.IsDone();
  // Tested before the deadline, so a command that exits with 0 just as its time runs out still
  // counts as a success.
  if (run && run->exit_code == 0 && !run->timed_out && !run->canceled) return Ok();
  if (deadline || (run && run->timed_out)) {
    return Fail(Sprintf("worktree start command timed out after %s", FormatDuration(start_limit_)));
  }
  const std::string cause = !run ? run.error().message()
                            : run->signaled ? Sprintf("signal %d", run->signal)
                                            : Sprintf("exit status %d", run->exit_code);
  const std::string_view stderr_text = run ? TrimSpace(run->stderr_data) : std::string_view();
  if (!stderr_text.empty()) {
    return Fail(Sprintf("worktree start command failed: %s: %s", cause, stderr_text));
  }
  return Fail(Sprintf("worktree start command failed: %s", cause));
}

// ---- create and populate ----

Result<Worktree> WorktreeManager::Create(const Context& ctx, const CreateWorktreeRequest& request) {
  // The root is needed before locking because it is the key of the repository lock. That lock is
  // then held over both Plan and Add, so another Create on this manager cannot plan against the
  // same state in between.
  const std::string root = QUARN_TRY(git_->RepoRoot(ctx, request.BaseCwd));
  Unlock unlock_repo = lockRepo(root);
  // An Unlock does nothing when destroyed, so this guard calls it on each return, including the
  // early ones inside QUARN_TRY.
  struct Release {
    Unlock& fn;
    ~Release() { fn(); }
  } release{unlock_repo};

  const worktree::Info plan = QUARN_TRY(git_->Plan(ctx, root, request.Name, request.Detached));
  std::string start(TrimSpace(request.StartCommand));
  // A blank command in the request means the default one, so a request cannot use a blank to ask
  // for no command.
  if (start.empty()) start = default_start_command_;

  Worktree record;
  record.ID = GenerateID();
  record.Name = plan.Name;
  record.Branch = plan.Branch;
  record.Directory = plan.Directory;
  record.RepositoryRoot = root;
  record.ProjectID = request.ProjectID;
  record.StartCommand = start;
  record.Status = std::string(kPending);
  // Stored before git adds anything: if this fails there is no worktree to undo, and if Add fails
  // the record is there to keep the reason. The stored version replaces the local one for the
  // steps that follow.
  record = QUARN_TRY(ws::CreateWorktreeRecord(session_dir_, record));

  if (auto added = git_->Add(ctx, root, plan); !added) {
    const std::string text = added.error().message();
    (void)ws::UpdateWorktreeStatus(session_dir_, record.ID, kFailed, text);
    emit(EventOf(kFailed, record, text));
    return Fail(added.error());
  }
  // The folder is authorised before the event goes out, so a listener that opens it on "pending"
  // finds it accepted. The thread starts only after the event, which keeps "pending" ahead of
  // "ready" or "failed".
  authorize(plan.Directory);
  emit(EventOf(kPending, record));
  // Guards threads_ against a Wait that is swapping it out. The thread gets copies of plan and
  // record, because both locals end with this call.
  std::lock_guard guard(mu_);
  threads_.emplace_back([this, plan, record] { populate(plan, record); });
  return record;
}

// Holds the folder lock from checkout to final event, so a Remove or Reset that arrives meanwhile
// waits for it. It uses background contexts because the worktree must be finished even when the
// request that created it has ended; the start command still has its own limit.
void WorktreeManager::populate(worktree::Info plan, Worktree record) {
  // Writes the status before the event, so a listener that reads the record on "failed" looks
  // after the update was made.
  auto fail = [&](const Error& err) {
    (void)ws::UpdateWorktreeStatus(session_dir_, record.ID, kFailed, err.message());
    emit(EventOf(kFailed, record, err.message()));
  };
  auto unlock = lockDir(record.Directory);
  if (!unlock) return fail(unlock.error());
  struct Release {
    Unlock& fn;
    ~Release() { fn(); }
  } release{*unlock};
  if (auto filled = git_->Populate(Context::Background(), plan); !filled) return fail(filled.error());
  if (auto started = runStartCommand(Context::Background(), record.Directory, record.StartCommand);
      !started) {
    return fail(started.error());
  }
  (void)ws::UpdateWorktreeStatus(session_dir_, record.ID, kReady, "");
  emit(EventOf(kReady, record));
}

// ---- list ----

Result<std::vector<Worktree>> WorktreeManager::List(const Context& ctx, std::string_view base_dir,
                                                    std::string_view project_id) {
  // If no repository root can be found for base_dir, the path is used as given and the listing
  // still goes on.
  std::string filter(base_dir);
  if (!TrimSpace(base_dir).empty()) {
    if (auto root = git_->RepoRoot(ctx, base_dir)) filter = *root;
  }
  const auto records = QUARN_TRY(ws::ListWorktrees(session_dir_, filter, project_id));

  // One git listing per repository: three records with the same root ask git once. A failed
  // listing is remembered as nullopt and is not tried again during this call.
  std::map<std::string, std::optional<std::vector<worktree::Info>>> listings;
  auto listing = [&](const std::string& root) -> const std::optional<std::vector<worktree::Info>>& {
    const std::string key = Clean(root);
    auto it = listings.find(key);
    if (it != listings.end()) return it->second;
    auto listed = git_->List(ctx, key);
    // The returned reference stays valid while more roots are added, because std::map does not
    // move its elements. A container that rehashes or shifts its entries would break the callers.
    return listings[key] = listed ? std::optional(*listed) : std::nullopt;
  };
  auto lists = [](const std::vector<worktree::Info>& infos, const std::string& dir) {
    return std::any_of(infos.begin(), infos.end(),
                       [&](const worktree::Info& info) { return Clean(info.Directory) == dir; });
  };

  std::vector<Worktree> out;
  std::set<std::string> recorded;
  for (const auto& record : records) {
    const std::string dir = Clean(record.Directory);
    recorded.insert(dir);
    const auto& known = listing(record.RepositoryRoot);
    // When git could not be asked, the record is kept as it stands. Only a listing that worked and
    // lacks the folder counts as proof that the worktree is gone.
    if (!known || lists(*known, dir)) {
      out.push_back(record);
      continue;
    }
    // Records already marked are not written again, and the earlier error text is carried over.
    if (record.Status != kRemoved) {
      (void)ws::UpdateWorktreeStatus(session_dir_, record.ID, kRemoved, record.Error);
    }
  }
  if (!TrimSpace(filter).empty()) {
    const std::string root = Clean(filter);
    const auto& known = listing(root);
    if (known) {
      for (const auto& info : *known) {
        const std::string dir = Clean(info.Directory);
        if (recorded.contains(dir)) continue;
        // Has no ID, so Remove and Reset can reach it only by its folder.
        Worktree external;
        external.Name = info.Name;
        external.Branch = info.Branch;
        external.Directory = dir;
        external.RepositoryRoot = root;
        external.Status = std::string(kReady);
        external.External = true;
        out.push_back(std::move(external));
      }
    }
  }
  return out;
}

// ---- remove, reset ----

Result<Worktree> WorktreeManager::resolve(const Context& ctx, std::string_view id,
                                          std::string_view dir) const {
  // A given id decides alone: if it is unknown the call fails, even when dir would have matched.
  if (!TrimSpace(id).empty()) {
    Worktree found = QUARN_TRY(ws::GetWorktreeByID(session_dir_, TrimSpace(id)));
    if (found.ID.empty()) {
      return Fail(worktree::MakeError(worktree::kRemoveFailed,
                                      Sprintf("worktree %q not found", TrimSpace(id))));
    }
    return found;
  }
  if (!TrimSpace(dir).empty()) {
    const std::string clean = Clean(TrimSpace(dir));
    Worktree found = QUARN_TRY(ws::GetWorktreeByDirectory(session_dir_, clean));
    if (!found.ID.empty()) return found;
    // A worktree without a record gets a stand-alone one with a blank ID, which tells Remove and
    // Reset to skip the store. Its start command is blank too, so Reset runs none.
    Worktree bare;
    bare.Directory = clean;
    bare.RepositoryRoot = QUARN_TRY(git_->RepoRoot(ctx, clean));
    return bare;
  }
  return Fail(worktree::MakeError(worktree::kRemoveFailed, "worktree id or directory is required"));
}

Status WorktreeManager::Remove(const Context& ctx, std::string_view id, std::string_view dir) {
  const Worktree record = QUARN_TRY(resolve(ctx, id, dir));
  // Repository first, folder second, as in Reset; the opposite order in one of them could leave
  // two threads waiting for each other. The guards release in reverse.
  Unlock unlock_repo = lockRepo(record.RepositoryRoot);
  struct Release {
    Unlock& fn;
    ~Release() {
      if (fn) fn();
    }
  } release_repo{unlock_repo};
  Unlock unlock_dir = QUARN_TRY(lockDir(record.Directory));
  Release release_dir{unlock_dir};

  const auto listed = QUARN_TRY(git_->List(ctx, record.RepositoryRoot));
  const std::string clean = Clean(record.Directory);
  auto entry = std::find_if(listed.begin(), listed.end(), [&](const worktree::Info& info) {
    return Clean(info.Directory) == clean;
  });
  // Git must list the folder under this repository before anything is deleted; a path that merely
  // lies inside it is refused.
  if (entry == listed.end()) {
    return Fail(worktree::MakeError(worktree::kRemoveFailed,
                                    "directory is not a registered worktree of this repository"));
  }
  // The branch may have been switched since creation, so git's answer wins: recorded "a" but now
  // on "b" gives "b" to git and to the event. The recorded name serves only when git reports none.
  const std::string branch = !entry->Branch.empty() ? entry->Branch : record.Branch;
  // Git goes first. If it fails, the folder stays authorised and the record stays in place, so the
  // removal can be tried again.
  QUARN_TRY(git_->Remove(ctx, record.RepositoryRoot, record.Directory, branch));
  deauthorize(record.Directory);
  if (!record.ID.empty()) QUARN_TRY(ws::DeleteWorktreeRecord(session_dir_, record.ID));
  Worktree shown = record;
  shown.Branch = branch;
  emit(EventOf(kRemoved, shown));
  return Ok();
}

Status WorktreeManager::Reset(const Context& ctx, std::string_view id, std::string_view dir) {
  const Worktree record = QUARN_TRY(resolve(ctx, id, dir));
  Unlock unlock_repo = lockRepo(record.RepositoryRoot);
  struct Release {
    Unlock& fn;
    ~Release() {
      if (fn) fn();
    }
  } release_repo{unlock_repo};
  Unlock unlock_dir = QUARN_TRY(lockDir(record.Directory));
  Release release_dir{unlock_dir};

  // A failure here returns with the stored status untouched; only a failing start command marks
  // the record "failed".
  QUARN_TRY(git_->Reset(ctx, record.RepositoryRoot, record.Directory));
  if (auto started = runStartCommand(ctx, record.Directory, record.StartCommand); !started) {
    if (!record.ID.empty()) {
      (void)ws::UpdateWorktreeStatus(session_dir_, record.ID, kFailed, started.error().message());
    }
    emit(EventOf(kFailed, record, started.error().message()));
    return Fail(started.error());
  }
  // Unlike populate, this has a caller to tell, so a failed write is returned and no "ready" event
  // is sent.
  if (!record.ID.empty()) QUARN_TRY(ws::UpdateWorktreeStatus(session_dir_, record.ID, kReady, ""));
  emit(EventOf(kReady, record));
  return Ok();
}

// ---- lookups and waiting ----

Result<Worktree> WorktreeManager::Get(const Context& /*ctx*/, std::string_view id) const {
  return ws::GetWorktreeByID(session_dir_, id);
}

Result<Worktree> WorktreeManager::WaitForReady(const Context& ctx, std::string_view id,
                                               Worktree* record_out) const {
  for (;;) {
    const Worktree record = QUARN_TRY(ws::GetWorktreeByID(session_dir_, id));
    // Filled on each round before the checks, so the caller has the last state read even when the
    // wait ends in an error.
    if (record_out) *record_out = record;
    // An unknown id yields an empty record rather than an error, and a blank status is how that
    // shows.
    if (record.Status.empty()) {
      return Fail(worktree::MakeError(worktree::kCreateFailed, Sprintf("worktree %q not found", id)));
    }
    if (record.Status == kReady) return record;
    if (record.Status == kFailed || record.Status == kRemoved) {
      return Fail(worktree::MakeError(
          worktree::kCreateFailed, record.Error.empty() ? "worktree is not ready" : record.Error));
    }
    // True means the context ended during the pause. The loop has no limit of its own, so a record
    // that stays "pending" is polled until then.
    if (ctx.WaitFor(std::chrono::milliseconds(100))) return Fail(ContextError(ctx));
  }
}

Result<std::string> WorktreeManager::ResolveOrCreate(const Context& ctx, std::string_view base_dir,
                                                     std::string_view name) {
  const std::string root = QUARN_TRY(git_->RepoRoot(ctx, base_dir));
  if (!TrimSpace(name).empty()) {
    const auto records = QUARN_TRY(ws::ListWorktrees(session_dir_, root, ""));
    for (const auto& record : records) {
      // The name must match exactly. A ready match is returned at once and a pending one is waited
      // for; if that fails, the search moves on and finally creates a new worktree. A blank name
      // skips the search.
      if (record.Name != name || record.Status == kRemoved) continue;
      if (record.Status == kReady) return record.Directory;
      if (auto ready = WaitForReady(ctx, record.ID)) return ready->Directory;
    }
  }
  CreateWorktreeRequest request;
  request.BaseCwd = root;
  request.Name = std::string(name);
  const Worktree created = QUARN_TRY(Create(ctx, request));
  const Worktree ready = QUARN_TRY(WaitForReady(ctx, created.ID));
  return ready.Directory;
}

Result<std::string> WorktreeProviderAdapter::ResolveWorktree(const std::string& base_work_dir,
                                                             const agent::WorktreeSpec& spec) {
  if (!mgr_) return Fail("worktree manager is unavailable");
  // One limit covers both creation and waiting. When it runs out, only this call gives up; a
  // populate thread already started has a background context and carries on.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kStartCommandLimit);
  struct CancelOnExit {
    CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};
  if (spec.Reuse) return mgr_->ResolveOrCreate(ctx, base_work_dir, spec.Name);
  CreateWorktreeRequest request;
  request.BaseCwd = base_work_dir;
  request.Name = spec.Name;
  const Worktree created = QUARN_TRY(mgr_->Create(ctx, request));
  const Worktree ready = QUARN_TRY(mgr_->WaitForReady(ctx, created.ID));
  return ready.Directory;
}

}  // namespace quarn::agentruntime::session
