// The helpers every management handler shares: errors, decoders, the raw global settings
// object and the handling of secrets.
#include <algorithm>
#include <cassert>
#include <mutex>
#include <optional>

#include "internal/acp/manage/manage.hpp"
#include "internal/config/catalogue.hpp"
#include "internal/config/resolve.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

// The last resort for a handler that returns without answering. Debug builds stop at the
// assertion; with assertions compiled out, the client still receives internal_error instead of
// waiting for a reply.
Reply::~Reply() {
  assert(answered_ && "management handler returned without answering");
  if (!answered_) {
    Error(manageRPCError(rpc::kServerError, "management handler gave no answer", "internal_error"));
  }
}

// The first answer wins: a second one trips the assertion, or is dropped where assertions are off.
// The flag is set before the write and the write's outcome is ignored, so a failed write also
// counts as answered and is not tried again.
void Reply::Result(const ordered_json& result) {
  assert(!answered_ && "management request answered twice");
  if (answered_) return;
  answered_ = true;
  (void)host_.writeResponse(id_, result, std::nullopt);
}

void Reply::Error(const rpc::RPCError& err) {
  assert(!answered_ && "management request answered twice");
  if (answered_) return;
  answered_ = true;
  (void)host_.writeResponse(id_, nullptr, err);
}

// The error data starts with code, and the members of extra follow. An extra member itself called
// code would replace error_code, so callers must not use that key. An extra that is not an object
// adds nothing.
rpc::RPCError manageRPCError(int code, std::string message, std::string_view error_code,
                             const ordered_json& extra) {
  ordered_json data = ordered_json::object();
  data["code"] = std::string(error_code);
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) data[key] = value;
  }
  return rpc::RPCError{code, std::move(message), std::move(data)};
}

rpc::RPCError settingsUnavailable(const quarn::Error& err) {
  return manageRPCError(rpc::kServerError, err.message(), "settings_unavailable");
}

// Keeps absent apart from cleared. Blank text gives the default value, null gives an empty string
// marked as given, and "a" gives a, also marked. A patch can thus tell a field to leave alone from
// one to empty.
Result<OptionalString> manageDecodeOptionalString(std::string_view raw) {
  raw = TrimASCIISpace(raw);
  if (raw.empty()) return OptionalString{};
  if (raw == "null") return OptionalString{"", true};
  auto text = rpc::DecodeJSONString(raw);
  if (!text) return Fail("value must be a string");
  return OptionalString{std::move(*text), true};
}

// Unlike the string decoder, null is refused here; blank text alone means not given.
Result<OptionalBool> manageDecodeOptionalBool(std::string_view raw) {
  raw = TrimASCIISpace(raw);
  if (raw.empty()) return OptionalBool{};
  if (raw == "true") return OptionalBool{true, true};
  if (raw == "false") return OptionalBool{false, true};
  return Fail("value must be a boolean");
}

// Opens one level only. Member values stay as trimmed raw text, so nested content is not
// interpreted here. When a key is repeated, the later value replaces the earlier one.
std::optional<RawObject> DecodeRawObject(std::string_view raw) {
  auto members = rpc::ObjectMembers(raw);
  if (!members) return std::nullopt;
  RawObject out;
  for (auto& [key, value] : *members) {
    out.insert_or_assign(std::move(key), RawJSON(std::string(TrimASCIISpace(value))));
  }
  return out;
}

ordered_json EncodeRawObject(const RawObject& object) {
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : object) out[key] = value;
  return out;
}

// Gives back the text a raw value carries and serialises an ordinary one, so callers can parse the
// result without knowing which kind they hold.
std::string RawText(const ordered_json& value) {
  if (auto text = RawJSONText(value)) return std::string(*text);
  return WriteJSON(value);
}

// Returns a pointer into the object, good while that member stays in place. If several keys differ
// from the name in case and none is exact, the last one in iteration order is returned.
const ordered_json* FindRawMemberFold(const RawObject& object, std::string_view name) {
  const std::string wanted = ToLowerASCII(name);
  const ordered_json* found = nullptr;
  for (const auto& [key, value] : object) {
    if (key.size() == name.size() && ToLowerASCII(key) == wanted) {
      // An exact match wins over one that differs in case.
      if (key == name) return &value;
      found = &value;
    }
  }
  return found;
}

