// Reading an event channel to its end in tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/util/channel.hpp"

namespace quarn::testsupport {

/// Every item of `ch` until it is closed and drained; a test failure (and what arrived) when
/// it stays open for `limit`.
template <class T>
std::vector<T> CollectAll(const std::shared_ptr<Channel<T>>& ch,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<T> out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto item = ch->RecvFor(std::chrono::milliseconds(50))) {
      out.push_back(std::move(*item));
      continue;
    }
    if (ch->IsDrained()) return out;
  }
  ADD_FAILURE() << "the channel was not closed";
  return out;
}

/// The type numbers of `events` as one string of digits ("0156"), for events whose `Type`
/// is an enumeration below 10.
template <class Event>
std::string TypeDigits(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) out += std::to_string(static_cast<int>(e.Type));
  return out;
}

}  // namespace quarn::testsupport
