// The most heap a piece of code holds at once, for tests that bound memory.
#pragma once

#include <cstddef>
#include <functional>

namespace quarn::testsupport {

/// Runs `body` and returns the most bytes it held on the heap at any one time (above what
/// was held when it started). Exact under AddressSanitizer, which reports every allocation
/// to hooks; elsewhere the rise of the process's peak resident size, which can only under-
/// count. Call from one test thread at a time; allocations of other threads count too.
std::size_t PeakHeapDuring(const std::function<void()>& body);

}  // namespace quarn::testsupport
