// The skills an editor sees for a project directory, and switching one on or off for every
// session of the server at once.
#include <algorithm>

#include "internal/acp/manage/manage.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/skills/manager.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

// Shared by list and set. List reads only cwd, so a name or enabled value there has no effect
// beyond having to be of the right type.
struct SkillsRequest {
  std::string cwd;
  std::string name;
  // Optional so that set can tell "not sent" from false, which is a real request to switch the
  // skill off.
  std::optional<bool> enabled;
};

// The lenient request record; none when the params are not an object of the right types.
std::optional<SkillsRequest> DecodeSkillsRequest(std::string_view raw) {
  SkillsRequest out;
  raw = TrimASCIISpace(raw);
  // Gives an empty record: list then uses the default directory, and set reports its missing
  // fields.
  if (raw == "null") return out;
  auto object = DecodeRawObject(raw);
  if (!object) return std::nullopt;
  for (auto [key, target] : {std::pair{"cwd", &out.cwd}, std::pair{"name", &out.name}}) {
    if (const ordered_json* value = FindRawMemberFold(*object, key)) {
      auto decoded = manageDecodeOptionalString(RawText(*value));
      // One member of the wrong type rejects the whole request; nothing half read reaches a
      // handler.
      if (!decoded) return std::nullopt;
      *target = std::move(decoded->value);
    }
  }
  if (const ordered_json* value = FindRawMemberFold(*object, "enabled")) {
    const std::string text = RawText(*value);
    // A null is treated like an absent member, so set answers that enabled is required.
    if (TrimASCIISpace(text) != "null") {
      auto decoded = manageDecodeOptionalBool(text);
      if (!decoded) return std::nullopt;
      out.enabled = decoded->value;
    }
  }
  return out;
}

rpc::RPCError SkillsUnavailable(const Error& err) {
  return manageRPCError(rpc::kInvalidParams, err.message(), "skills_unavailable");
}

}  // namespace

// Builds and loads a new manager on every call, so edits on disk show up at once. The directory is
// returned with it because the caller may have sent none, and the list answer reports the one
// really used.
Result<std::pair<std::shared_ptr<skills::Manager>, std::string>> manageSkillsManager(
    Host& host, std::string_view requested_cwd) {
  std::string dir(TrimSpace(requested_cwd));
  if (dir.empty()) dir = host.manageWorkDir();
  // The server's own working directory has to pass the same test as a requested one.
  if (dir.empty() || !dir.starts_with('/')) return Fail("cwd must be an absolute path");
  config::Settings settings = QUARN_TRY(manageSettings());
  auto mgr = skills::NewManagerWithProjectDirs(settings.GetGlobalSkillsDir(),
                                               skills::ProjectSkillDirs(dir));
  // Unreadable directories only warn; the catalogue lists what loaded.
  (void)mgr->Load();
  return std::pair{std::move(mgr), std::move(dir)};
}

void handleManageSkillsList(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  SkillsRequest request;
  // Missing params are fine here: the default record lists the server's working directory.
  if (!TrimASCIISpace(req.Params).empty()) {
    auto decoded = DecodeSkillsRequest(req.Params);
    if (!decoded) {
      return reply.Error(manageRPCError(rpc::kInvalidParams, "invalid params", "invalid_params"));
    }
    request = std::move(*decoded);
  }
  auto catalogue = manageSkillsManager(host, request.cwd);
  if (!catalogue) return reply.Error(SkillsUnavailable(catalogue.error()));
  const auto& [mgr, dir] = *catalogue;
  ordered_json views = ordered_json::array();
  for (const skills::Skill& skill : mgr->ListAll()) {
    // The name decides the enabled flag, so two listed skills with the same name show the same
    // state.
    views.push_back({{"name", skill.Name},
                     {"description", skill.Description},
                     {"source", skill.Source},
                     {"enabled", !mgr->IsSkillDisabled(skill.Name)}});
  }
  reply.Result({{"cwd", dir}, {"skills", std::move(views)}});
}

