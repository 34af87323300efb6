// The environment page: the names of env.json's variables (never their values), and a patch
// of names to set and to unset, checked entry by entry before the one save.
#include "internal/config/env.hpp"

#include <algorithm>

#include "internal/acp/manage/application.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

using EnvVars = std::map<std::string, std::string, std::less<>>;

// Both the get and the patch handler answer with this view, so a patch does not echo the values it
// was given. An entry holding A=x becomes {"name":"A","valueConfigured":true}; the flag reports
// that the name is present, and is true for an empty value as well.
ordered_json manageEnvViewFromConfig(const config::EnvConfig& env) {
  ordered_json variables = ordered_json::array();
  // The map keeps its names in byte order.
  for (const auto& [name, value] : env.Vars) {
    variables.push_back({{"name", name}, {"valueConfigured", true}});
  }
  return {{"variables", std::move(variables)}};
}

// Puts the offending member into the error data as field, and the zero-based entry position as
// index. The index is left out when the list as a whole is refused.
rpc::RPCError EnvFieldInvalid(std::string_view field, std::string message,
                              std::optional<std::size_t> index = std::nullopt,
                              std::string_view code = "env_field_invalid") {
  ordered_json extra = {{"field", std::string(field)}};
  if (index) extra["index"] = *index;
  return manageRPCError(rpc::kInvalidParams, std::move(message), code, extra);
}

// The trimmed name of entry `index` of `list` ("set" or "unset"), checked and not repeated.
std::expected<std::string, rpc::RPCError> EnvCheckedName(std::string_view list,
                                                         std::string_view name, std::size_t index,
                                                         const std::set<std::string>& earlier) {
  // The name is validated as sent and trimmed afterwards, so the duplicate test and the stored key
  // use one form.
  if (auto st = config::ValidateEnvName(name); !st) {
    return std::unexpected(EnvFieldInvalid(
        list, Sprintf("%s[%d]: %s", list, index, st.error().message()), index, "env_name_invalid"));
  }
  std::string trimmed(TrimSpace(name));
  // A repeat is refused instead of letting the later entry win. The caller must add each accepted
  // name to its set, since this function only looks.
  if (earlier.contains(trimmed)) {
    return std::unexpected(
        EnvFieldInvalid(list, Sprintf("%s[%d]: duplicate name %q", list, index, trimmed), index,
                        "env_name_duplicate"));
  }
  return trimmed;
}

// Member names of one entry match without regard to letter case, as the request records do.
std::expected<std::pair<std::string, std::string>, rpc::RPCError> manageEnvDecodeEntry(
    const ordered_json& entry, std::size_t index) {
  const auto only = [&] {
    return EnvFieldInvalid("set", "each set entry may contain only name and value", index);
  };
  const auto required = [&] {
    return EnvFieldInvalid("set", "each set entry requires name and value strings", index);
  };
  // A null entry is told what it lacks, while another non-object, such as a number, is told what
  // an entry may contain.
  if (entry.is_null()) return std::unexpected(required());
  if (!entry.is_object()) return std::unexpected(only());
  // Unknown members are looked for before missing ones: {"name":"A","x":1} is refused for x, not
  // for the absent value.
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string key = ToLowerASCII(it.key());
    if (key != "name" && key != "value") return std::unexpected(only());
  }
  const ordered_json* name = FindKeyFold(entry, "name");
  const ordered_json* value = FindKeyFold(entry, "value");
  // Both members must be strings, but an empty value string passes.
  if (name == nullptr || value == nullptr || !name->is_string() || !value->is_string()) {
    return std::unexpected(required());
  }
  return std::pair{name->get<std::string>(), value->get<std::string>()};
}

// A null pointer means the member was not sent and gives an empty map. A member sent as null is
// different: it parses to something that is no array and is refused.
std::expected<EnvVars, rpc::RPCError> manageEnvDecodeSet(const ordered_json* raw) {
  EnvVars out;
  if (raw == nullptr) return out;
  // Members of the decoded params hold raw JSON text, so the list has to be parsed here before its
  // entries can be walked.
  auto list = ParseJSON(RawText(*raw));
  if (!list || !list->is_array()) {
    return std::unexpected(EnvFieldInvalid("set", "set must be an array of {name, value} objects"));
  }
  std::set<std::string> seen;
  for (std::size_t index = 0; index < list->size(); ++index) {
    auto entry = manageEnvDecodeEntry((*list)[index], index);
    if (!entry) return std::unexpected(entry.error());
    auto name = EnvCheckedName("set", entry->first, index, seen);
    if (!name) return std::unexpected(name.error());
    // The name is copied into the set before the next line moves it into the result; swapped, the
    // set would record a moved-from string and miss repeats.
    seen.insert(*name);
    out.emplace(std::move(*name), std::move(entry->second));
  }
  return out;
}

