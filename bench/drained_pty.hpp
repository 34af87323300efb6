// A pty whose master side is drained on a thread, as a terminal emulator would: the
// terminal benchmarks write their frames to its slave side.
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <thread>

namespace quarn::bench {

class DrainedPty {
 public:
  DrainedPty(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
    reader_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        if (read(master_, buf, sizeof buf) <= 0) return;
      }
    });
  }
  DrainedPty(const DrainedPty&) = delete;
  DrainedPty& operator=(const DrainedPty&) = delete;
  ~DrainedPty() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    close(slave_);
    close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  void Write(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = write(slave_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace quarn::bench
