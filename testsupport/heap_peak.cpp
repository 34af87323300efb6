/*
 * Runs a piece of code and reports how far memory rose above its starting point. Under
 * AddressSanitizer, allocation hooks keep a running total and its peak in two process-wide
 * atomics; elsewhere the kernel's peak resident size is compared before and after.
 */
#include "testsupport/heap_peak.hpp"

#include <sys/resource.h>

#include <atomic>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define QUARN_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested rather than joined with &&, because a preprocessor without __has_feature couldn't parse
// the call.
#define QUARN_HEAP_HOOKS 1
#endif
#endif

#ifdef QUARN_HEAP_HOOKS
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace quarn::testsupport {
namespace {

#ifdef QUARN_HEAP_HOOKS
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

// Works with atomics alone, since allocating here would enter the hook again. A failed exchange
// reloads peak, and the loop ends once another thread has stored a higher one.
void OnMalloc(const volatile void*, size_t size) {
  std::size_t now = heap_now.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void OnFree(const volatile void* p) {
  // Memory allocated before the hooks were installed may be freed later: never go below 0.
  std::size_t size = __sanitizer_get_allocated_size(p);
  std::size_t now = heap_now.load(std::memory_order_relaxed);
  // With 10 bytes counted, freeing an older block of 64 gives 0 instead of wrapping around.
  while (!heap_now.compare_exchange_weak(now, now > size ? now - size : 0,
                                         std::memory_order_relaxed)) {
  }
}
#endif

}  // namespace

std::size_t PeakHeapDuring(const std::function<void()>& body) {
#ifdef QUARN_HEAP_HOOKS
  static std::once_flag installed;
  std::call_once(installed, [] { __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree); });
  const std::size_t start = heap_now.load();
  // Forgets the peak of an earlier measurement: starting at 1000 bytes and reaching 5000 returns
  // 4000.
  heap_peak.store(start);
  body();
  const std::size_t peak = heap_peak.load();
  return peak > start ? peak - start : 0;
#else
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  body();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Linux gives ru_maxrss in KiB, so a rise of 300 returns 307200 bytes.
  long rise = after.ru_maxrss - before.ru_maxrss;
  return rise > 0 ? static_cast<std::size_t>(rise) * 1024 : 0;
#endif
}

}  // namespace quarn::testsupport