std::expected<RawObject, rpc::RPCError> manageDecodeWhitelist(
    std::string_view raw, const std::set<std::string, std::less<>>& allowed,
    std::string_view rejection_code) {
  raw = TrimASCIISpace(raw);
  // Missing and null params count as an empty object; whether that is acceptable is left to the
  // handler.
  if (raw.empty() || raw == "null") return RawObject{};
  auto object = DecodeRawObject(raw);
  if (!object) {
    return std::unexpected(
        manageRPCError(rpc::kInvalidParams, "params must be a JSON object", "invalid_params"));
  }
  std::vector<std::string> rejected;
  for (const auto& [key, value] : *object) {
    // Compared byte for byte, so an allowed name in another case is rejected too.
    if (!allowed.contains(key)) rejected.push_back(key);
  }
  if (rejected.empty()) return std::move(*object);
  // Sorted so that the field named in the message does not depend on the order of the request:
  // {"z":1,"b":2} with neither allowed reports b, with both listed under rejected.
  std::sort(rejected.begin(), rejected.end());
  ordered_json allowed_list = ordered_json::array();
  for (const auto& name : allowed) allowed_list.push_back(name);
  return std::unexpected(manageRPCError(
      rpc::kInvalidParams, Sprintf("field %q is not allowed", rejected.front()), rejection_code,
      {{"field", rejected.front()}, {"rejected", rejected}, {"allowed", allowed_list}}));
}

namespace {

// The loader sets a global file that does not parse aside as a backup; an editor's call must
// fail and leave the user's file where it is instead. A settled version of the file that was
// looked at already needs no second look.
Status CheckGlobalSettingsObject(const std::optional<config::FileVersion>& version) {
  // Shared by all calls in the process. The mutex guards the remembered version and is not held
  // while the file is read, so two threads may both do the check, which costs time but gives the
  // same kind of result.
  static std::mutex mu;
  static std::optional<config::FileVersion> checked;
  if (version && version->settled) {
    std::lock_guard lock(mu);
    if (checked == version) return Ok();
  }
  if (auto raw = manageRawGlobalSettings(); !raw) return Fail(raw.error());
  std::lock_guard lock(mu);
  // Only a settled version is remembered. Otherwise the memory is cleared, and the next call reads
  // the file again.
  checked = version && version->settled ? version : std::nullopt;
  return Ok();
}

}  // namespace

Result<config::Settings> manageSettings() {
  // One look at the global file serves the check and the load.
  std::string path = config::GlobalSettingsPath();
  const std::optional<config::FileVersion> version = config::StatFileVersion(path);
  // Must come before the load, because the loader would move a file that does not parse out of the
  // user's way.
  if (auto st = CheckGlobalSettingsObject(version); !st) {
    return Fail(Wrap(st.error(), "load settings"));
  }
  // Hands the loader the version taken before the check, so both steps work from the same look at
  // the file.
  auto loaded = config::LoadSettingsAfterGlobalLook(std::move(path), version);
  if (!loaded) return Fail(Wrap(loaded.error(), "load settings"));
  return std::move(loaded->settings);
}

Result<RawObject> manageRawGlobalSettings() {
  auto data = ReadFile(config::GlobalSettingsPath());
  if (!data) {
    // No file yet is the same as no settings. Other read errors are reported, so an unreadable
    // file is not mistaken for an empty one.
    if (IsError(data.error(), kNotExist)) return RawObject{};
    return Fail(Errorf("read global settings: %w", data.error()));
  }
  const std::string_view text = TrimASCIISpace(*data);
  if (text.empty() || text == "null") return RawObject{};
  if (auto object = DecodeRawObject(text)) return std::move(*object);
  // Reached only when the text is not a usable object. The second parse serves the message: a
  // syntax error gives the parser's words, and valid JSON of another kind, such as [], gives its
  // type name.
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(Errorf("parse global settings: %w", parsed.error()));
  return Fail(Sprintf("parse global settings: expected an object, got %s", JSONTypeName(*parsed)));
}

