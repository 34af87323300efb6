/*
 * Keeps the configuration that channel runs read and the cache of chat sessions, and lets both
 * change while runs are going on. NewDispatcher picks a provider, fills the state and starts the
 * watchdog; ApplyConfig and ApplySettings make any new provider before they replace the current
 * one under mu_. A change marks the affected sessions invalid, and an idle one closes at once.
 * Sessions in use are counted by leases: acquireSessionLease adds a pending entrant,
 * promoteAfterRuntimeLock turns it into an active run, and the last release closes an invalidated
 * session. Methods ending in Locked expect the caller to hold mu_.
 */
#include "internal/serve/channels/dispatcher.hpp"

#include "internal/agent/manager.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/session/bindings.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::channels {

std::string SessionKey(const std::string& platform, const std::string& user_id) {
  return "channels/" + platform + "/" + user_id;
}

// The settings' default model is used only together with the settings' default provider, since it
// may not exist at another one. With settings "b" and "m", a config naming only provider "a" gives
// ("a", ""), one naming only model "x" gives ("b", "x"), and one naming neither gives ("b", "m").
std::pair<std::string, std::string> selectProvider(const Config& cfg,
                                                   const config::Settings& settings) {
  std::string provider_id =
      cfg.DefaultProvider.empty() ? settings.defaultProvider : cfg.DefaultProvider;
  std::string model_id;
  if (!cfg.DefaultModel.empty()) {
    model_id = cfg.DefaultModel;
  } else if (cfg.DefaultProvider.empty()) {
    model_id = settings.defaultModel;
  }
  return {provider_id, model_id};
}

namespace {

using ProviderPair = std::pair<std::shared_ptr<provider::Provider>, provider::ModelPtr>;

Result<ProviderPair> factoryProvider(const config::Settings& settings,
                                     const std::string& provider_id, const std::string& model_id) {
  auto created =
      provider::factory::CreateWithOptions(settings, provider_id, model_id, std::nullopt, false);
  if (!created) return Fail(created.error());
  return ProviderPair{created->provider,
                      std::make_shared<provider::Model>(std::move(created->model))};
}

Result<ProviderPair> createChannelProvider(const config::Settings& settings, const Config& cfg) {
  auto [provider_id, model_id] = selectProvider(cfg, settings);
  auto made = factoryProvider(settings, provider_id, model_id);
  if (!made) return Fail(Errorf("create provider: %w", made.error()));
  return made;
}

}  // namespace

// Everything that can fail with an error is done before the object is created, so a caller gets
// either a filled dispatcher or no dispatcher at all.
Result<std::shared_ptr<Dispatcher>> Dispatcher::NewDispatcher(
    Config cfg, std::shared_ptr<config::Settings> settings, Options options) {
  if (!settings) settings = std::make_shared<config::Settings>();
  // The settings are shared with the caller, not copied, so the caller's object changes too.
  if (cfg.WebSearch) settings->webSearch.enabled = true;
  Result<ProviderPair> made = ProviderPair{options.provider, options.model};
  // A supplied provider and model count only as a pair; if either is null, the factory makes both.
  if (!options.provider || !options.model) made = createChannelProvider(*settings, cfg);
  if (!made) return Fail(made.error());
  std::shared_ptr<Dispatcher> d(new Dispatcher());
  auto [ctx, stop] = Context::WithCancel(Context::Background());
  d->runRootCtx_ = ctx;
  d->runRootStop_ = stop;
  d->allow_ =
      options.allow ? options.allow : std::shared_ptr<config::AllowConfig>(config::LoadAllow());
  d->sessionDir_ = settings->GetSessionDir();
  // cfg is moved from here, so the provider selection above reads cfg and everything below reads
  // shared_cfg.
  auto shared_cfg = std::make_shared<const Config>(std::move(cfg));
  d->security_ = std::make_shared<const Security>(shared_cfg);
  d->hooksMgr_ = std::make_shared<const hooks::Manager>(shared_cfg->Hooks.PreToolCall,
                                                        shared_cfg->Hooks.PostToolCall);
  d->identityLocks_ = std::make_shared<session::lease::IdentityLocks>();
  d->services_ =
      options.services ? options.services : agentruntime::session::ComposeRuntimeServices(settings);
  d->cronStore_ = std::move(options.cronStore);
  d->scheduler_ = std::move(options.scheduler);
  d->cfg_ = shared_cfg;
  d->settings_ = settings;
  d->version_ = std::move(options.version);
  d->agentBuilder_ = std::move(options.agentBuilder);
  d->provider_ = made->first;
  d->providerName_ = selectProvider(*shared_cfg, *settings).first;
  d->model_ = made->second;
  d->multiAgent_ = shared_cfg->MultiAgent;
  d->sandbox_ = shared_cfg->Sandbox;
  d->browser_ = shared_cfg->Browser;
  d->artifact_ = shared_cfg->Artifact;
  d->a2aMaster_ = shared_cfg->A2AMaster;
  // The gate gets its target before an agent manager or the watchdog is started, so whatever goes
  // through it does not find it null at the start.
  d->gate_->d = d.get();
  // A manager that cannot be made does not fail the construction.
  if (d->multiAgent_ || d->cronStore_) (void)d->ensureAgentManager();
  d->startWatchdog();
  return d;
}

