#include "internal/util/id.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace quarn {
namespace {

bool IsLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(GenerateID, SixteenLowerHexDigitsAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string id = GenerateID();
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_TRUE(IsLowerHex(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

// Ids are cut from a block of the kernel's bytes; a forked child must not cut the same ids
// from the block it inherited.
TEST(GenerateID, AForkedChildMakesOtherIdsThanItsParent) {
  (void)GenerateID();  // the parent holds a block
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = GenerateID();
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[16];
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 16);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(std::string(buf, 16), GenerateID());
}

TEST(GenerateSequentialID, CountsUpInGenerateIDsForm) {
  std::string previous = GenerateSequentialID();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = GenerateSequentialID();
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_TRUE(IsLowerHex(id)) << id;
    ASSERT_LT(previous, id) << "ids made in turn sort in turn";
    previous = id;
  }
}

// A forked child inherits the parent's place in the count; it must start afresh.
TEST(GenerateSequentialID, AForkedChildMakesOtherIdsThanItsParent) {
  (void)GenerateSequentialID();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += GenerateSequentialID();
    (void)!::write(fds[1], ids.data(), ids.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[64];
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 64);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::set<std::string> parent;
  for (int i = 0; i < 4; ++i) parent.insert(GenerateSequentialID());
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(parent.contains(std::string(buf + 16 * i, 16))) << std::string(buf + 16 * i, 16);
  }
}

TEST(GenerateID, FallsBackToTheClockWhenRandomFails) {
  auto failing = [](std::span<uint8_t>) { return false; };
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