// Works in a fixed order: check the request, read the stored list, confirm the skill exists, save
// the new list, then hand it to the host. Nothing is written until every check has passed.
void handleManageSkillsSet(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  const auto required = [] {
    return manageRPCError(rpc::kInvalidParams, "name and enabled are required", "invalid_params");
  };
  if (TrimASCIISpace(req.Params).empty()) return reply.Error(required());
  auto request = DecodeSkillsRequest(req.Params);
  if (!request) return reply.Error(required());
  const std::string name(TrimSpace(request->name));
  // Tests whether enabled was given, not its value; false is valid and goes on.
  if (name.empty() || !request->enabled) return reply.Error(required());
  const bool enable = *request->enabled;

  // The stored list is checked before the catalogue loads the settings: the loader would set
  // a file with a malformed "skills" value aside, and this call must leave it where it is.
  auto raw = manageRawGlobalSettings();
  if (!raw) {
    return reply.Error(
        manageRPCError(rpc::kServerError, raw.error().message(), "settings_unavailable"));
  }
  // Stays empty when "skills" is missing, blank or null, or has no disabled list; all of these
  // mean that no skill is switched off.
  std::vector<std::string> old_list;
  if (auto it = raw->find("skills"); it != raw->end()) {
    const std::string text = RawText(it->second);
    const std::string_view trimmed = TrimASCIISpace(text);
    if (!trimmed.empty()) {
      // Holds the first thing found wrong with the stored value. Any fault ends the call below, so
      // a list that was read only in part is not saved back over the user's file.
      std::optional<std::string> fault;
      auto parsed = ParseJSON(trimmed);
      if (!parsed) {
        fault = parsed.error().message();
      } else if (parsed->is_object()) {
        if (auto d = parsed->find("disabled"); d != parsed->end() && !d->is_null()) {
          if (!d->is_array()) {
            fault = "disabled must be an array of strings";
          } else {
            for (const auto& entry : *d) {
              if (!entry.is_string()) {
                fault = "disabled must be an array of strings";
                break;
              }
              old_list.push_back(entry.get<std::string>());
            }
          }
        }
      } else if (!parsed->is_null()) {
        fault = Sprintf("expected an object, got %s", JSONTypeName(*parsed));
      }
      if (fault) {
        return reply.Error(manageRPCError(rpc::kServerError,
                                          Sprintf("parse skills settings: %s", *fault),
                                          "settings_unavailable"));
      }
    }
  }

  auto catalogue = manageSkillsManager(host, request->cwd);
  if (!catalogue) return reply.Error(SkillsUnavailable(catalogue.error()));
  bool known = false;
  for (const skills::Skill& skill : catalogue->first->ListAll())
    known = known || skill.Name == name;
  // Applies to switching on as well as off, and is judged by the skills of the directory in this
  // request, though the saved list is global.
  if (!known) {
    return reply.Error(manageRPCError(rpc::kServerError, Sprintf("skill %q is not available", name),
                                      "skill_not_found"));
  }

  // Rebuilds the list, cleaning up old entries on the way. From [" b ", "a", "b", ""], disabling c
  // gives b, a, then c, sorted to a, b, c; enabling b instead leaves only a.
  std::vector<std::string> next;
  for (const std::string& entry : old_list) {
    std::string trimmed(TrimSpace(entry));
    // Compares the trimmed entry, so a stored " b " is also removed when b is enabled.
    if (trimmed.empty() || (enable && trimmed == name)) continue;
    if (std::find(next.begin(), next.end(), trimmed) != next.end()) continue;
    next.push_back(std::move(trimmed));
  }
  // Disabling a skill that is already disabled adds no second entry, so repeating the call gives
  // the same list.
  if (!enable && std::find(next.begin(), next.end(), name) == next.end()) next.push_back(name);
  std::sort(next.begin(), next.end());

  ordered_json list = ordered_json::array();
  for (const auto& entry : next) list.push_back(entry);
  config::SettingsPatch patch;
  // An empty list is patched as no value at all, not as an object with an empty array.
  if (next.empty()) {
    patch["skills"] = std::nullopt;
  } else {
    patch["skills"] = ordered_json{{"disabled", list}};
  }
  // Saved before the host is told: if the write fails, the running sessions keep the state that is
  // still on disk.
  if (Status saved = config::SaveGlobalSettingsPatch(patch); !saved) {
    return reply.Error(
        manageRPCError(rpc::kServerError, saved.error().message(), "settings_save_failed"));
  }
  host.SetDisabledSkills(next);
  // The list can be moved here because the patch took its own copy.
  reply.Result({{"name", name}, {"enabled", enable}, {"skillsDisabled", std::move(list)}});
}

}  // namespace quarn::acp::manage
