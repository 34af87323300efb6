// Marks of the phases of a command's start, for the `--debug` timing line and the start-up
// benchmark, which reads it to show where a slower start spends its time.
#pragma once

#include <string>

namespace quarn {

/// Notes that phase `name` (a string literal) ended now. Cheap enough for every run; marks
/// beyond the first 32 are dropped. Meant for the main thread's start-up path.
void MarkPhase(const char* name);

/// "timing: main@<monotonic ms> <phase> <ms> ..." with the moment the program's static
/// initialisation ran, on the system's monotonic clock (comparable with another process's
/// steady clock), then each marked phase with its length in milliseconds.
std::string PhaseTimingLine();

}  // namespace quarn
