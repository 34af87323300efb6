/*
 * Keeps elapsed time by chaining one-shot ticks: a start message arms the first, and each accepted
 * tick adds one interval and arms the next. The model holds no timer, so the owner must run the
 * returned commands and pass their messages back to Update. ID and tag decide whether a message
 * still applies.
 */
#include "internal/tui/components/stopwatch/stopwatch.hpp"

#include <atomic>

#include "internal/util/duration.hpp"

namespace quarn::tui::components::stopwatch {
namespace {
std::atomic<int> g_next_id{0};
}

Model Model::New(std::chrono::milliseconds interval) {
  Model m;
  // IDs begin at 1, so a message left with the default ID 0 matches no stopwatch made here.
  m.id_ = ++g_next_id;
  m.interval_ = interval;
  return m;
}

term::Cmd Model::Start() const {
  const int id = id_;
  return [id] { return term::Msg(StartStopMsg{id, true}); };
}

term::Cmd Model::Stop() const {
  const int id = id_;
  return [id] { return term::Msg(StartStopMsg{id, false}); };
}

term::Cmd Model::Reset() const {
  const int id = id_;
  return [id] { return term::Msg(ResetMsg{id}); };
}

term::Cmd Model::NextTick() const {
  const int id = id_;
  const int tag = tag_;
  return term::Tick(interval_, [id, tag](term::TimePoint) { return term::Msg(TickMsg{id, tag}); });
}

std::pair<Model, term::Cmd> Model::Update(const term::Msg& msg) const {
  Model m = *this;
  if (const auto* s = term::MsgAs<StartStopMsg>(msg)) {
    if (s->ID != id_) return {m, nullptr};
    // A repeated start ends here; otherwise it would make the pending tick stale and begin the
    // interval again.
    if (s->running == running_) return {m, nullptr};
    m.running_ = s->running;
    ++m.tag_;  // a tick still on its way from the previous run is stale
    return {m, m.running_ ? m.NextTick() : term::Cmd()};
  }
  if (const auto* r = term::MsgAs<ResetMsg>(msg)) {
    // Running state and tag stay, so a tick already pending still counts after a reset.
    if (r->ID == id_) m.elapsed_ = std::chrono::milliseconds(0);
    return {m, nullptr};
  }
  if (const auto* t = term::MsgAs<TickMsg>(msg)) {
    if (t->ID != id_ || t->tag != tag_ || !running_) return {m, nullptr};
    m.elapsed_ += interval_;
    // A new tag for each tick means the same tick delivered twice counts once.
    ++m.tag_;
    return {m, m.NextTick()};
  }
  return {m, nullptr};
}

std::string Model::View() const { return FormatDuration(elapsed_); }

}  // namespace quarn::tui::components::stopwatch
