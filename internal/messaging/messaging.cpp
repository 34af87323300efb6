/*
 * Turns progress lines into chat messages and lets answers go out behind them. Lines collect under
 * one mutex until a batch is full or the buffer is flushed, finished or used for a delivery. The
 * mutex stays held during each send, so a send function that calls back into the same buffer would
 * deadlock.
 */
#include "internal/messaging/messaging.hpp"

namespace quarn::messaging {

void ProgressBuffer::Add(const std::string& line) {
  std::lock_guard lock(mu);
  lines.push_back(line);
  ++total;
  // The line is appended before the test, so with maxLines 7 the seventh Add sends all seven.
  if (finished || static_cast<int>(lines.size()) >= maxLines) sendLocked();
}

void ProgressBuffer::Flush() {
  std::lock_guard lock(mu);
  sendLocked();
}

void ProgressBuffer::Finish() {
  std::lock_guard lock(mu);
  finished = true;
  sendLocked();
}

Status ProgressBuffer::Deliver(const std::string& text,
                               const std::function<Status(const std::string&)>& send) {
  std::lock_guard lock(mu);
  sendLocked();
  if (!send) return Fail("no way to send to the chat");
  return send(text);
}

int ProgressBuffer::Total() const {
  std::lock_guard lock(mu);
  return total;
}

void ProgressBuffer::sendLocked() {
  // Without a send function the lines are kept, not dropped.
  if (lines.empty() || !sendFunc) return;
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  sendFunc(text);
  lines.clear();
}

std::shared_ptr<ProgressBuffer> NewProgressBuffer(std::function<void(const std::string&)> send) {
  return std::make_shared<ProgressBuffer>(7, 3, std::move(send));
}

std::function<void(const std::string&)> ProgressFuncOf(std::shared_ptr<ProgressBuffer> buffer) {
  return [buffer = std::move(buffer)](const std::string& line) { buffer->Add(line); };
}

std::function<Status(const std::string&)> DeliverFuncOf(
    std::shared_ptr<ProgressBuffer> buffer, std::function<Status(const std::string&)> send) {
  return [buffer = std::move(buffer), send = std::move(send)](const std::string& text) {
    return buffer->Deliver(text, send);
  };
}

}  // namespace quarn::messaging