Dispatcher::~Dispatcher() {
  {
    // Taking the gate exclusively waits for its current holders, and later ones find a null
    // dispatcher instead of one being destroyed.
    std::unique_lock gate(gate_->mu);
    gate_->d = nullptr;
  }
  // The root context is stopped before the join, because the watchdog runs on it and would
  // otherwise have no signal to end. The join comes before mu_ is taken, so the thread is never
  // waited for with that lock held.
  if (runRootStop_) runRootStop_();
  if (watchdog_.joinable()) watchdog_.join();
  std::unique_lock lock(mu_);
  for (auto& [key, s] : sessions_) {
    // Sessions that were already closed are passed over, so Close and OnClose do not run twice.
    if (!s->closed) {
      if (s->Runtime) s->Runtime->Close();
      if (s->OnClose) s->OnClose();
    }
    s->closed = true;
  }
  sessions_.clear();
}

Status Dispatcher::ApplyConfig(const DispatcherConfig& config) {
  auto next = std::make_shared<const Config>(config);
  std::shared_ptr<const config::Settings> settings;
  if (next->WebSearch) {
    std::unique_lock lock(mu_);
    if (settings_ && !settings_->webSearch.enabled.value_or(false)) {
      // The current settings may be shared with the snapshots of running work, so the change goes
      // into a copy and the pointer is swapped.
      auto copy = std::make_shared<config::Settings>(*settings_);
      copy->webSearch.enabled = true;
      settings_ = copy;
    }
  }
  std::shared_ptr<provider::Provider> current;
  std::string current_name;
  provider::ModelPtr current_model;
  {
    // The current provider state is copied out so that the selection and a possible factory call
    // run without holding mu_.
    std::shared_lock lock(mu_);
    settings = settings_;
    current = provider_;
    current_name = providerName_;
    current_model = model_;
  }
  if (!settings) settings = std::make_shared<const config::Settings>();
  auto [provider_id, model_id] = selectProvider(*next, *settings);
  std::shared_ptr<provider::Provider> provider = current;
  provider::ModelPtr model = current_model;
  // The provider is kept when its name and model id both match the new selection. An empty
  // selected model id does not match a model that has an id, so that case goes to the factory.
  if (!(current && current_name == provider_id && current_model && current_model->ID == model_id)) {
    auto made = createChannelProvider(*settings, *next);
    if (!made) return Fail(made.error());
    provider = made->first;
    model = made->second;
  }
  // A dropped manager goes after the lock: its children's ends reach our listeners.
  std::shared_ptr<agent::AgentManager> dropped;
  // Declared after `dropped`, so at return this lock is released first and the manager is
  // destroyed after it.
  std::unique_lock lock(mu_);
  std::shared_ptr<const Config> old = cfg_;
  cfg_ = next;
  provider_ = provider;
  providerName_ = provider_id;
  model_ = model;
  security_ = std::make_shared<const Security>(next);
  hooksMgr_ =
      std::make_shared<const hooks::Manager>(next->Hooks.PreToolCall, next->Hooks.PostToolCall);
  multiAgent_ = next->MultiAgent;
  sandbox_ = next->Sandbox;
  browser_ = next->Browser;
  artifact_ = next->Artifact;
  a2aMaster_ = next->A2AMaster;
  if (!multiAgent_) dropped = std::move(agentMgr_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // The pair is a copy and the iterator has already moved on, so erasing this entry harms
    // neither the loop nor the key and session in use.
    auto [key, s] = *it++;  // invalidation may erase the entry
    if (shouldInvalidateSession(old.get(), next.get(), key)) invalidateSessionLocked(key, s);
  }
  // Sessions still being built are not in the cache yet, so the same test is applied to their
  // keys; otherwise a build begun under the old configuration could be missed.
  invalidateInflightLocked(
      [&](const std::string& key) { return shouldInvalidateSession(old.get(), next.get(), key); });
  return Ok();
}

