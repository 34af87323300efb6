/*
 * Runs an agent server in the foreground and acts as a small client of such servers.
 * prepareA2AStart turns flags, defaults and settings files into a server configuration and a
 * factory configuration; runA2AStart wraps the second in an executor and hands both to the server.
 * For a task, the factory makes the provider, then the session runtime, then the agent, and
 * returns one pointer that owns the last two. Status and stop share a short probe of the card,
 * while send and discover go through the client. Peer text printed as plain lines is first
 * stripped of control characters.
 */
#include "cmd/quarn/a2a_cmd.hpp"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "internal/a2a/client.hpp"
#include "internal/agent/agent.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/platform/platform.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/util/files.hpp"
#include "internal/util/http.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::cli {
namespace {

namespace hub = agentruntime::session;

// One task's agent and the session runtime it was built from, closed together when the
// task lets the agent go.
struct taskAgent {
  std::shared_ptr<hub::SessionRuntime> runtime;
  std::shared_ptr<agent::Agent> agent;  // destroyed before the runtime
  // The body runs before the members are destroyed, so the runtime closes while the agent still
  // exists; the agent pointer is then released before the runtime pointer, the reverse of their
  // declaration.
  ~taskAgent() {
    if (runtime) runtime->Close();
  }
};

void PrintTextParts(std::ostream& out, const std::vector<a2a::MessagePart>& parts) {
  for (const auto& part : parts) {
    // Parts of another type, such as "file", are skipped without a note, so a reply made only of
    // them prints nothing.
    if (part.Type == "text") out << stripControlCharacters(part.Text) << "\n";
  }
}

}  // namespace

// Walks the text by code point rather than by byte, so that U+009B, encoded as C2 9B, is
// recognised and dropped while é, encoded as C3 A9, passes whole. ESC followed by "[31mred"
// becomes "[31mred": without its ESC the sequence is plain text.
std::string stripControlCharacters(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    std::string_view bytes = text.substr(0, r.size);
    text.remove_prefix(r.size);
    char32_t c = r.rune;
    // A valid multi-byte character has a size above 1, so a lone high byte can only be malformed.
    // Copying it would let a raw 9B, a control introducer on some terminals, get through.
    if (r.size == 1 && static_cast<unsigned char>(bytes[0]) >= 0x80) {
      out += "\uFFFD";  // an invalid byte
      continue;
    }
    if (c == '\n' || c == '\t') {
      out += bytes;
      continue;
    }
    // Line feed and tab were copied above; this drops the rest of C0, DEL and C1.
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) continue;
    out += bytes;
  }
  return out;
}

a2a::AgentCard builtinAgentCard(const std::string& version) {
  return a2a::DefaultAgentCard(Sprintf("127.0.0.1:%d", kA2ADefaultPort), version);
}

// settings_ is built from config_, not from the parameter, which has been moved from by then; this
// needs config_ to stay declared first.
simpleAgentFactory::simpleAgentFactory(A2AAgentFactoryConfig config)
    : config_(std::move(config)),
      settings_(std::make_shared<const config::Settings>(config_.settings)) {}

// A provider failure returns before a runtime exists, so there is nothing to close. Once the
// runtime is built, an exit must either close it or pass it on to the taskAgent.
Result<std::shared_ptr<agent::Agent>> simpleAgentFactory::CreateForA2A(const std::string& work_dir,
                                                                       const std::string& mode) {
  const std::string dir = work_dir.empty() ? config_.workDir : work_dir;
  auto created = provider::factory::CreateWithOptions(*settings_, config_.provider, config_.model,
                                                      std::nullopt, false);
  if (!created) return Fail(Errorf("create provider: %w", created.error()));

  hub::Builder builder;
  builder.Services = hub::ComposeRuntimeServices(settings_);
  builder.RequestedSource = "acp";
  builder.WorkDir = dir;
  const sandbox::Level level = config_.sandbox ? sandbox::Level::kStandard : sandbox::Level::kNone;
  auto ctx = Context::Background();
  auto runtime = builder.Build(settings_, level, &ctx);
  if (!runtime) {
    // There is no fallback to running without the sandbox: a failed build ends the task.
    if (config_.sandbox)
      return Fail(Errorf("sandbox enabled but unavailable: %w", runtime.error()));
    return Fail(runtime.error());
  }
  hub::AgentBuildOptions options;
  options.Provider = created->provider;
  options.ProviderName = config_.provider;
  options.Model = std::make_shared<provider::Model>(created->model);
  options.Settings = settings_;
  options.Allow = config_.allow;
  options.Mode = mode;
  options.ThinkingLevel = "off";
  auto built = (*runtime)->BuildAgent(std::move(options));
  // The taskAgent does not own the runtime yet, so this path closes it by hand.
  if (!built) {
    (*runtime)->Close();
    return Fail(built.error());
  }
  // The runtime's ownership fence holds it only weakly: closed now, it would refuse every
  // write and command of the task. It lives as long as the task holds the agent.
  auto task = std::make_shared<taskAgent>();
  task->runtime = std::move(*runtime);
  task->agent = std::move(*built);
  // The aliasing constructor yields a pointer to the agent that shares ownership of the whole
  // taskAgent. When the last copy goes, the destructor closes the runtime; returning task->agent
  // itself would close it as this function ends.
  return std::shared_ptr<agent::Agent>(task, task->agent.get());
}

