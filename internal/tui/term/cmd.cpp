/*
 * Builds the shared constant nodes behind batch, tick and quit commands, and runs a command on the
 * spot by switching on its node's kind.
 */
#include "internal/tui/term/cmd.hpp"

namespace quarn::tui::term {

Msg Cmd::operator()() const {
  if (!node_) return {};
  switch (node_->kind) {
    case Kind::kFunc:
      return node_->fn();
    case Kind::kBatch:
      return BatchMsg{node_->batch};
    case Kind::kTick:
      return node_->tick(std::chrono::steady_clock::now());
    case Kind::kQuit:
      return QuitMsg{};
  }
  return {};
}

// Filters into a new vector, moving out of `cmds` because it is taken by value. A batch passed in
// stays one nested entry and is not flattened.
Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  kept.reserve(cmds.size());
  for (auto& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  return Cmd(
      std::make_shared<const Cmd::Node>(Cmd::Node{Cmd::Kind::kBatch, {}, std::move(kept), {}, {}}));
}

Cmd Tick(std::chrono::nanoseconds after, std::function<Msg(TimePoint)> fn) {
  return Cmd(
      std::make_shared<const Cmd::Node>(Cmd::Node{Cmd::Kind::kTick, {}, {}, after, std::move(fn)}));
}

Cmd Quit() {
  return Cmd(std::make_shared<const Cmd::Node>(Cmd::Node{Cmd::Kind::kQuit, {}, {}, {}, {}}));
}

}  // namespace quarn::tui::term
