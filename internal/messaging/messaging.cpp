#include "internal/messaging/messaging.hpp"

#include <algorithm>

namespace quarn::messaging {

void ProgressBuffer::Add(const std::string& line) {
  std::lock_guard lock(mu);
  lines.push_back(line);
  ++total;
  if (static_cast<int>(lines.size()) >= maxLines) sendLocked();
}

void ProgressBuffer::Flush() {
  std::lock_guard lock(mu);
  sendLocked();
}

int ProgressBuffer::Total() const {
  std::lock_guard lock(mu);
  return total;
}

void ProgressBuffer::sendLocked() {
  if (lines.empty() || !sendFunc) return;
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  sendFunc(text);
  lines.clear();
}

std::unique_ptr<ProgressBuffer> NewProgressBuffer(std::function<void(const std::string&)> send) {
  return std::make_unique<ProgressBuffer>(7, 3, std::move(send));
}

void ThreadSet::reapLocked(std::list<entry>& finished) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done) {
      finished.splice(finished.end(), threads_, it++);
    } else {
      ++it;
    }
  }
}

void ThreadSet::Spawn(std::function<void()> fn) {
  std::list<entry> finished;
  {
    std::lock_guard lock(mu_);
    reapLocked(finished);
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    self->thread = std::thread([this, self, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what it holds goes before the thread counts as done
      std::lock_guard lock(mu_);
      self->done = true;
      cv_.notify_all();
    });
  }
  for (auto& e : finished) e.thread.join();  // already ended: returns at once
}

bool ThreadSet::Wait(std::chrono::steady_clock::time_point deadline) {
  std::list<entry> finished;
  bool all = false;
  {
    std::unique_lock lock(mu_);
    all = cv_.wait_until(lock, deadline, [&] {
      return std::all_of(threads_.begin(), threads_.end(), [](const entry& e) { return e.done; });
    });
    reapLocked(finished);
  }
  for (auto& e : finished) e.thread.join();
  return all;
}

void ThreadSet::JoinAll() {
  std::list<entry> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  // A thread still running sets `done` on its own entry, now in `all`, under mu_.
  for (auto& e : all) e.thread.join();
}

}  // namespace quarn::messaging
