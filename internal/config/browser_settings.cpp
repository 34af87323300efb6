/*
 * Reads the optional browser section of the global settings file in steps: read with a size limit,
 * parse, find the member, copy its fields. Each failing step wraps the underlying error with the
 * name of the stage that failed.
 */
#include "internal/config/browser_settings.hpp"

#include "internal/config/settings_files.hpp"
#include "internal/config/settings_json.hpp"
#include "internal/util/bounded_read.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::config {
namespace {

Status readBrowserMember(const ordered_json& member, BrowserSettings& out) {
  // An explicit null counts as a missing member, so the defaults in out stay untouched.
  if (member.is_null()) return Ok();
  if (!member.is_object()) {
    return Fail("expected an object, got " + std::string(JSONTypeName(member)));
  }
  QUARN_TRY(ReadField(member, "executablePath", out.executablePath));
  QUARN_TRY(ReadField(member, "args", out.args));
  return Ok();
}

}  // namespace

Result<BrowserSettings> LoadGlobalBrowserSettings() {
  const std::string path = GlobalSettingsPath();
  auto data = ReadFileLimited(path);
  if (!data) {
    // Only a missing file yields defaults; a permission failure, for example, is still reported,
    // so settings are not dropped silently.
    if (IsError(data.error(), kNotExist)) return BrowserSettings{};
    return Fail(Errorf("read global settings %s: %w", path, data.error()));
  }
  auto document = ParseSettingsJSON(*data, path);
  if (!document) return Fail(Errorf("parse global settings: %w", document.error()));
  BrowserSettings out;
  if (const ordered_json* member = FindKeyFold(*document, "browser")) {
    if (Status read = readBrowserMember(*member, out); !read) {
      return Fail(Errorf("parse global settings: %w", Wrap(read.error(), "field \"browser\"")));
    }
  }
  return out;
}

}  // namespace quarn::config