// Unlike ApplyConfig, this makes a new provider every time and invalidates every session and every
// build, whatever changed in the settings.
Status Dispatcher::ApplySettings(std::shared_ptr<const config::Settings> settings) {
  if (!settings) return Fail("dispatcher settings are required");
  std::shared_ptr<const Config> cfg;
  {
    std::shared_lock lock(mu_);
    cfg = cfg_;
  }
  if (!cfg) return Fail("dispatcher config is required");
  // The given settings are const and stay the caller's; the channel's web search switch is applied
  // to a private copy.
  auto copy = std::make_shared<config::Settings>(*settings);
  if (cfg->WebSearch) copy->webSearch.enabled = true;
  auto made = createChannelProvider(*copy, *cfg);
  if (!made) return Fail(made.error());
  std::unique_lock lock(mu_);
  settings_ = copy;
  provider_ = made->first;
  providerName_ = selectProvider(*cfg, *copy).first;
  model_ = made->second;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto [key, s] = *it++;
    invalidateSessionLocked(key, s);
  }
  invalidateInflightLocked([](const std::string&) { return true; });
  return Ok();
}

std::string Dispatcher::PlatformWorkDir(const std::string& channel_type) const {
  std::shared_lock lock(mu_);
  if (!cfg_) return "";
  return cfg_->GetPlatformWorkDir(channel_type);
}

// Drops the chat's cached session and marks a build in progress for the same key, so the next
// message resolves the binding afresh. An empty chat id does nothing.
void Dispatcher::RefreshBinding(const std::string& channel_type, const std::string& channel_id) {
  if (channel_id.empty()) return;
  std::unique_lock lock(mu_);
  std::string key = SessionKey(channel_type, channel_id);
  invalidateInflightLocked([&](const std::string& k) { return k == key; });
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    // The copy keeps the session alive while closeLocked erases the map entry that held it.
    auto s = it->second;
    invalidateSessionLocked(key, s);
  }
}

void Dispatcher::RemoveSession(const std::string& session_key) {
  std::unique_lock lock(mu_);
  invalidateInflightLocked([&](const std::string& k) { return k == session_key; });
  if (auto it = sessions_.find(session_key); it != sessions_.end()) {
    auto s = it->second;
    invalidateSessionLocked(session_key, s);
  }
}

// Searches by session id, not by cache key, and does not stop at the first match, so every entry
// with that id is invalidated.
void Dispatcher::RefreshSessionTools(const std::string& session_id) {
  std::unique_lock lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto [key, s] = *it++;
    if (s->SessionID == session_id) invalidateSessionLocked(key, s);
  }
}

std::optional<messaging::MessageResponse> Dispatcher::RefuseSender(
    const messaging::InboundMessage& msg) {
  std::shared_ptr<const Security> security;
  {
    std::shared_lock lock(mu_);
    security = security_;
  }
  // Without a policy the sender is refused, so a missing policy never lets a message through.
  Status allowed = security ? security->CheckSender(msg) : Fail("no channel policy");
  if (allowed) return std::nullopt;
  messaging::MessageResponse refusal;
  refusal.Text = SenderRefusalText(msg.UserID);
  return refusal;
}

