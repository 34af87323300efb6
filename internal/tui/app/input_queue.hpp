// Typed keys are applied in bursts: they wait in a short queue until input has been quiet for
// a moment. The same queue tells a paste that arrives as many separate keys (a terminal
// without bracketed paste) from typing, so that its first line break does not submit.
// Large pastes are kept aside and shown in the editor as a short marker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/tui/term/key.hpp"

namespace quarn::tui::app {

/// One queued key and when it arrived.
struct InputEvent {
  term::Key msg;
  std::chrono::steady_clock::time_point arrived;
};

/// The quiet time that ends an ordinary burst of keys.
inline constexpr std::chrono::milliseconds kInputDelay{16};
/// An Enter this soon after a text key may belong to a paste; a burst that looks like one
/// waits this long for its end.
inline constexpr std::chrono::milliseconds kSplitPasteWindow{120};

class InputQueue {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit InputQueue(Clock clock) : clock_(std::move(clock)) {}

  /// Appends the key; true when the caller has to start the queue timer (none pending).
  bool Queue(const term::Key& key);
  bool HasQueued() const;
  /// True when the burst is over: nothing queued, or quiet for long enough.
  bool Idle() const;
  /// True when a text key was queued less than the split-paste window ago.
  bool TextTypedRecently() const;
  /// Takes the queued keys out.
  std::vector<InputEvent> Take();
  /// Ends the timer when nothing is queued; true when it ended.
  bool StopTickIfEmpty();
  /// Drops the queued keys (an abort, a mode change).
  void Clear();

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::vector<InputEvent> queue_;
  bool tickActive_ = false;
  std::chrono::steady_clock::time_point lastInput_{};
  std::chrono::steady_clock::time_point lastTextInput_{};
};

/// The text of a burst that is a paste split into keys, and whether it is one: it has a line
/// break with text after or inside it, and only text, blank and line-break keys.
std::pair<std::string, bool> coalescedSplitPaste(const std::vector<InputEvent>& events);
/// True when the queued keys hold both text and a line break, or text with a line break.
bool queuedInputNeedsPasteWindow(const std::vector<InputEvent>& events);

/// The texts behind paste markers.
class PasteStore {
 public:
  /// Line breaks normalised; a paste of more than 5 lines or 500 bytes is stored and its
  /// marker returned, a smaller one is returned as it is.
  std::string Insert(std::string_view text);
  /// Replaces every marker of a stored paste, in ascending paste order, and forgets the
  /// pastes that were replaced; an edited marker stays literal.
  std::string Expand(std::string text);
  void Clear();
  std::size_t Size() const { return pastes_.size(); }

 private:
  std::map<int64_t, std::string> pastes_;
  int64_t counter_ = 0;
};

/// Carriage-return-line-feed pairs and lone carriage returns become line feeds.
std::string normalizeLineBreaks(std::string_view text);

}  // namespace quarn::tui::app
