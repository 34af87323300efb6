/*
 * Checks that text, sentinel identity and payloads survive wrapping and joining, and that the
 * QUARN_TRY macros leave the enclosing function on failure. The small helper functions give the
 * macros something to return from.
 */
#include "internal/util/error.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

inline const ErrorKind kNotFound{"session not found"};
inline const ErrorKind kOther{"session not found"};  // same text, different identity

struct HttpStatus {
  int code;
};

Result<int> Parse(bool ok) {
  if (!ok) return Fail(kNotFound);
  return 42;
}

Result<int> Twice(bool ok) {
  // A failure returns from here with "parse: " put before its text; on success 42 is doubled to
  // 84.
  int v = QUARN_TRY_WRAP(Parse(ok), "parse");
  return v * 2;
}

Status Check(bool ok) {
  // The int is discarded; a failure passes through with its kind intact.
  QUARN_TRY(Parse(ok));
  return Ok();
}

TEST(Error, WrapKeepsChainAndText) {
  Error err = Wrap(Wrap(Error(kNotFound), "open x"), "load settings");
  EXPECT_EQ(err.message(), "load settings: open x: session not found");
  EXPECT_TRUE(IsError(err, kNotFound));
  EXPECT_FALSE(IsError(err, kOther)) << "sentinels compare by identity, not text";
}

TEST(Error, JoinKeepsEveryCause) {
  Error joined = Error::Join({Error("first"), Wrap(Error(kNotFound), "second")});
  EXPECT_EQ(joined.message(), "first\nsecond: session not found");
  EXPECT_TRUE(IsError(joined, kNotFound));
}

TEST(Error, PayloadFoundThroughChain) {
  // The payload sits on the inner error, so finding it through outer proves that As searches the
  // causes.
  Error inner = Error("API error 429: slow down").WithPayload(HttpStatus{429});
  Error outer = Wrap(inner, "chat");
  ASSERT_NE(outer.As<HttpStatus>(), nullptr);
  EXPECT_EQ(outer.As<HttpStatus>()->code, 429);
  EXPECT_EQ(outer.As<int>(), nullptr);
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(Twice(true).value(), 84);
  auto failed = Twice(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "parse: session not found");
  EXPECT_TRUE(Check(true));
  EXPECT_TRUE(IsError(Check(false).error(), kNotFound));
}

}  // namespace
}  // namespace quarn
