// What an editor sees and sets of an open session: its modes, its option list, the two
// setters and the notifications after them, the slash commands, and skill activation.
#include <array>

#include "internal/acp/server/server.hpp"
#include "internal/skills/manager.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace {

// Lets an editor list and change the options of an open session. The two setters share one path:
// decode the params, find the session's record, apply the change under its mutation lease, then
// send the notifications and after them the answer. A failure in decoding, lookup or the change
// itself answers with an error and sends no notification. Values sent back are read from the
// runtime after the change, not echoed from the request. Slash commands come from a skills
// manager, and a prompt naming a skill rebuilds the session's resources with that skill added to
// the active ones.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kModes = {
    {{"agent", "Agent"}, {"plan", "Plan"}, {"yolo", "Yolo"}, {"os", "OS"}}};

// The texts a boolean option accepts, as the editors' own tools spell them.
std::optional<bool> ParseOptionBool(std::string_view text) {
  // The match is exact, so "yes", "tRUE" and "" give no value. Callers trim first.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Case matters: "thinking" becomes "thinking_level", while "Thinking" passes through unchanged and
// is left for the runtime to judge.
std::string OptionAlias(std::string id) {
  if (id == "thinking" || id == "thought_level") return "thinking_level";
  if (id == "websearch" || id == "web-search") return "web_search";
  return id;
}

// Blank or null params read as an empty object, so a success is always an object whose members can
// be looked up. Arrays, scalars and broken JSON fail.
Result<ordered_json> ParamsObject(std::string_view raw) {
  if (TrimASCIISpace(raw).empty()) return ordered_json::object();
  auto parsed = ParseJSON(raw);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return Fail("invalid params");
  return parsed->is_null() ? ordered_json::object() : std::move(*parsed);
}

// A member that must be a string when present; "" when absent or null.
Result<std::string> StringMember(const ordered_json& params, std::string_view key) {
  std::string out;
  QUARN_TRY(ReadField(params, key, out));
  return out;
}

// Runs of whitespace yield no empty words: " /skill  review " gives "/skill" and "review", so
// callers can rely on the word count.
std::vector<std::string> SplitPromptWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value; clearing it makes sure the next word starts
      // empty.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  // The last word has no whitespace after it to push it out of the loop.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

ordered_json OptionsJSON(const std::vector<hub::SessionConfigOption>& options) {
  ordered_json list = ordered_json::array();
  for (const auto& option : options) list.push_back(option);
  return list;
}

}  // namespace

// Without a runtime there is no current mode to name, so the result is empty rather than a list
// with nothing selected.
std::optional<ordered_json> sessionModes(const hub::SessionRuntime* runtime) {
  if (runtime == nullptr) return std::nullopt;
  ordered_json modes = ordered_json::array();
  for (const auto& [id, name] : kModes) modes.push_back({{"id", id}, {"name", name}});
  return ordered_json{{"currentModeId", runtime->ConfigSnapshot().Mode},
                      {"availableModes", std::move(modes)}};
}

Result<std::string> acpConfigValue(std::string_view raw_in, bool allow_empty) {
  const std::string_view raw = TrimASCIISpace(raw_in);
  auto parsed = ParseJSON(raw);
  // A null decodes as an empty text.
  if (parsed && (parsed->is_string() || parsed->is_null())) {
    std::string value = parsed->is_string() ? parsed->get<std::string>() : "";
    // Blankness is judged on the trimmed text, but the value is returned with its spaces: " high "
    // stays " high ".
    if (TrimSpace(value).empty() && !allow_empty) return Fail("config value must not be empty");
    return value;
  }
  // Compares the raw text, so the JSON booleans become "true" and "false", while 1 or an object
  // falls through to the error.
  if (raw == "true" || raw == "false") return std::string(raw);
  return Fail("config value must be a string or boolean");
}

