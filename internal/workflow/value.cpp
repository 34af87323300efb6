/*
 * Turns workflow values into text and gives access to the engine records they hold. ValueText
 * picks a rule by the alternative held, calls itself for the items of lists and maps, and hands
 * doubles to FormatFloatText. Nodes and expressions are shown by kind, without their children or
 * arguments.
 */
#include "internal/workflow/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quarn::workflow {

// Null both when another alternative is held and when the held pointer is null. The result is
// borrowed: it stays valid only while some shared_ptr owns the node.
const jsNode* Value::Node() const {
  const auto* node = std::get_if<std::shared_ptr<const jsNode>>(&v);
  return node ? node->get() : nullptr;
}

const jsExpr* Value::Expr() const {
  const auto* expr = std::get_if<std::shared_ptr<const jsExpr>>(&v);
  return expr ? expr->get() : nullptr;
}

std::string FormatFloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Zero compares equal to negative zero, so the sign has to be read from its bit.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest round-trip digits, read back out of scientific form.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string sci(buf, end);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  // atoi accepts the sign, so "+06" gives 6 and "-05" gives -5.
  const int exponent = std::atoi(sci.c_str() + e + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out = negative ? "-" : "";
  // 1500000 has digits "15" and exponent 6, giving "1.5e+06"; the exponent is padded to two
  // digits.
  if (exponent < -4 || exponent >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += "0";
    out += std::to_string(magnitude);
    return out;
  }
  if (exponent < 0) {
    // 0.00015 has digits "15" and exponent -4, so three zeros follow the point.
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    return out;
  }
  const size_t whole = static_cast<size_t>(exponent) + 1;
  // 1500 has digits "15" and four whole places, so two zeros are appended; 1234.5 is split after
  // its fourth digit.
  if (digits.size() <= whole) {
    out += digits + std::string(whole - digits.size(), '0');
  } else {
    out += digits.substr(0, whole) + "." + digits.substr(whole);
  }
  return out;
}

std::string ValueText(const Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatFloatText(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const ValueList& list) const {
      std::string out = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += " ";
        out += ValueText(list[i]);
      }
      return out + "]";
    }
    // std::map iterates in key order, so equal maps give equal text whatever order they were
    // filled in.
    std::string operator()(const ValueMap& map) const {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : map) {
        if (!first) out += " ";
        first = false;
        out += key + ":" + ValueText(item);
      }
      return out + "]";
    }
    std::string operator()(const std::shared_ptr<const jsNode>& node) const {
      return node ? "<workflow " + node->kind + " " + node->name + ">" : "<nil>";
    }
    std::string operator()(const std::shared_ptr<const jsExpr>& expr) const {
      return expr ? "<workflow expression " + expr->kind + ">" : "<nil>";
    }
    std::string operator()(const Callable&) const { return "<function>"; }
  };
  return std::visit(Visitor{}, value.v);
}

}  // namespace quarn::workflow