// A null set is ignored, because promoteAfterRuntimeLock skips its binding check when there are no
// locks.
void Dispatcher::SetIdentityLocks(std::shared_ptr<session::lease::IdentityLocks> locks) {
  if (!locks) return;
  std::unique_lock lock(mu_);
  identityLocks_ = std::move(locks);
}
void Dispatcher::SetBackgroundSubmitter(BackgroundSubmitter submitter) {
  std::unique_lock lock(mu_);
  backgroundSubmitter_ = std::move(submitter);
}
void Dispatcher::SetRunObserver(std::function<void(const std::string&)> observer) {
  std::unique_lock lock(mu_);
  runObserver_ = std::move(observer);
}
void Dispatcher::SetRotateHandler(
    std::function<Status(const std::string&, const std::string&, bool)> handler) {
  std::unique_lock lock(mu_);
  rotateHandler_ = std::move(handler);
}

// The copied pointers keep the old objects alive, so a run goes on with its provider and policy
// even after ApplyConfig has replaced them here.
dispatcherRuntimeSnapshot Dispatcher::runtimeSnapshot() const {
  std::shared_lock lock(mu_);
  dispatcherRuntimeSnapshot snap;
  snap.cfg = cfg_;
  snap.settings = settings_;
  snap.provider = provider_;
  snap.providerName = providerName_;
  snap.model = model_;
  snap.allow = allow_;
  snap.security = security_;
  snap.hooksMgr = hooksMgr_;
  snap.multiAgent = multiAgent_;
  snap.sandbox = sandbox_;
  snap.browser = browser_;
  snap.artifact = artifact_;
  snap.a2aMaster = a2aMaster_;
  snap.cronStore = cronStore_;
  snap.scheduler = scheduler_;
  snap.services = services_;
  return snap;
}

void Dispatcher::cacheSession(std::shared_ptr<ChannelSession> session) {
  std::unique_lock lock(mu_);
  // Caching the same object again must not invalidate it. A different session under the key is
  // invalidated; if it is busy it loses its cache place below and closes with its last lease.
  if (auto it = sessions_.find(session->Key); it != sessions_.end() && it->second != session) {
    auto old = it->second;
    invalidateSessionLocked(session->Key, old);
  }
  sessions_[session->Key] = std::move(session);
}

std::shared_ptr<ChannelSession> Dispatcher::cachedSession(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

void Dispatcher::closeLocked(const std::string& key, const std::shared_ptr<ChannelSession>& s) {
  // The entry is erased only if it still holds this very session, so the late close of a replaced
  // session leaves its successor cached.
  if (auto it = sessions_.find(key); it != sessions_.end() && it->second == s) sessions_.erase(it);
  // The flag is set before the cleanup starts, so a second call ends here and the runtime and
  // OnClose are released once.
  if (s->closed) return;
  s->closed = true;
  // Agent mappings are matched by session id, so a session without an id has none to drop.
  if (!s->SessionID.empty()) {
    std::erase_if(agentSessions_, [&](const auto& entry) { return entry.second == s->SessionID; });
  }
  if (s->AgentMgr) {
    // Its end aborts live children, whose listeners take this lock: let it go elsewhere.
    std::thread([manager = std::move(s->AgentMgr)]() mutable { manager.reset(); }).detach();
  }
  if (s->Runtime) s->Runtime->Close();
  if (s->OnClose) s->OnClose();
}

void Dispatcher::invalidateSessionLocked(const std::string& key,
                                         const std::shared_ptr<ChannelSession>& s) {
  if (!s) return;
  // The mark comes before the idle check, so a busy session refuses new leases from now on and
  // releaseLocked knows that it has to close it.
  s->invalidated = true;
  // A session still in use stays cached and refuses new leases; its last lease closes it.
  if (s->pendingEntrants == 0 && s->activeRuns == 0) closeLocked(key, s);
}

// Returns no lease when the session is null, no longer cached under the key, replaced or
// invalidated; the caller then has to resolve the session again.
std::optional<ChannelSessionLease> Dispatcher::acquireSessionLease(
    const std::string& key, const std::string& platform, const std::string& user_id,
    std::shared_ptr<ChannelSession> session) {
  if (!session) return std::nullopt;
  std::unique_lock lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || it->second != session || session->invalidated) return std::nullopt;
  // Counting the entrant under the lock keeps the session open while the caller waits for the
  // runtime lock.
  ++session->pendingEntrants;
  ChannelSessionLease lease;
  lease.d = this;
  lease.key = key;
  lease.platform = platform;
  lease.userID = user_id;
  lease.session = std::move(session);
  // Read through the lease, since `session` was moved from on the line before.
  lease.generation = lease.session->generation;
  return lease;
}

