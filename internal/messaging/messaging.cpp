#include "internal/messaging/messaging.hpp"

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

}  // namespace quarn::messaging
