// The memory switch of the serve configuration, read from serve.json in both of its shapes.
// A stand-in for the serve configuration loader until the settings view can call it.
#include "internal/acp/manage/manage.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"

namespace quarn::acp::manage {

namespace {

// Lays one document over `enabled`: "memory"."enabled" (the same key in both shapes), then
// "features"."memory", which wins as it does when the serve configuration is loaded.
Status LayServeMemory(std::string_view data, bool& enabled) {
  auto doc = ParseJSON(data);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("serve configuration is not a JSON object");
  bool value = enabled;
  for (const auto& [section, key] :
       {std::pair<std::string_view, std::string_view>{"memory", "enabled"},
        {"features", "memory"}}) {
    const ordered_json* object = FindKeyFold(*doc, section);
    if (object == nullptr || object->is_null()) continue;
    if (!object->is_object()) return Fail("serve configuration section is not an object");
    const ordered_json* flag = FindKeyFold(*object, key);
    if (flag == nullptr || flag->is_null()) continue;
    if (!flag->is_boolean()) return Fail("serve configuration switch is not a boolean");
    value = flag->get<bool>();
  }
  enabled = value;
  return Ok();
}

Status LayServeFile(const std::string& path, bool& enabled) {
  auto data = ReadFile(path);
  if (!data) {
    if (IsError(data.error(), kNotExist)) return Ok();
    return Fail(data.error());
  }
  return LayServeMemory(*data, enabled);
}

}  // namespace

bool manageServeMemoryEnabled() {
  bool enabled = true;
  if (!LayServeFile(JoinPath(platform::ConfigDir(), "serve.json"), enabled)) return true;
  if (!LayServeFile(config::ProjectPathFor(".", {"serve.json"}), enabled)) return true;
  return enabled;
}

}  // namespace quarn::acp::manage
