/*
 * Loads, saves and seeds a JSON list of remote agents, and sends text tasks to them by name.
 * Loading turns the file text into a JSON document and then into a checked config, and stops at
 * the first error, prefixed with its stage. The manager copies that config into a map for lookup
 * and a name list for order, both read under one shared mutex. A dispatch copies the entry under
 * the lock, talks to the remote agent without it, and reduces the returned task to text.
 */
#include "internal/a2a/manager.hpp"

#include <filesystem>
#include <mutex>

#include "internal/a2a/client.hpp"
#include "internal/a2a/config.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::a2a {
namespace {

// A missing key and an explicit null both read as an empty string, so an entry without a token
// needs no special case. A value of another type is an error.
Result<std::string> EntryString(const ordered_json& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Sprintf("agents: %s must be a string", key));
  return it->get<std::string>();
}

Result<AgentListConfig> ParseAgentList(const ordered_json& doc) {
  AgentListConfig config;
  if (!doc.is_object()) return Fail("expected an object");
  auto agents = doc.find("agents");
  if (agents == doc.end() || agents->is_null()) return config;
  if (!agents->is_array()) return Fail("agents must be a list");
  // The first bad entry fails the whole list; no partial config is returned.
  for (const auto& entry : *agents) {
    if (!entry.is_object()) return Fail("agents: entries must be objects");
    // Braced initializers run left to right, so of several bad fields the error names the first in
    // the order name, url, auth_token.
    config.Agents.push_back({QUARN_TRY(EntryString(entry, "name")),
                             QUARN_TRY(EntryString(entry, "url")),
                             QUARN_TRY(EntryString(entry, "auth_token"))});
  }
  return config;
}

// The non-empty text parts joined with "\n".
std::string JoinTextParts(const std::vector<MessagePart>& parts, std::string out = {}) {
  for (const MessagePart& part : parts) {
    if (part.Type != "text" || part.Text.empty()) continue;
    // The separator depends on the text so far, not on the part's index: "a", "", "b" gives
    // "a\nb", and text carried in through `out` is separated as well.
    if (!out.empty()) out += '\n';
    out += part.Text;
  }
  return out;
}

}  // namespace

Result<AgentListConfig> LoadAgentList(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(Errorf("read a2a-list.json: %w", text.error()));
  auto doc = ParseJSON(*text);
  if (!doc) return Fail(Errorf("parse a2a-list.json: %w", doc.error()));
  auto config = ParseAgentList(*doc);
  if (!config) return Fail(Errorf("parse a2a-list.json: %w", config.error()));
  return config;
}

std::string AgentListConfigPath() { return JoinPath(platform::ConfigDir(), "a2a-list.json"); }

std::string ProjectAgentListConfigPath() { return config::ProjectPathFor(".", {"a2a-list.json"}); }

Status SaveAgentList(const std::string& path, const AgentListConfig& config) {
  // The folder has to exist before the write, which matters on the first save.
  QUARN_TRY(CreatePrivateParent(path));
  ordered_json agents = ordered_json::array();
  for (const AgentEntry& entry : config.Agents) {
    ordered_json e = {{"name", entry.Name}, {"url", entry.URL}};
    // An empty token is left out of the file; loading reads the missing key as empty again, so the
    // round trip keeps the entry.
    if (!entry.AuthToken.empty()) e["auth_token"] = entry.AuthToken;
    agents.push_back(std::move(e));
  }
  return WritePrivateFile(path,
                          WriteJSON(ordered_json{{"agents", std::move(agents)}}, kIndentedJSON));
}

Result<std::string> InitA2AMasterConfig(bool force) {
  const std::string path = AgentListConfigPath();
  std::error_code ec;
  // The error_code overload reports a failed check as false instead of throwing, so the write
  // below then decides.
  if (!force && std::filesystem::exists(path, ec)) {
    return Fail(Sprintf("a2a-list.json already exists: %s", path));
  }
  // A sample secret would be a public one: each template gets a random token of its own.
  auto token = GenerateToken();
  if (!token) return Fail(token.error());
  AgentListConfig config;
  config.Agents = {{"code-reviewer", "http://127.0.0.1:8093", ""},
                   {"ci-agent", "http://ci.example.invalid:8093", *token}};
  if (Status st = SaveAgentList(path, config); !st) return Fail(st.error());
  return path;
}

std::string joinTexts(const Task& task) {
  std::string text;
  // The text moves into the helper and back out, so one string grows across the artifacts.
  for (const Artifact& artifact : task.Artifacts)
    text = JoinTextParts(artifact.Parts, std::move(text));
  if (text.empty() && task.Message) text = JoinTextParts(task.Message->Parts);
  if (text.empty()) text = "(no text response from agent)";
  return text;
}

A2AManager::A2AManager(const std::optional<AgentListConfig>& config) {
  if (!config) return;
  for (const AgentEntry& entry : config->Agents) {
    // A repeated name overwrites the map entry but is listed again: A(u1), B, A(u2) gives the
    // order A, B, A, with u2 shown for both.
    entries_[entry.Name] = entry;
    order_.push_back(entry.Name);
  }
}

std::vector<tools::AgentEntry> A2AManager::List() {
  std::shared_lock lock(mu_);
  std::vector<tools::AgentEntry> out;
  for (const std::string& name : order_) {
    if (auto it = entries_.find(name); it != entries_.end()) {
      out.push_back({it->second.Name, it->second.URL});
    }
  }
  return out;
}

Result<std::string> A2AManager::Dispatch(const Context& ctx, const std::string& agent_name,
                                         const std::string& message) {
  // A copy, so that the lock is gone before the slow network call below.
  AgentEntry entry;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(agent_name);
    if (it == entries_.end()) {
      return Fail(Sprintf("agent '%s' not found in a2a-list", agent_name));
    }
    entry = it->second;
  }
  Client client(entry.URL, entry.AuthToken);
  auto task = client.SendMessage(ctx, "", Message{"user", {{"text", message}}, {}});
  if (!task) return Fail(Errorf("dispatch to '%s': %w", agent_name, task.error()));
  // An answer that arrived may still report a failed task, so the state is checked before any text
  // is taken from it.
  if (task->State == kStateFailed || task->State == kStateCanceled) {
    std::string why =
        task->Error && !task->Error->Message.empty() ? task->Error->Message : "no reason given";
    return Fail(Sprintf("dispatch to '%s': remote task %s: %s", agent_name, task->State, why));
  }
  return joinTexts(*task);
}

}  // namespace quarn::a2a
