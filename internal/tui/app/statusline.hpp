// The App's side of the status line: one run at a time, one waiting request, results checked
// against the generation and the scope they were started for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "internal/util/context.hpp"

namespace quarn::tui::app {

struct statusLineRequest {
  std::string hash;
  bool force = false;
  std::string payload;
  int width = 0;
  std::uint64_t generation = 0;
  std::string sessionID;
  std::string workingDir;
};

struct statusLineRenderedMsg {
  std::string requestHash;
  std::string output;
  std::string errText;
  std::uint64_t generation = 0;
  std::string sessionID;
  std::string workingDir;
};

struct statusLineTickMsg {
  std::chrono::steady_clock::time_point at;
};
/// Starts a request that waited out the spawn spacing.
struct statusLinePendingMsg {
  std::uint64_t generation = 0;
};

/// Unforced runs start at most this often.
inline constexpr std::chrono::milliseconds kStatusLineSpacing{200};

struct statusLineState {
  std::string output;
  std::string lastError;
  bool inFlight = false;
  std::string lastSuccess;
  std::string lastAttempt;
  std::optional<statusLineRequest> pending;
  bool intervalInit = false;
  std::uint64_t generation = 0;
  CancelFunc cancel;
  std::chrono::steady_clock::time_point lastStart{};
  bool spacingArmed = false;
  std::jthread runner;

  ~statusLineState() {
    if (cancel) cancel();
  }
};

}  // namespace quarn::tui::app