Result<std::pair<a2a::Config, A2AAgentFactoryConfig>> prepareA2AStart(const a2aStartFlags& flags) {
  a2a::Config server = a2a::DefaultConfig();
  // Zero and the empty string mean that a flag was not given, so the default stays.
  if (flags.port != 0) server.Port = flags.port;
  if (!flags.workDir.empty()) server.WorkDir = flags.workDir;
  if (!flags.authToken.empty()) server.AuthToken = flags.authToken;
  // Both spellings become the absolute current directory; another relative path is kept as given.
  // The error_code overload reports a directory that cannot be read as a failure instead of
  // throwing.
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
  // The default model goes with the default provider. With defaults dp and dm, no flags give dp
  // and dm, but --provider other alone gives other and an empty model.
  if (!flags.model.empty()) {
    factory.model = flags.model;
  } else if (flags.provider.empty()) {
    factory.model = loaded->settings.defaultModel;
  }
  // Moves the settings out, so the defaults above must be read before this.
  factory.settings = std::move(loaded->settings);
  factory.allow = config::LoadAllow();
  factory.workDir = server.GetWorkDir();
  factory.sandbox = flags.sandbox;
  return std::make_pair(std::move(server), std::move(factory));
}

Status runA2AStart(const a2aStartFlags& flags, const std::string& version) {
  auto [server, factory] = QUARN_TRY(prepareA2AStart(flags));
  auto executor = std::make_shared<a2a::DefaultExecutor>(
      std::make_shared<simpleAgentFactory>(std::move(factory)));
  return a2a::Run(std::move(server), version, std::move(executor), std::cerr);
}

namespace {

// The caller cannot cancel the background context, so the two-second total is what bounds the wait
// on a server that accepts but never answers.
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
  // Not running is a normal answer here, so the command still succeeds; runA2AStop turns the same
  // result into an error.
  if (!resp) {
    err << Sprintf("A2A server is not running (cannot reach %s)\n", url);
    return Ok();
  }
  a2a::AgentCard card;
  // A body that is not JSON leaves the default card in place, and the server is still reported as
  // running.
  if (auto doc = ParseJSON(resp->body); doc) card = a2a::AgentCardFromJSON(*doc);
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

// Sends no shutdown request: it probes, then prints how to end the process.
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
  out << WriteJSON(a2a::ToJSON(builtinAgentCard(version)), kIndentedJSON) << "\n";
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
  a2a::Message message{"user", {{"text", text}}, {}};
  auto task = client.SendMessage(ctx, "", message);
  if (!task) return Fail(Wrap(task.error(), "send message"));
  // Artifacts take precedence over the message, even when none of them holds text; a task with
  // neither prints nothing and still succeeds.
  if (!task->Artifacts.empty()) {
    for (const auto& artifact : task->Artifacts) PrintTextParts(out, artifact.Parts);
  } else if (task->Message) {
    PrintTextParts(out, task->Message->Parts);
  }
  return Ok();
}

Status runA2ADiscover(const Context& ctx, std::ostream& out, std::string_view url) {
  auto card = a2a::Client(std::string(url), "").GetAgentCard(ctx);
  if (!card) return Fail(Wrap(card.error(), "discover"));
  out << WriteJSON(a2a::ToJSON(*card), kIndentedJSON) << "\n";
  return Ok();
}

}  // namespace quarn::cli
