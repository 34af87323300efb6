/*
 * Gives threads other than a run's own a way to send into its event channel until the run seals
 * it, and carries per-run values inside a Context. Each "with" function returns a new context on
 * top of the given one, and the matching "from" function reads the value back through the same
 * key. The keys are private to this code, so these pairs are the only way to reach the values. The
 * clone functions build on one another, from block to message to list.
 */
#include "internal/agent/event.hpp"

#include <mutex>

namespace quarn::agent {
namespace {

const ContextKey<AgentID> kAgentIDKey{"agent id"};
const ContextKey<EventChannel> kEventChanKey{"agent event channel"};
const ContextKey<std::shared_ptr<eventSink>> kEventSinkKey{"agent event sink"};
const ContextKey<Context> kParentRunContextKey{"agent run context"};
const ContextKey<std::string> kParentModeKey{"agent mode"};
const ContextKey<std::string> kWorkDirKey{"agent work directory"};

}  // namespace

eventSink::eventSink(EventChannel ch) : ch_(std::move(ch)) {
  // Derived from the background context, so that only seal_ ends it and not the end of some
  // caller's context.
  auto [seal_ctx, seal] = Context::WithCancel(Context::Background());
  seal_ctx_ = seal_ctx;
  seal_ = seal;
}

bool eventSink::send(const Context& ctx, Event ev) {
  // Senders share the lock for the whole wait, so several can wait at once, while the exclusive
  // lock in seal waits for them all to leave.
  std::shared_lock lock(mu_);
  if (closed_ || !ch_) return false;
  // Wait on the channel, the caller's context and the seal at once.
  auto [wait_ctx, stop] = Context::WithCancel(ctx);
  CancelRegistration on_seal = seal_ctx_.OnCancel([stop] { stop(); });
  bool sent = ch_->Send(std::move(ev), wait_ctx);
  // Ends the derived context on the normal path too; sent already holds the outcome.
  stop();
  return sent;
}

void eventSink::seal() {
  // This must come before taking the lock: a sender waiting on a full channel holds mu_ shared, so
  // locking first could wait forever.
  seal_();  // wakes every sender waiting in send
  std::unique_lock lock(mu_);
  closed_ = true;
}

std::shared_ptr<eventSink> newEventSink(EventChannel ch) {
  return std::make_shared<eventSink>(std::move(ch));
}

Context ContextWithAgentID(const Context& ctx, AgentID id) {
  return Context::WithValue(ctx, kAgentIDKey, std::move(id));
}
std::optional<AgentID> AgentIDFromContext(const Context& ctx) {
  if (const AgentID* id = ctx.Value(kAgentIDKey)) return *id;
  return std::nullopt;
}
Context ContextWithEventChan(const Context& ctx, EventChannel ch) {
  return Context::WithValue(ctx, kEventChanKey, std::move(ch));
}
EventChannel EventChanFromContext(const Context& ctx) {
  if (const EventChannel* ch = ctx.Value(kEventChanKey)) return *ch;
  return nullptr;
}
Context contextWithEventSink(const Context& ctx, std::shared_ptr<eventSink> sink) {
  return Context::WithValue(ctx, kEventSinkKey, std::move(sink));
}
std::shared_ptr<eventSink> eventSinkFromContext(const Context& ctx) {
  if (const auto* sink = ctx.Value(kEventSinkKey)) return *sink;
  return nullptr;
}
Context ContextWithParentRunContext(const Context& ctx, const Context& run_ctx) {
  return Context::WithValue(ctx, kParentRunContextKey, run_ctx);
}
std::optional<Context> ParentRunContextFromContext(const Context& ctx) {
  if (const Context* run = ctx.Value(kParentRunContextKey)) return *run;
  return std::nullopt;
}
Context ContextWithParentMode(const Context& ctx, std::string mode) {
  return Context::WithValue(ctx, kParentModeKey, std::move(mode));
}
std::optional<std::string> ParentModeFromContext(const Context& ctx) {
  if (const std::string* mode = ctx.Value(kParentModeKey)) return *mode;
  return std::nullopt;
}
Context ContextWithWorkDir(const Context& ctx, std::string work_dir) {
  return Context::WithValue(ctx, kWorkDirKey, std::move(work_dir));
}
std::optional<std::string> WorkDirFromContext(const Context& ctx) {
  const std::string* dir = ctx.Value(kWorkDirKey);
  // Empty and whitespace-only values both count as absent: "" and " \t" give nullopt, while " /src
  // " comes back with its spaces.
  if (dir == nullptr || dir->find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    return std::nullopt;
  }
  return *dir;
}

provider::ContentBlock cloneContentBlock(const provider::ContentBlock& block) {
  // The records are held by value, so a copy owns its own image, audio, video, file, tool
  // call and cache marker; only empty raw arguments are normalised to absent.
  provider::ContentBlock out = block;
  // A clone can therefore differ from its source: arguments that are present but empty come back
  // as absent.
  if (out.ToolCall && out.ToolCall->Arguments && out.ToolCall->Arguments->empty()) {
    out.ToolCall->Arguments.reset();
  }
  return out;
}

provider::Message cloneMessage(const provider::Message& message) {
  provider::Message out = message;
  for (auto& block : out.Contents) block = cloneContentBlock(block);
  return out;
}

std::vector<provider::Message> cloneMessages(const std::vector<provider::Message>& messages) {
  std::vector<provider::Message> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(cloneMessage(m));
  return out;
}

}  // namespace quarn::agent
