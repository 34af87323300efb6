/*
 * Checks that raw members survive decoding unchanged, that malformed input is refused, and that
 * replies are built from those raw texts.
 */
#include "internal/mcp/rpc.hpp"

#include <gtest/gtest.h>

namespace quarn::mcp {
namespace {

TEST(RPC, DecodingKeepsRawMembers) {
  auto request =
      DecodeRPCRequest(R"({"jsonrpc":"2.0","id":"a-1","method":"ping","params":{"x":[1,2]}})");
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->IsCall());
  EXPECT_FALSE(request->IsNotification());
  // The quotes belong to the raw id, which is why it can be pasted into the reply below as it
  // stands.
  EXPECT_EQ(request->ID, R"("a-1")");
  EXPECT_EQ(request->Params, R"({"x":[1,2]})");
  EXPECT_EQ(EncodeResult(request->ID, "{}"), R"({"jsonrpc":"2.0","id":"a-1","result":{}})");

  auto response =
      DecodeRPCRequest(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no"}})");
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->IsResponse());
  auto err = DecodeRPCError(response->Error);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, -32601);
  EXPECT_EQ(err->ToError().message(), "no");
  EXPECT_EQ(err->ToError().As<RPCError>()->Code, -32601);

  // Valid JSON of the wrong shape fails as well, here an array and then a numeric method.
  EXPECT_FALSE(DecodeRPCRequest("[1]"));
  EXPECT_FALSE(DecodeRPCRequest(R"({"method":5})"));
  EXPECT_FALSE(DecodeRPCError(R"("oops")"));
  EXPECT_FALSE(DecodeRPCError(R"({"code":"x"})"));
  // The data text appears as a nested object, not as an escaped string.
  EXPECT_EQ(EncodeErrorReply(R"(3)", RPCError{-32000, "full", R"({"n":1})"}),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"full","data":{"n":1}}})");
}

}  // namespace
}  // namespace quarn::mcp
