// The values a workflow source hands back to the engine: exported script values, the node
// tree the global functions build and the deferred values resolved when a task starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarn::workflow {

struct jsNode;
struct jsExpr;
struct Value;

using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;
/// A script function that was exported; it cannot be called once its evaluation has ended.
struct Callable {
  friend bool operator==(const Callable&, const Callable&) = default;
};

/// An exported script value (the export rule): none, boolean, integer, double, text, list,
/// map, one of the engine's own records, or a function.
struct Value {
  std::variant<std::monostate, bool, int64_t, double, std::string, ValueList, ValueMap,
               std::shared_ptr<const jsNode>, std::shared_ptr<const jsExpr>, Callable>
      v;

  Value() = default;
  Value(bool b) : v(b) {}                                      // NOLINT: implicit
  Value(int64_t i) : v(i) {}                                   // NOLINT: implicit
  Value(int i) : v(int64_t{i}) {}                              // NOLINT: implicit
  Value(double d) : v(d) {}                                    // NOLINT: implicit
  Value(std::string s) : v(std::move(s)) {}                    // NOLINT: implicit
  Value(const char* s) : v(std::string(s)) {}                  // NOLINT: implicit
  Value(ValueList l) : v(std::move(l)) {}                      // NOLINT: implicit
  Value(ValueMap m) : v(std::move(m)) {}                       // NOLINT: implicit
  Value(std::shared_ptr<const jsNode> n) : v(std::move(n)) {}  // NOLINT: implicit
  Value(std::shared_ptr<const jsExpr> e) : v(std::move(e)) {}  // NOLINT: implicit

  bool IsNone() const { return std::holds_alternative<std::monostate>(v); }
  const std::string* Text() const { return std::get_if<std::string>(&v); }
  const ValueList* List() const { return std::get_if<ValueList>(&v); }
  const ValueMap* Map() const { return std::get_if<ValueMap>(&v); }
  const jsNode* Node() const;
  const jsExpr* Expr() const;
};

/// A node of the tree: kind "agent", "phase", "series" or "parallel". Immutable once the
/// evaluation that made it has returned; shared by the tree and any option value.
struct jsNode {
  std::string kind;
  std::string name;
  /// Agent options in the order the script listed them.
  std::vector<std::pair<std::string, Value>> opts;
  std::vector<std::shared_ptr<const jsNode>> children;
};

/// A deferred value: kind "result", "resultKey", "resultLatest", "results", "log" or
/// "concurrency", with the exported arguments of its call.
struct jsExpr {
  std::string kind;
  ValueList args;
};

/// The outcome of an evaluation: the last `workflow` call.
struct jsWorkflow {
  std::string name;
  int64_t concurrency = 0;
  std::vector<std::shared_ptr<const jsNode>> children;
};

/// The text rule: text unchanged, numbers in decimal (doubles in their shortest form),
/// "true"/"false", "<nil>", "[a b]", "map[k:v]".
std::string ValueText(const Value& value);
/// The shortest text of a double that reads back the same, in exponent form ("1.5e+06",
/// "1e-05") when the decimal exponent is below -4 or at least 6.
std::string FormatFloatText(double d);

}  // namespace quarn::workflow