void server::handleSetConfigOption(const rpc::rpcRequest& req) {
  const char* kRequired = "sessionId, configId, and value are required";
  auto params = ParamsObject(req.Params);
  std::string session_id, config_id;
  // Points at the member inside params, which is declared at function level so that it outlives
  // the pointer's last use.
  const ordered_json* value = nullptr;
  if (params) {
    auto sid = StringMember(*params, "sessionId");
    auto cid = StringMember(*params, "configId");
    if (sid && cid) {
      session_id = *sid;
      config_id = *cid;
      value = FindKeyFold(*params, "value");
    }
  }
  // Decoding failures also end here, because they leave the strings empty. An explicit null value
  // counts as present and goes on to acpConfigValue.
  if (TrimSpace(session_id).empty() || TrimSpace(config_id).empty() || value == nullptr) {
    (void)writeError(req.ID, rpc::kInvalidParams, kRequired);
    return;
  }
  const std::string id = OptionAlias(std::string(TrimSpace(config_id)));
  // The value is written back to JSON because acpConfigValue takes raw text. Of all options,
  // "expert" alone may be set to an empty value.
  auto converted = acpConfigValue(WriteJSON(*value), id == "expert");
  if (!converted) {
    (void)writeError(req.ID, rpc::kInvalidParams, converted.error().message());
    return;
  }
  // The id is looked up untrimmed, although the blank check above trims it.
  auto rec = sessionRuntime(session_id);
  if (!rec || !rec->runtime) {
    (void)writeError(req.ID, rpc::kServerError, "unknown session");
    return;
  }
  Status applied = Ok();
  if (id == "sandbox" || id == "browser" || id == "web_search") {
    // Parsed before the lease is taken, so a bad flag is refused without touching the session. A
    // JSON true arrives here as the text "true".
    auto flag = ParseOptionBool(TrimSpace(*converted));
    if (!flag) {
      (void)writeError(req.ID, rpc::kInvalidParams, "boolean config value is required");
      return;
    }
    applied = withSessionMutationLease(
        rec->id, [&] { return rec->runtime->SetCapabilityOption(id, *flag); });
  } else if (id == "expert") {
    // Both steps run under one lease, and a refused option returns before the tools are refreshed.
    applied = withSessionMutationLease(rec->id, [&]() -> Status {
      QUARN_TRY(rec->runtime->SetConfigOption(id, *converted));
      return refreshSessionExpertTools(rec);
    });
  } else {
    applied = withSessionMutationLease(
        rec->id, [&] { return rec->runtime->SetConfigOption(id, *converted); });
  }
  // A lease that could not be taken ends here too, with the same error code as a refused value.
  if (!applied) {
    (void)writeError(req.ID, rpc::kInvalidParams, applied.error().message());
    return;
  }
  // Read once, so the notification and the answer carry the same list.
  const ordered_json options = OptionsJSON(rec->runtime->ConfigOptions());
  (void)notify(rec->id, {{"sessionUpdate", "config_option_update"}, {"configOptions", options}});
  (void)notifySessionInfo(rec->id);
  (void)writeResponse(req.ID, {{"configOptions", options}});
}

void server::handleSetMode(const rpc::rpcRequest& req) {
  auto params = ParamsObject(req.Params);
  std::string session_id, mode_id, mode_name;
  bool decoded = static_cast<bool>(params);
  if (decoded) {
    auto sid = StringMember(*params, "sessionId");
    auto mid = StringMember(*params, "modeId");
    auto m = StringMember(*params, "mode");
    // One member of the wrong type rejects the whole request, even if the other two are usable.
    decoded = sid && mid && m;
    if (decoded) {
      session_id = *sid;
      mode_id = *mid;
      mode_name = *m;
    }
  }
  if (!decoded || TrimSpace(session_id).empty()) {
    (void)writeError(req.ID, rpc::kInvalidParams, "sessionId and mode are required");
    return;
  }
  // A blank "modeId" falls back to "mode"; when both are given, "modeId" wins.
  std::string requested(TrimSpace(mode_id));
  if (requested.empty()) requested = std::string(TrimSpace(mode_name));
  if (requested.empty()) {
    (void)writeError(req.ID, rpc::kInvalidParams, "sessionId and modeId are required");
    return;
  }
  auto rec = sessionRuntime(session_id);
  if (!rec || !rec->runtime) {
    (void)writeError(req.ID, rpc::kServerError, "unknown session");
    return;
  }
  // Goes through the same "mode" option as handleSetConfigOption, so both requests meet the same
  // check of the mode's name.
  Status applied = withSessionMutationLease(
      rec->id, [&] { return rec->runtime->SetConfigOption("mode", requested); });
  if (!applied) {
    (void)writeError(req.ID, rpc::kInvalidParams, applied.error().message());
    return;
  }
  (void)notify(rec->id, {{"sessionUpdate", "current_mode_update"},
                         {"currentModeId", rec->runtime->ConfigSnapshot().Mode}});
  (void)notify(rec->id, {{"sessionUpdate", "config_option_update"},
                         {"configOptions", OptionsJSON(rec->runtime->ConfigOptions())}});
  (void)notifySessionInfo(rec->id);
  (void)writeResponse(req.ID, ordered_json::object());
}

