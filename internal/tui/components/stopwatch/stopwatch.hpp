// A stopwatch widget: counts elapsed time in steps of its interval while running.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "internal/tui/term/cmd.hpp"

namespace quarn::tui::components::stopwatch {

/// Messages of one stopwatch carry its ID, so several stopwatches can share an update loop.
struct TickMsg {
  int ID = 0;
  int tag = 0;  // ticks of an earlier run are stale and ignored
};
struct StartStopMsg {
  int ID = 0;
  bool running = false;
};
struct ResetMsg {
  int ID = 0;
};

/// A value like the other widgets: Update returns the changed copy. Start, Stop, Toggle and
/// Reset return commands whose messages the owner passes back to Update. Used on the update
/// thread only; IDs come from a process-wide counter.
class Model {
 public:
  /// A stopped stopwatch ticking every `interval` (1 second by default).
  static Model New(std::chrono::milliseconds interval = std::chrono::seconds(1));

  int ID() const { return id_; }
  bool Running() const { return running_; }
  std::chrono::milliseconds Elapsed() const { return elapsed_; }
  std::chrono::milliseconds Interval() const { return interval_; }

  /// Starts it (the same as Start).
  term::Cmd Init() const { return Start(); }
  term::Cmd Start() const;
  term::Cmd Stop() const;
  term::Cmd Toggle() const { return running_ ? Stop() : Start(); }
  term::Cmd Reset() const;

  std::pair<Model, term::Cmd> Update(const term::Msg& msg) const;
  /// The elapsed time as a duration text ("1m5s").
  std::string View() const;

 private:
  Model() = default;
  term::Cmd NextTick() const;

  int id_ = 0;
  int tag_ = 0;
  bool running_ = false;
  std::chrono::milliseconds interval_{1000};
  std::chrono::milliseconds elapsed_{0};
};

}  // namespace quarn::tui::components::stopwatch
