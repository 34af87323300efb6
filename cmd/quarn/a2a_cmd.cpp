#include "cmd/quarn/a2a_cmd.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "internal/a2a/client.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/files.hpp"
#include "internal/util/http.hpp"
#include "internal/util/id.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::cli {
namespace {

// The shared secret older templates shipped; files that still hold it get a warning.
constexpr std::string_view kOldA2APlaceholder = "your-secret-token-here";

std::mutex runner_mu;
A2AServerRunner& Runner() {
  static A2AServerRunner runner;
  return runner;
}

std::string StringOr(const ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool BoolOr(const ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

void PrintTextParts(std::ostream& out, const std::vector<a2a::MessagePart>& parts) {
  for (const auto& part : parts) {
    if (part.Type == "text") out << stripControlCharacters(part.Text) << "\n";
  }
}

}  // namespace

void SetA2AServerRunner(A2AServerRunner runner) {
  std::lock_guard lock(runner_mu);
  Runner() = std::move(runner);
}

std::string stripControlCharacters(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    std::string_view bytes = text.substr(0, r.size);
    text.remove_prefix(r.size);
    char32_t c = r.rune;
    if (r.size == 1 && static_cast<unsigned char>(bytes[0]) >= 0x80) {
      out += "\uFFFD";  // an invalid byte
      continue;
    }
    if (c == '\n' || c == '\t') {
      out += bytes;
      continue;
    }
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) continue;
    out += bytes;
  }
  return out;
}

ordered_json ToJSON(const A2AAgentCard& card) {
  ordered_json skills = ordered_json::array();
  for (const auto& s : card.Skills) {
    skills.push_back({{"id", s.ID}, {"name", s.Name}, {"description", s.Description}});
  }
  return {{"name", card.Name},
          {"description", card.Description},
          {"url", card.URL},
          {"version", card.Version},
          {"capabilities",
           {{"streaming", card.Streaming}, {"pushNotifications", card.PushNotifications}}},
          {"skills", std::move(skills)}};
}

A2AAgentCard AgentCardFromJSON(const ordered_json& value) {
  A2AAgentCard card;
  card.Name = StringOr(value, "name");
  card.Description = StringOr(value, "description");
  card.URL = StringOr(value, "url");
  card.Version = StringOr(value, "version");
  if (value.is_object()) {
    if (auto caps = value.find("capabilities"); caps != value.end()) {
      card.Streaming = BoolOr(*caps, "streaming");
      card.PushNotifications = BoolOr(*caps, "pushNotifications");
    }
    if (auto skills = value.find("skills"); skills != value.end() && skills->is_array()) {
      for (const auto& s : *skills) {
        card.Skills.push_back({StringOr(s, "id"), StringOr(s, "name"), StringOr(s, "description")});
      }
    }
  }
  return card;
}

A2AAgentCard builtinAgentCard(const std::string& version) {
  A2AAgentCard card;
  card.Name = "LoomCrafts";
  card.Description = "AI coding assistant with file editing, terminal, and search capabilities";
  card.URL = Sprintf("http://127.0.0.1:%d/a2a", kA2ADefaultPort);
  card.Version = version;
  card.Streaming = true;
  card.Skills = {
      {"code-edit", "Code Editing", "Read, write, and edit code files with precise text replacement"},
      {"terminal", "Terminal Execution", "Execute shell commands, run tests, build projects"},
      {"code-search", "Code Search", "Search codebases with ripgrep and fd"}};
  return card;
}

Result<std::string> InitA2AConfig(bool force, std::ostream& out) {
  const std::string path = JoinPath(platform::ConfigDir(), "a2a.json");
  std::error_code ec;
  if (!force && std::filesystem::exists(path, ec)) {
    if (auto text = ReadFile(path); text && text->find(kOldA2APlaceholder) != std::string::npos) {
      out << "Warning: " << path
          << " holds the public placeholder auth_token; replace it with a secret of your own.\n";
    }
    return Fail(Sprintf("a2a.json already exists: %s", path));
  }
  // A fresh random secret per installation: a shared built-in one would be public.
  auto token = RandomHex(32);
  if (!token) return Fail(token.error());
  std::string home = platform::HomeDir();
  if (home.empty()) home = "/home/user";
  ordered_json doc = {{"port", kA2ADefaultPort},
                      {"host", "127.0.0.1"},
                      {"auth_token", *token},
                      {"work_dir", JoinPath(home, "projects")},
                      {"agent_card",
                       {{"name", "My A2A Agent"},
                        {"description", "An AI coding agent accessible via A2A protocol"}}}};
  if (Status st = WritePrivateFile(path, WriteJSON(doc, kIndentedJSON)); !st) return Fail(st.error());
  out << "Generated auth token (shown once; also stored in a2a.json): " << *token << "\n";
  return path;
}

