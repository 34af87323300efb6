/*
 * Checks that Boxed acts as an optional and Indirect as a plain value although both keep their
 * content on the heap. Rec is the shared payload: its defaulted == lets whole records be compared,
 * and its ReadOver lets the JSON test update a held record field by field. Each test walks one
 * object through copies, changes and emptying, so its later steps depend on the earlier ones.
 */
#include "internal/util/boxed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/util/json.hpp"

namespace quarn {
namespace {

struct Rec {
  std::string Name;
  std::vector<int> Values{};
  friend bool operator==(const Rec&, const Rec&) = default;
};

Status ReadOver(const ordered_json& j, Rec& v) {
  QUARN_TRY(ReadField(j, "name", v.Name));
  QUARN_TRY(ReadField(j, "values", v.Values));
  return Ok();
}

TEST(Boxed, BehavesAsAnOptionalWithValueSemantics) {
  Boxed<Rec> empty;
  EXPECT_FALSE(empty.has_value());
  EXPECT_TRUE(empty == std::nullopt);
  EXPECT_THROW((void)empty.value(), std::bad_optional_access);
  EXPECT_EQ(empty, Boxed<Rec>(std::nullopt));

  Boxed<Rec> a = Rec{.Name = "a", .Values = {1, 2}};
  Boxed<Rec> copy = a;
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy, a);
  copy->Values.push_back(3);  // a deep copy: the original keeps its value
  EXPECT_EQ(a->Values, (std::vector<int>{1, 2}));
  EXPECT_NE(copy, a);
  EXPECT_NE(a, empty);
  EXPECT_TRUE(a == (Rec{.Name = "a", .Values = {1, 2}}));

  // Both sides hold a value here, so this assigns into the existing Rec instead of allocating a
  // new one.
  copy = a;
  EXPECT_EQ(copy, a);
  copy = std::nullopt;
  EXPECT_FALSE(copy);
  copy.emplace(Rec{.Name = "b"});
  EXPECT_EQ(copy.value().Name, "b");
  copy.reset();
  EXPECT_EQ(copy.value_or(Rec{.Name = "none"}).Name, "none");

  const std::optional<Rec> plain = a;
  EXPECT_EQ(plain, (Rec{.Name = "a", .Values = {1, 2}}));
  EXPECT_EQ(Boxed<Rec>(plain), a);
}

TEST(Boxed, ReadsOverLikeAnOptional) {
  Boxed<Rec> v = Rec{.Name = "kept", .Values = {7}};
  // Present keys replace, absent ones keep the held value.
  ASSERT_TRUE(ReadJSONValue(ordered_json::parse(R"({"values":[1]})"), v));
  EXPECT_EQ(*v, (Rec{.Name = "kept", .Values = {1}}));
  // A wrong type fails and leaves the value as it was.
  EXPECT_FALSE(ReadJSONValue(ordered_json::parse(R"({"name":3})"), v));
  EXPECT_EQ(v->Name, "kept");
  ASSERT_TRUE(ReadJSONValue(ordered_json(nullptr), v));
  EXPECT_FALSE(v);
  // The box was emptied just above, so reading starts from a fresh Rec and Values ends up empty,
  // not {1}.
  ASSERT_TRUE(ReadJSONValue(ordered_json::parse(R"({"name":"new"})"), v));
  EXPECT_EQ(*v, (Rec{.Name = "new"}));
}

TEST(Indirect, AlwaysHoldsAValue) {
  Indirect<Rec> empty;
  EXPECT_EQ(*empty, Rec{});
  Indirect<Rec> a = Rec{.Name = "a"};
  Indirect<Rec> copy = a;
  copy->Name = "changed";
  EXPECT_EQ(a->Name, "a");
  EXPECT_NE(copy, a);
  Indirect<Rec> moved = std::move(a);
  EXPECT_EQ(moved->Name, "a");
  // as_const selects the const get(), which returns the shared empty T and leaves the null pointer
  // alone; a plain *a would allocate.
  EXPECT_EQ(*std::as_const(a), Rec{});  // NOLINT: a moved-from one reads as empty
  EXPECT_EQ(a, empty);                  // NOLINT
  // The pointer is still null, so get() first allocates a default Rec for the assignment to write
  // into.
  a = Rec{.Name = "again"};             // NOLINT
  EXPECT_EQ(a->Name, "again");
}

}  // namespace
}  // namespace quarn
