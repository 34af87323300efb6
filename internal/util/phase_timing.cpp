/*
 * Stores named time points in a fixed array and prints the time between neighbours; MarkPhase
 * fills a slot before raising phase_ready, which tells PhaseTimingLine how many to read.
 */
#include "internal/util/phase_timing.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace quarn {
namespace {

using PhaseClock = std::chrono::steady_clock;

struct PhaseMark {
  const char* name;
  PhaseClock::time_point at;
};

// Taken while the program initialises, before main.
const PhaseClock::time_point kProgramStart = PhaseClock::now();

std::array<PhaseMark, 32> phase_marks;
// Hands out slots and keeps rising past 32, unlike phase_ready, which counts only stored marks.
std::atomic<size_t> phase_count{0};
std::atomic<size_t> phase_ready{0};

double PhaseMs(PhaseClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

void MarkPhase(const char* name) {
  const PhaseClock::time_point now = PhaseClock::now();
  size_t i = phase_count.fetch_add(1, std::memory_order_relaxed);
  if (i >= phase_marks.size()) return;
  phase_marks[i] = {name, now};
  // Pairs with the acquire load in PhaseTimingLine, so the slot's contents are visible there.
  phase_ready.fetch_add(1, std::memory_order_release);
}

std::string PhaseTimingLine() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "timing: main@%.3f", PhaseMs(kProgramStart.time_since_epoch()));
  std::string line = buf;
  const size_t n = std::min(phase_ready.load(std::memory_order_acquire), phase_marks.size());
  // Marks 2 ms and 5 ms after the start print as 2.000 and 3.000.
  PhaseClock::time_point last = kProgramStart;
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, " %s %.3f", phase_marks[i].name,
                  PhaseMs(phase_marks[i].at - last));
    line += buf;
    last = phase_marks[i].at;
  }
  return line;
}

}  // namespace quarn