ordered_json server::availableCommandsFor(const skills::Manager* skills) {
  ordered_json list = ordered_json::array();
  // No manager means no commands at all, not even "/systeminit".
  if (skills == nullptr) return list;
  auto command = [](std::string name, std::string description, std::string_view kind) {
    ordered_json entry = {{"name", std::move(name)}};
    if (!description.empty()) entry["description"] = std::move(description);
    ordered_json meta = ordered_json::object();
    // The kind tells built-in commands from skills, which otherwise look alike as "/name" entries.
    meta[std::string(kDomainMetaKey)] = {{"kind", kind}};
    entry["_meta"] = std::move(meta);
    return entry;
  };
  list.push_back(command("/systeminit", "Initialize project guidance", "command"));
  for (const auto& skill : skills->List()) {
    if (TrimSpace(skill.Name).empty()) continue;
    list.push_back(command("/" + skill.Name, skill.Description, "skill"));
  }
  return list;
}

Status server::notifyAvailableCommandsFor(std::string_view session_id,
                                          const skills::Manager* skills) {
  ordered_json list = availableCommandsFor(skills);
  // With a manager the list holds at least "/systeminit", so it is empty just when there is no
  // manager, and then nothing is sent.
  if (list.empty()) return Ok();
  return notify(session_id,
                {{"sessionUpdate", "available_commands_update"}, {"availableCommands", list}});
}

// False means the text is not a skill activation; an error means it was one but the resources
// could not be rebuilt.
Result<bool> server::activateSkillPrompt(const sessionRecordPtr& rec, std::string_view text) {
  if (!rec || !rec->runtime) return false;
  const std::vector<std::string> words = SplitPromptWords(TrimSpace(text));
  std::string name;
  // "/skill:" is seven characters, so a bare prefix fails the length test and reaches the short
  // form below, where it is looked up as a skill called "skill:".
  if (words.size() == 1 && words[0].size() > 7 && words[0].starts_with("/skill:")) {
    name = words[0].substr(7);
  } else if (words.size() == 2 && words[0] == "/skill") {
    name = words[1];
  } else if (words.size() == 1 && words[0].starts_with("/")) {
    name = words[0].substr(1);
  } else {
    return false;
  }
  name = std::string(TrimSpace(name));
  if (name.empty()) return false;
  auto skills = rec->runtime->SkillsMgr();
  // An unknown or disabled skill is no error: the text simply does not count as an activation.
  if (!skills || skills->IsSkillDisabled(name) || !skills->Get(name)) return false;

  // The set's writers all run on this lane; the lock is for readers on other threads.
  std::map<std::string, bool> active;
  {
    std::lock_guard lock(rec->activeSkillsMu);
    if (!rec->activeSkills) rec->activeSkills.emplace();
    // Works on a copy, so the lock is not held during the refresh and the record is unchanged by a
    // refresh that fails.
    active = *rec->activeSkills;
  }
  active[name] = true;
  hub::RefreshOptions options;
  options.Workflows = workflows;
  options.Browser = rec->runtime->CapabilitySnapshot().Browser;
  // The whole set is passed, so skills activated earlier stay active.
  options.ActiveSkills = active;
  Status refreshed = rec->runtime->RefreshResources(catalogSnapshot().settings, options);
  if (!refreshed) return Fail(refreshed.error());
  std::lock_guard lock(rec->activeSkillsMu);
  rec->activeSkills = std::move(active);
  return true;
}

}  // namespace quarn::acp::server
