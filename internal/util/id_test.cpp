/*
 * Checks the id generators and the random-byte helpers for form, uniqueness, order and behaviour
 * across a fork. Most tests call the public functions on the real kernel source; the clock
 * fallback is reached by passing a fake source and a fixed time to GenerateIDWith. The fork test
 * carries the child's ids back through a pipe and compares them with the parent's.
 */
#include "internal/util/id.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

namespace quarn {
namespace {

bool IsLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(GenerateID, SixteenLowerHexDigitsAndUnique) {
  std::set<std::string> seen;
  // At 8 bytes an id, a 4096-byte block serves 512 ids, so 10000 ids also cross about twenty
  // refills.
  for (int i = 0; i < 10000; ++i) {
    std::string id = GenerateID();
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_TRUE(IsLowerHex(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

// Four ids from `make` in a forked child, and four more in the parent after it.
struct ForkedIds {
  std::set<std::string> child, parent;
};
ForkedIds IdsOfAForkedChildAndItsParent(const std::function<std::string()>& make) {
  (void)make();  // the parent holds its state before the fork
  ForkedIds out;
  int fds[2];
  // Both sets stay empty here, which the caller's size check reports as a failure.
  if (::pipe(fds) != 0) return out;
  const pid_t child = ::fork();
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += make();
    (void)!::write(fds[1], ids.data(), ids.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[64];
  // One read is enough: the child sends its 4 * 16 = 64 bytes in a single write, which a pipe
  // keeps whole.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A failed or empty read (n of -1 or 0) adds no ids.
  for (ssize_t at = 0; at + 16 <= n; at += 16) out.child.emplace(buf + at, 16);
  for (int i = 0; i < 4; ++i) out.parent.insert(make());
  return out;
}

// Ids are cut from a block of the kernel's bytes, or counted up from the process's place: a
// forked child must not make the ids its parent makes next.
TEST(GenerateID, AForkedChildMakesOtherIdsThanItsParent) {
  for (const auto& make : {std::function<std::string()>(GenerateID),
                           std::function<std::string()>(GenerateSequentialID)}) {
    const ForkedIds ids = IdsOfAForkedChildAndItsParent(make);
    ASSERT_EQ(ids.child.size(), 4u);
    for (const std::string& id : ids.child) EXPECT_FALSE(ids.parent.contains(id)) << id;
  }
}

TEST(GenerateSequentialID, CountsUpInGenerateIDsForm) {
  std::string previous = GenerateSequentialID();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = GenerateSequentialID();
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_TRUE(IsLowerHex(id)) << id;
    // Fixed width and lower-case digits make string order the same as numeric order.
    ASSERT_LT(previous, id) << "ids made in turn sort in turn";
    previous = id;
  }
}

TEST(GenerateID, FallsBackToTheClockWhenRandomFails) {
  auto failing = [](std::span<uint8_t>) { return false; };
  // The leading zero digit shows that the fallback pads to 16 characters.
  std::chrono::system_clock::time_point at{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(0x0123456789abcdefLL))};
  EXPECT_EQ(detail::GenerateIDWith(failing, at), "0123456789abcdef");

  auto fixed = [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(0xf0 + i);
    return true;
  };
  EXPECT_EQ(detail::GenerateIDWith(fixed, at), "f0f1f2f3f4f5f6f7");
}

TEST(RandomHex, LengthsAndAlphabet) {
  // Zero bytes is a valid request and gives an empty string, not an error.
  for (size_t n : {0, 1, 16, 32}) {
    auto bytes = RandomBytes(n);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), n);
    auto hex = RandomHex(n);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_TRUE(IsLowerHex(*hex)) << *hex;
  }
  EXPECT_NE(*RandomHex(16), *RandomHex(16));
}

}  // namespace
}  // namespace quarn