// Works like the set decoder, with plain strings for entries. The vector keeps the order of the
// request.
std::expected<std::vector<std::string>, rpc::RPCError> manageEnvDecodeUnset(
    const ordered_json* raw) {
  std::vector<std::string> out;
  if (raw == nullptr) return out;
  auto list = ParseJSON(RawText(*raw));
  if (!list || !list->is_array()) {
    return std::unexpected(EnvFieldInvalid("unset", "unset must be an array of variable names"));
  }
  std::set<std::string> seen;
  for (std::size_t index = 0; index < list->size(); ++index) {
    const ordered_json& entry = (*list)[index];
    // Checked before get, which throws on a value that is not a string.
    if (!entry.is_string()) {
      return std::unexpected(EnvFieldInvalid("unset", "unset must contain only names", index));
    }
    auto name = EnvCheckedName("unset", entry.get<std::string>(), index, seen);
    if (!name) return std::unexpected(name.error());
    seen.insert(*name);
    out.push_back(std::move(*name));
  }
  return out;
}

}  // namespace

// Uses the lenient loader and has no error answer of its own, unlike the patch, which must not
// write over a file it could not read.
void handleManageEnvGet(Host&, const rpc::rpcRequest&, Reply& reply) {
  reply.Result(manageEnvViewFromConfig(config::LoadEnv()));
}

// Everything about the request is checked before env.json is read, so a bad request cannot change
// the file. The order is allowed members, presence, entries, emptiness, then names found in both
// lists.
void handleManageEnvPatch(Host&, const rpc::rpcRequest& req, Reply& reply) {
  auto params = manageDecodeWhitelist(req.Params, {"set", "unset"}, "env_field_not_allowed");
  if (!params) return reply.Error(params.error());
  const auto nothing = [] {
    return manageRPCError(rpc::kInvalidParams, "set or unset must contain at least one variable",
                          "invalid_params");
  };
  // An exact lookup is enough, because the whitelist has already refused spellings that differ in
  // case.
  const auto member = [&](std::string_view name) -> const ordered_json* {
    auto it = params->find(name);
    return it == params->end() ? nullptr : &it->second;
  };
  if (member("set") == nullptr && member("unset") == nullptr) return reply.Error(nothing());
  auto set = manageEnvDecodeSet(member("set"));
  if (!set) return reply.Error(set.error());
  auto unset = manageEnvDecodeUnset(member("unset"));
  if (!unset) return reply.Error(unset.error());
  // Catches lists that were sent but are empty, such as {"set":[]}, which the presence test above
  // lets through.
  if (set->empty() && unset->empty()) return reply.Error(nothing());
  // The first such name in byte order, so the answer does not depend on the request's order.
  std::vector<std::string> sorted_unset = *unset;
  std::sort(sorted_unset.begin(), sorted_unset.end());
  for (const auto& name : sorted_unset) {
    // With set holding A and B and unset listing B then A, the sorted copy makes A the name
    // reported.
    if (!set->contains(name)) continue;
    return reply.Error(manageRPCError(rpc::kInvalidParams,
                                      Sprintf("name %q cannot appear in both set and unset", name),
                                      "env_name_conflict", {{"name", name}}));
  }

  // A file that exists but does not read back would be replaced by the patch alone.
  auto env = config::LoadEnvStrict();
  if (!env) {
    return reply.Error(manageRPCError(
        rpc::kServerError,
        Sprintf("parse env.json: %s (the file was left unchanged)", env.error().message()),
        "env_save_failed"));
  }
  if (auto st = env->ApplyPatch(*set, *unset); !st) {
    return reply.Error(manageRPCError(rpc::kServerError, st.error().message(), "env_save_failed"));
  }
  // Built from the patched object in memory, with no second load.
  reply.Result(manageEnvViewFromConfig(*env));
}

}  // namespace quarn::acp::manage
