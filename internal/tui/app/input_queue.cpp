/*
 * Holds typed keys with their arrival times until a burst ends, decides whether the burst was a
 * paste, and keeps large pastes behind markers. The first key queued tells the caller to start a
 * timer; on its ticks the caller asks Idle, takes the keys, then calls StopTickIfEmpty. The
 * queue's state is guarded by one mutex, while PasteStore has no lock of its own. Both the burst
 * check and the store turn line breaks into line feeds first, so they count lines alike.
 */
#include "internal/tui/app/input_queue.hpp"

#include "internal/util/sprintf.hpp"

namespace quarn::tui::app {

namespace {

bool isTextKey(const term::Key& key) {
  return (key.type == term::KeyType::kRunes && !key.runes.empty()) ||
         key.type == term::KeyType::kSpace;
}

// Alt+Enter is not counted as a line break here, and coalescedSplitPaste rejects a burst that
// holds it.
bool isLineBreakKey(const term::Key& key) {
  return (key.type == term::KeyType::kEnter && !key.alt) || key.type == term::KeyType::kCtrlJ;
}

}  // namespace

std::string normalizeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the line feed of a pair, so "a\r\nb" gives one break and not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool InputQueue::Queue(const term::Key& key) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  queue_.push_back({key, now});
  lastInput_ = now;
  // Enter does not move this time, so it cannot prolong the window that it is itself measured
  // against.
  if (isTextKey(key)) lastTextInput_ = now;
  if (tickActive_) return false;
  tickActive_ = true;
  return true;
}

bool InputQueue::HasQueued() const {
  std::lock_guard lock(mu_);
  return !queue_.empty();
}

bool InputQueue::Idle() const {
  std::lock_guard lock(mu_);
  if (queue_.empty() || lastInput_ == std::chrono::steady_clock::time_point{}) return true;
  std::chrono::nanoseconds quiet = kInputDelay;
  // Text with a line break may be a paste whose rest is still coming. After "ab" and Enter, 20 ms
  // of quiet is not enough; 120 ms is.
  if (queuedInputNeedsPasteWindow(queue_))
    quiet = std::max<std::chrono::nanoseconds>(quiet, kSplitPasteWindow);
  return clock_() - lastInput_ >= quiet;
}

bool InputQueue::TextTypedRecently() const {
  std::lock_guard lock(mu_);
  if (lastTextInput_ == std::chrono::steady_clock::time_point{}) return false;
  return clock_() - lastTextInput_ < kSplitPasteWindow;
}

// lastTextInput_ is kept, so an Enter that arrives just after a flush can still be recognised as
// close to the text.
std::vector<InputEvent> InputQueue::Take() {
  std::lock_guard lock(mu_);
  std::vector<InputEvent> out = std::move(queue_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  queue_.clear();
  lastInput_ = {};
  return out;
}

// The emptiness check and the flag change share one lock. A key queued at the same moment is
// either seen here or starts a new timer through Queue.
bool InputQueue::StopTickIfEmpty() {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) return false;
  tickActive_ = false;
  return true;
}

void InputQueue::Clear() {
  std::lock_guard lock(mu_);
  queue_.clear();
  lastInput_ = {};
}

// Looser than coalescedSplitPaste: "a" and Enter pass here, because text may still follow the
// break, but are not yet a paste there.
bool queuedInputNeedsPasteWindow(const std::vector<InputEvent>& events) {
  bool text = false;
  bool line_break = false;
  for (const auto& e : events) {
    const term::Key& key = e.msg;
    if (key.type == term::KeyType::kRunes) {
      const std::string s = key.Text();
      if (s.find_first_of("\r\n") != std::string::npos) return true;
      if (!s.empty()) text = true;
    } else if (key.type == term::KeyType::kSpace) {
      text = true;
    } else if (isLineBreakKey(key)) {
      line_break = true;
    }
  }
  return text && line_break;
}

std::pair<std::string, bool> coalescedSplitPaste(const std::vector<InputEvent>& events) {
  std::string text;
  int breaks = 0;
  bool seen_break = false;
  bool text_after_break = false;
  for (const auto& e : events) {
    const term::Key& key = e.msg;
    if (key.type == term::KeyType::kEnter || key.type == term::KeyType::kCtrlJ) {
      if (key.alt) return {"", false};
      text += '\n';
      ++breaks;
      seen_break = true;
    } else if (key.type == term::KeyType::kSpace) {
      text += ' ';
      if (seen_break) text_after_break = true;
    } else if (key.type == term::KeyType::kRunes) {
      if (key.runes.empty()) continue;
      const std::string part = normalizeLineBreaks(key.Text());
      int inside = 0;
      for (char c : part) inside += c == '\n';
      text += part;
      breaks += inside;
      // Tested before seen_break is updated, yet a break inside this key counts too, so the single
      // key "x\ny" is a paste by itself.
      if (seen_break || inside > 0) text_after_break = true;
      if (inside > 0) seen_break = true;
    } else {
      return {"", false};
    }
  }
  if (breaks > 0 && text_after_break) return {text, true};
  return {"", false};
}

std::string PasteStore::Insert(std::string_view raw) {
  std::string text = normalizeLineBreaks(raw);
  int64_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (lines <= 5 && text.size() <= 500) return text;
  // The counter moves only for stored pastes, so small ones leave no gaps in the numbering.
  const int64_t number = ++counter_;
  pastes_[number] = text;
  if (lines > 5) return Sprintf("[paste #%d +%d lines]", number, lines);
  return Sprintf("[paste #%d %d chars]", number, static_cast<int64_t>(text.size()));
}

std::string PasteStore::Expand(std::string text) {
  // One pass over the submitted text: a pasted text that itself holds marker-like text is
  // never expanded again.
  auto markerOf = [](int64_t number, const std::string& paste, bool by_lines) {
    int64_t lines = 1;
    for (char c : paste) lines += c == '\n';
    return by_lines ? Sprintf("[paste #%d +%d lines]", number, lines)
                    : Sprintf("[paste #%d %d chars]", number, static_cast<int64_t>(paste.size()));
  };
  std::map<int64_t, std::pair<std::string, std::string>> markers;  // by lines, by size
  for (const auto& [number, paste] : pastes_) {
    markers[number] = {markerOf(number, paste, true), markerOf(number, paste, false)};
  }
  std::string out;
  std::vector<int64_t> used;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("[paste #", at);
    if (open == std::string::npos) break;
    out.append(text, at, open - at);
    bool matched = false;
    for (const auto& [number, forms] : markers) {
      for (const std::string* form : {&forms.first, &forms.second}) {
        // A marker cut off by the end of the text compares unequal. The blank after the number
        // keeps paste 1 from matching paste 12.
        if (text.compare(open, form->size(), *form) != 0) continue;
        out += pastes_[number];
        used.push_back(number);
        at = open + form->size();
        matched = true;
        break;
      }
      if (matched) break;
    }
    if (!matched) {
      out += '[';
      // Moves past the bracket alone, so a real marker right after a broken one is still found.
      at = open + 1;
    }
  }
  if (at < text.size()) out.append(text, at, std::string::npos);
  // Erased after the pass, since the same marker may occur twice; erasing a number again does
  // nothing.
  for (int64_t number : used) pastes_.erase(number);
  return out;
}

void PasteStore::Clear() {
  pastes_.clear();
  counter_ = 0;
}

}  // namespace quarn::tui::app