// Runs the edit on a decoded copy of one member and stores it afterwards, so a failed decode or
// edit leaves raw as it was. A member that is missing, blank or null starts as an empty object,
// and it is written back as {} if the edit adds nothing.
Status manageMergeRawObject(RawObject& raw, std::string_view member,
                            const std::function<Status(RawObject&)>& edit) {
  RawObject inner;
  if (auto it = raw.find(member); it != raw.end()) {
    const std::string text = RawText(it->second);
    const std::string_view trimmed = TrimASCIISpace(text);
    if (!trimmed.empty() && trimmed != "null") {
      auto decoded = DecodeRawObject(trimmed);
      if (!decoded) {
        return Fail(Sprintf("parse settings key %s: %s", member,
                            ParseJSON(trimmed) ? std::string("expected an object")
                                               : ParseJSON(trimmed).error().message()));
      }
      inner = std::move(*decoded);
    }
  }
  QUARN_TRY(edit(inner));
  raw.insert_or_assign(std::string(member), EncodeRawObject(inner));
  return Ok();
}

// An id counts as known if the settings configure it or if it is built in.
bool manageProviderKnown(const config::Settings& settings, std::string_view id) {
  if (settings.providers.contains(id)) return true;
  return config::BuiltinProviders().contains(id);
}

// Tells a literal secret from text that is not one itself: blank text and text starting with "${"
// or "!" do not count. "${MY_KEY}" is therefore neither masked for display nor searched for when
// redacting.
bool manageSecretUsable(std::string_view text) {
  text = TrimSpace(text);
  return !text.empty() && !text.starts_with("${") && !text.starts_with("!");
}

std::string MaskKeyText(std::string_view key) {
  // Short keys would be mostly revealed by their ends.
  if (key.size() < 16) return "***";
  return std::string(key.substr(0, 3)) + "***" + std::string(key.substr(key.size() - 3));
}

// Returns nullopt, not a mask, when no literal key resolves, so callers can tell "none" from
// "hidden".
std::optional<std::string> manageMaskedKey(const config::Settings& settings,
                                           std::string_view provider_id) {
  const std::string key = config::ResolveKey(settings, provider_id);
  if (!manageSecretUsable(key)) return std::nullopt;
  return MaskKeyText(key);
}

void RedactSecretValue(std::string& text, std::string_view secret) {
  // Secrets of three characters or fewer are skipped, as they would match inside ordinary words
  // and blot out the message.
  if (!manageSecretUsable(secret) || secret.size() <= 3) return;
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "***");
    // Steps over the three stars just written, so the search goes on behind the replacement and is
    // sure to move forward.
    pos += 3;
  }
}

// Works on a copy, one secret after another: the keys of the configured providers, the image
// generation token, then the skill market tokens. Without settings there is nothing to look for
// and the text comes back unchanged. A new kind of secret in the settings needs its own pass here.
std::string manageRedactSecrets(std::string_view text, const config::Settings* settings) {
  std::string out(text);
  if (settings == nullptr || out.empty()) return out;
  for (const auto& [id, entry] : settings->providers)
    RedactSecretValue(out, config::ResolveKey(*settings, id));
  RedactSecretValue(out, config::ResolveImageGenerationToken(settings));
  for (const auto& market : settings->skillHub.markets) RedactSecretValue(out, market.apiToken);
  return out;
}

std::string MaskURLPassword(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme_end + 3;
  // The authority ends at the first slash, question mark or hash, which keeps an @ in the path or
  // query from being taken for the end of the login.
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  // The last @ is used, so a password that contains one is covered whole: u:a@b@h turns into
  // u:***@h.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // Searched left of the @ only, so the colon before a port is not mistaken for the one before a
  // password. The first colon ends the user name; later ones belong to the password.
  const std::size_t colon = authority.substr(0, at).find(':');
  // A user name alone, or a colon with nothing after it, has no password to hide.
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace quarn::acp::manage