Result<std::pair<A2AServerConfig, A2AAgentFactoryConfig>> prepareA2AStart(
    const a2aStartFlags& flags) {
  A2AServerConfig server;
  if (flags.port != 0) server.Port = flags.port;
  if (!flags.workDir.empty()) server.WorkDir = flags.workDir;
  if (!flags.authToken.empty()) server.AuthToken = flags.authToken;
  if (server.WorkDir.empty() || server.WorkDir == ".") {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Errorf("get working directory: %w", ErrnoError("getwd", "", ec.value())));
    server.WorkDir = cwd.string();
  }
  auto loaded = config::LoadSettingsWithMeta();
  if (!loaded) return Fail(Wrap(loaded.error(), "load settings"));
  A2AAgentFactoryConfig factory;
  factory.provider = flags.provider.empty() ? loaded->settings.defaultProvider : flags.provider;
  if (!flags.model.empty()) {
    factory.model = flags.model;
  } else if (flags.provider.empty()) {
    factory.model = loaded->settings.defaultModel;
  }
  factory.settings = std::move(loaded->settings);
  factory.allow = config::LoadAllow();
  factory.workDir = server.WorkDir;
  factory.sandbox = flags.sandbox;
  return std::make_pair(std::move(server), std::move(factory));
}

Status runA2AStart(const a2aStartFlags& flags, const std::string& version) {
  auto [server, factory] = QUARN_TRY(prepareA2AStart(flags));
  A2AServerRunner runner;
  {
    std::lock_guard lock(runner_mu);
    runner = Runner();
  }
  if (!runner) return Fail("a2a start: the A2A server is not part of this build yet");
  return runner(server, version, factory);
}

namespace {

Result<HttpResponse> ProbeCard(std::string_view base) {
  HttpRequest req;
  req.url = std::string(base) + "/.well-known/agent.json";
  req.timeouts.total = std::chrono::seconds(2);
  req.timeouts.connect = std::chrono::seconds(2);
  return HttpClient::Default().Do(Context::Background(), req);
}

std::string HostPort(std::string_view base) {
  std::string_view b = base;
  if (auto at = b.find("://"); at != std::string_view::npos) b.remove_prefix(at + 3);
  return std::string(b);
}

}  // namespace

Status runA2AStatus(std::ostream& err, std::string_view base) {
  auto resp = ProbeCard(base);
  const std::string url = std::string(base) + "/.well-known/agent.json";
  if (!resp) {
    err << Sprintf("A2A server is not running (cannot reach %s)\n", url);
    return Ok();
  }
  A2AAgentCard card;
  if (auto doc = ParseJSON(resp->body); doc) card = AgentCardFromJSON(*doc);
  err << Sprintf("A2A server is running at %s\n", HostPort(base));
  err << "  Name: " << stripControlCharacters(card.Name) << "\n";
  err << "  Version: " << stripControlCharacters(card.Version) << "\n";
  err << Sprintf("  Skills: %d\n", card.Skills.size());
  for (const auto& s : card.Skills) {
    err << "    - " << stripControlCharacters(s.Name) << ": "
        << stripControlCharacters(s.Description) << "\n";
  }
  return Ok();
}

Status runA2AStop(std::ostream& err, std::string_view base) {
  auto resp = ProbeCard(base);
  if (!resp) {
    return Fail(Sprintf("A2A server is not running (cannot reach %s)",
                        std::string(base) + "/.well-known/agent.json"));
  }
  err << Sprintf("A2A server is running at %s\n", HostPort(base));
  err << "Note: Use Ctrl+C or kill the process to stop.\n";
  return Ok();
}

void runA2ACard(std::ostream& out, const std::string& version) {
  out << WriteJSON(ToJSON(builtinAgentCard(version)), kIndentedJSON) << "\n";
}

Status runA2ASend(const Context& ctx, std::ostream& out, const std::vector<std::string>& words,
                  std::string_view target, std::string_view token) {
  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text += " ";
    text += w;
  }
  a2a::Client client(target.empty() ? std::string(kA2ADefaultTarget) : std::string(target),
                     std::string(token));
  a2a::Message message{"user", {{"text", text}}};
  auto task = client.SendMessage(ctx, "", message);
  if (!task) return Fail(Wrap(task.error(), "send message"));
  if (!task->Artifacts.empty()) {
    for (const auto& artifact : task->Artifacts) PrintTextParts(out, artifact.Parts);
  } else if (task->Message) {
    PrintTextParts(out, task->Message->Parts);
  }
  return Ok();
}

Result<A2AAgentCard> GetAgentCard(const Context& ctx, std::string_view base) {
  HttpRequest req;
  req.url = std::string(base) + "/.well-known/agent.json";
  req.timeouts.total = std::chrono::seconds(300);
  auto resp = HttpClient::Default().Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "get agent card"));
  if (resp->status != 200) return Fail(Sprintf("get agent card: status %d", resp->status));
  auto doc = ParseJSON(resp->body);
  if (!doc) return Fail(Wrap(doc.error(), "decode agent card"));
  if (!doc->is_object()) return Fail("decode agent card: expected a JSON object");
  return AgentCardFromJSON(*doc);
}

Status runA2ADiscover(const Context& ctx, std::ostream& out, std::string_view url) {
  auto card = GetAgentCard(ctx, url);
  if (!card) return Fail(Wrap(card.error(), "discover"));
  out << WriteJSON(ToJSON(*card), kIndentedJSON) << "\n";
  return Ok();
}

}  // namespace quarn::cli
