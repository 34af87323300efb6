/*
 * Reads typed fields out of a JSON object for the service's messages. The four readers go through
 * wireFind, which settles what counts as absent, and then check the type themselves. Type errors
 * start with the key, so a caller can tell which field was wrong.
 */
#include "internal/messaging/wechat/wire.hpp"

#include "internal/util/sprintf.hpp"

namespace quarn::messaging::wechat::wire {

namespace {
// A parent that is not an object reads as if the key were absent. The pointer refers into the
// caller's JSON, so what Object and Array return is valid only while that document lives
// unchanged.
const ordered_json* wireFind(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

Result<std::string> String(const ordered_json& object, std::string_view key) {
  const ordered_json* v = wireFind(object, key);
  if (!v) return std::string();
  if (!v->is_string()) return Fail(Errorf("%s: expected a string", key));
  return v->get<std::string>();
}

Result<int64_t> Int(const ordered_json& object, std::string_view key) {
  const ordered_json* v = wireFind(object, key);
  if (!v) return int64_t{0};
  auto n = GetInt(*v);
  if (!n) return Fail(Errorf("%s: %w", key, n.error()));
  return *n;
}

Result<const ordered_json*> Object(const ordered_json& object, std::string_view key) {
  const ordered_json* v = wireFind(object, key);
  if (!v) return static_cast<const ordered_json*>(nullptr);
  if (!v->is_object()) return Fail(Errorf("%s: expected an object", key));
  return v;
}

Result<const ordered_json*> Array(const ordered_json& object, std::string_view key) {
  const ordered_json* v = wireFind(object, key);
  if (!v) return static_cast<const ordered_json*>(nullptr);
  if (!v->is_array()) return Fail(Errorf("%s: expected an array", key));
  return v;
}

}  // namespace quarn::messaging::wechat::wire