// The pointer comparison catches another session cached under the same key, and the generation
// catches a change of the same session since the lease was taken.
bool Dispatcher::leaseStillValidLocked(const ChannelSessionLease& lease) const {
  auto it = sessions_.find(lease.key);
  return it != sessions_.end() && it->second == lease.session && !lease.session->invalidated &&
         lease.session->generation == lease.generation;
}

// Gives back the one count the lease holds: an active run if it was promoted, otherwise a pending
// entrant. The released flag makes a second call harmless.
void Dispatcher::releaseLocked(ChannelSessionLease& lease) {
  if (lease.released) return;
  auto& s = *lease.session;
  if (lease.promoted) {
    if (s.activeRuns > 0) --s.activeRuns;
  } else if (s.pendingEntrants > 0) {
    --s.pendingEntrants;
  }
  lease.released = true;
  // With two leases on an invalidated session, the first release leaves a count of 1 and the
  // session open; the second brings it to 0 and closes it.
  if (s.invalidated && s.pendingEntrants == 0 && s.activeRuns == 0) {
    closeLocked(lease.key, lease.session);
  }
}

// Validates the lease, then the binding, then the lease again, and only then counts an active run.
// Every failed check releases the lease, so a caller that gets false holds nothing any more.
bool ChannelSessionLease::promoteAfterRuntimeLock() {
  if (d == nullptr || !session || released) return false;
  {
    std::unique_lock lock(d->mu_);
    if (!d->leaseStillValidLocked(*this)) {
      d->releaseLocked(*this);
      return false;
    }
  }
  if (platform == messaging::kPlatformWechat || platform == messaging::kPlatformFeishu) {
    std::shared_ptr<session::lease::IdentityLocks> locks;
    std::string dir;
    {
      // The lock set and folder are copied out so that the binding lookup runs without mu_ and
      // does not hold up other chats.
      std::shared_lock lock(d->mu_);
      locks = d->identityLocks_;
      dir = d->sessionDir_;
    }
    if (locks) {
      auto unlock = locks->Lock(platform, userID);
      auto binding = session::FindBinding(dir, platform, userID);
      unlock();
      // A failed lookup, a chat without a binding, a session without an id and a binding to
      // another session all count as not bound.
      bool bound = binding && binding->has_value() && !session->SessionID.empty() &&
                   (*binding)->SessionID == session->SessionID;
      if (!bound) {
        std::unique_lock lock(d->mu_);
        d->releaseLocked(*this);
        return false;
      }
    }
  }
  std::unique_lock lock(d->mu_);
  // mu_ was free during the binding lookup, so the session may have been invalidated or replaced
  // since the first check.
  if (!d->leaseStillValidLocked(*this)) {
    d->releaseLocked(*this);
    return false;
  }
  // Both counters change under one lock, from 1 pending and 0 active to 0 and 1 for a single
  // lease, so an invalidation never sees the session as idle in between.
  if (session->pendingEntrants > 0) --session->pendingEntrants;
  ++session->activeRuns;
  promoted = true;
  return true;
}

// Does nothing after a failed promotion or an earlier release. The lease holds a plain pointer to
// the dispatcher, which must therefore outlive it.
void ChannelSessionLease::release() {
  if (d == nullptr || !session || released) return;
  std::unique_lock lock(d->mu_);
  d->releaseLocked(*this);
}

}  // namespace quarn::serve::channels
