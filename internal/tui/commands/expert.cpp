// /expert: the expert personas of the working directory, the session's binding, and moving to
// another expert through a fork (a session keeps the expert it started with). Manifest texts
// come from repositories and are cleaned before they are shown.
#include "internal/agentruntime/session/expert.hpp"

#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/agentruntime/session/worktree_manager.hpp"
#include "internal/tui/commands/handlers.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::commands {

namespace hub = agentruntime::session;

namespace {

using renderutil::Sanitize;

void expertError(Host& host, const std::string& text) { host.addCommandOutput(true, text); }
void expertLine(Host& host, const std::string& text) { host.addCommandOutput(false, text); }

// Makes sure a runtime exists before fetching it, and still turns a null pointer into an error.
// Callers may therefore dereference a successful result without another check.
Result<std::shared_ptr<hub::SessionRuntime>> expertRuntime(Host& host) {
  if (Status ok = host.ensureRuntime(); !ok) return Fail(ok.error());
  auto runtime = host.sessionRuntime();
  if (!runtime) return Fail("expert runtime is unavailable");
  return runtime;
}

// The expert may change only while no request is in progress and no member agent is running. A
// host without an agent manager has no members, so it passes the second test.
bool expertChangeAllowed(const Host& host) {
  if (host.isThinking()) return false;
  auto manager = host.agentManager();
  return !manager || !manager->HasRunning();
}

// Returns an empty string when nothing is bound, and the callers use that as their test for an
// unbound session.
std::string boundExpertID(const hub::SessionRuntime& runtime) {
  auto [binding, mailbox] = runtime.ExpertState();
  return binding ? binding->ID : "";
}

void listExperts(Host& host) {
  auto runtime = expertRuntime(host);
  if (!runtime) {
    expertError(host, "List experts failed: " + runtime.error().message());
    return;
  }
  const std::vector<hub::ExpertSummary> experts = (*runtime)->ListExperts();
  if (experts.empty()) {
    expertLine(host, "Experts: none found");
    return;
  }
  const std::string bound = boundExpertID(**runtime);
  std::string out = "Experts:\n";
  for (const auto& e : experts) {
    // An expert without any usable display text is listed under its name, so the column is not
    // left empty.
    std::string display = localizedExpertText(host, e.displayName.zh, e.displayName.en);
    if (display.empty()) display = e.name;
    // The star marks the bound expert. A bound team named "ops" with the display text "Ops Team"
    // starts as "  [*] ops  Ops Team (team, " and then gives its source.
    std::string line =
        Sprintf("  [%s] %s  %s (%s, %s)", e.name == bound ? "*" : " ", Sanitize(e.name),
                Sanitize(display), Sanitize(e.expertType), e.source);
    // Invalid experts stay in the list with their reason, although bindExpert and switchExpert
    // refuse them.
    if (e.invalid) line += ": invalid — " + Sanitize(e.invalidReason);
    // The title already ends in a line break and each entry begins with one, which leaves a blank
    // line between the title and the first entry.
    out += "\n" + line;
  }
  out += "\n\nUse /expert show <id> to inspect, or /expert bind <id> to bind this session.";
  expertLine(host, out);
}

// Creates no session and has no idle check, because it changes no binding. An invalid bundle is
// not refused here: formatExpertBundle prints the reason instead.
void showExpert(Host& host, const std::string& id) {
  auto runtime = expertRuntime(host);
  if (!runtime) {
    expertError(host, "Show expert failed: " + runtime.error().message());
    return;
  }
  auto bundle = (*runtime)->InspectExpert(id);
  if (!bundle) {
    expertError(host, "Show expert failed: " + bundle.error().message());
    return;
  }
  expertLine(host, formatExpertBundle(host, bundle->get()));
}

// Everything that can refuse the change is checked before SetExpert, and the host's agent is reset
// only after the binding is accepted. Keep that order, or a refused bind would throw away the
// current agent.
void bindExpert(Host& host, const std::string& id) {
  if (!expertChangeAllowed(host)) {
    expertError(host, "Cannot change expert while a run or member is active.");
    return;
  }
  // The binding belongs to a session, so one must exist first. The runtime is fetched afterwards,
  // once the session is in place.
  if (Status ok = host.ensureSession(); !ok) {
    expertError(host, "Create session for expert binding failed: " + ok.error().message());
    return;
  }
  auto runtime = expertRuntime(host);
  if (!runtime) {
    expertError(host, "Bind expert failed: " + runtime.error().message());
    return;
  }
  auto bundle = (*runtime)->InspectExpert(id);
  if (!bundle) {
    expertError(host, "Bind expert failed: " + bundle.error().message());
    return;
  }
  // This reference points into the object held by the local bundle, which must stay alive until
  // the closing messages have used it.
  const hub::ExpertBundle& b = **bundle;
  if (b.Invalid) {
    expertError(host, Sprintf("Bind expert failed: expert bundle %q is invalid: %s",
                              Sanitize(b.Name), Sanitize(b.InvalidReason)));
    return;
  }
  // The earlier checks do not look for an existing binding; SetExpert decides that. Its "requires
  // fork" error is turned into advice to use /expert switch, and other errors are shown with their
  // own message.
  if (Status bound = (*runtime)->SetExpert(id); !bound) {
    if (IsError(bound.error(), hub::kExpertSwitchRequiresFork)) {
      expertError(host,
                  "This session already has an expert. Use /expert switch <id> to preserve its "
                  "history in a fork.");
    } else {
      expertError(host, "Bind expert failed: " + bound.error().message());
    }
    return;
  }
  // The host gets the runtime with the new binding, the old agent is dropped, and then the agent
  // manager is rebuilt. The rebuild comes last because it reads the runtime back from the host.
  host.setRuntime(*runtime);
  host.resetAgent("expert bound");
  if (Status refreshed = refreshExpertAwareAgentManager(host); !refreshed) {
    expertError(host, "Bind expert failed: " + refreshed.error().message());
    return;
  }
  const std::string display =
      localizedExpertText(host, b.Manifest.DisplayName.zh, b.Manifest.DisplayName.en);
  expertLine(host, Sprintf("Expert bound: %s (%s)", Sanitize(b.Name), Sanitize(display)));
  // The cost note appears only for the exact type "team", and follows the confirmation as a
  // separate output.
  if (b.Manifest.ExpertType == "team") {
    expertLine(host, host.translator().Language() == "zh"
                         ? "消耗提示：团队主角通常会并行调用多个成员，Token "
                           "与工具调用消耗可能是单主角的数倍。"
                         : "Usage note: team experts may run several members in parallel, so "
                           "token and tool-call usage can be several times higher than a single "
                           "expert.");
  }
}

// Follows the same steps as bindExpert, but clears the binding by setting an empty ID and needs no
// bundle lookup.
void unbindExpert(Host& host) {
  if (!expertChangeAllowed(host)) {
    expertError(host, "Cannot change expert while a run or member is active.");
    return;
  }
  if (Status ok = host.ensureSession(); !ok) {
    expertError(host, "Create session for expert unbind failed: " + ok.error().message());
    return;
  }
  auto runtime = expertRuntime(host);
  if (!runtime) {
    expertError(host, "Unbind expert failed: " + runtime.error().message());
    return;
  }
  // Read before clearing, because the final message names the expert that was removed. With
  // nothing bound the command ends with a plain line and leaves the agent alone.
  const std::string bound = boundExpertID(**runtime);
  if (bound.empty()) {
    expertLine(host, "No expert is bound to this session.");
    return;
  }
  if (Status cleared = (*runtime)->SetExpert(""); !cleared) {
    expertError(host, "Unbind expert failed: " + cleared.error().message());
    return;
  }
  host.setRuntime(*runtime);
  host.resetAgent("expert unbound");
  if (Status refreshed = refreshExpertAwareAgentManager(host); !refreshed) {
    expertError(host, "Unbind expert failed: " + refreshed.error().message());
    return;
  }
  expertLine(host, "Expert unbound: " + Sanitize(bound));
}

// Does not call SetExpert on the current session. It forks that session with the new expert, opens
// the fork to read its details and moves the host there, so the source session keeps its own
// expert.
void switchExpert(Host& host, const std::string& id) {
  if (!expertChangeAllowed(host)) {
    expertError(host, "Cannot switch expert while a run or member is active.");
    return;
  }
  if (Status ok = host.ensureSession(); !ok) {
    expertError(host, "Create session for expert switch failed: " + ok.error().message());
    return;
  }
  auto runtime = expertRuntime(host);
  if (!runtime) {
    expertError(host, "Switch expert failed: " + runtime.error().message());
    return;
  }
  const std::string bound = boundExpertID(**runtime);
  // With no expert bound there is nothing that calls for a fork, so the user is pointed to the
  // simpler bind.
  if (bound.empty()) {
    expertError(host, "No expert is bound. Use /expert bind <id> instead.");
    return;
  }
  auto bundle = (*runtime)->InspectExpert(id);
  if (!bundle) {
    expertError(host, "Switch expert failed: " + bundle.error().message());
    return;
  }
  const hub::ExpertBundle& b = **bundle;
  if (b.Invalid) {
    expertError(host, Sprintf("Switch expert failed: expert bundle %q is invalid: %s",
                              Sanitize(b.Name), Sanitize(b.InvalidReason)));
    return;
  }
  // Switching to the expert already in use ends here, before a needless fork is made.
  if (b.Name == bound) {
    expertLine(host, "Expert is already bound: " + Sanitize(bound));
    return;
  }
  auto current = host.sessionManager();
  // Either a missing session manager or a missing header ends in the same error, since the fork
  // needs the source session's ID.
  auto header = current ? current->GetHeader() : std::nullopt;
  if (!header) {
    expertError(host, "No active session to fork.");
    return;
  }
  const std::string session_dir = host.sessionDir();
  hub::ForkOptions options;
  options.SourceSessionID = header->ID;
  // A new ID is generated for each switch, so repeated switches from one session carry different
  // request IDs.
  options.RequestID = "tui-expert-switch-" + GenerateID();
  auto forked = hub::ForkWithExpert((*runtime)->Services(), Context::Background(), session_dir,
                                    b.Name, std::move(options));
  if (!forked) {
    expertError(host, "Switch expert failed: " + forked.error().message());
    return;
  }
  // The fork result is used only for its ID here, so the session is opened to read the header,
  // file path and message count that the host's switch needs.
  auto opened = session::OpenByIDExact(session_dir, forked->SessionID);
  if (!opened) {
    expertError(host, "Open forked expert session failed: " + opened.error().message());
    return;
  }
  auto fork_header = (*opened)->GetHeader();
  if (!fork_header) {
    expertError(host, "Open forked expert session failed: forked session header is unavailable");
    return;
  }
  session::SessionDetail detail;
  detail.ID = forked->SessionID;
  detail.Path = (*opened)->GetFile();
  detail.CreatedAt = fork_header->Timestamp;
  // The modification time is filled from the header's creation timestamp as well, as the fork has
  // only just been made.
  detail.ModTime = fork_header->Timestamp;
  detail.Cwd = fork_header->Cwd;
  detail.ParentSession = fork_header->ParentSession;
  detail.ForkBoundarySeq = fork_header->ForkBoundarySeq;
  detail.SeedLength = fork_header->SeedLength;
  detail.ForkKind = fork_header->ForkKind;
  detail.ExpertID = fork_header->ExpertID;
  detail.MessageCount = static_cast<int64_t>((*opened)->MessageCount());
  // Releases this function's handle on the fork before the host switches to it. Anything read from
  // the opened session must be copied into detail above this line.
  opened->reset();
  if (Status moved = host.switchToSession(detail); !moved) {
    expertError(host, "Open forked expert session failed: " + moved.error().message());
    return;
  }
  expertLine(host, Sprintf("Expert switched: %s → %s (forked session %s)", Sanitize(bound),
                           Sanitize(b.Name), forked->SessionID));
}

}  // namespace

// Chinese text is chosen only when the interface language is "zh" and the text is not blank.
// Otherwise non-blank English wins, and Chinese is the last resort: with language "en", an English
// text of "  " still gives the Chinese one. If both are blank the result may be blank, so callers
// that need a label supply their own fallback.
std::string localizedExpertText(const Host& host, const std::string& zh, const std::string& en) {
  if (host.translator().Language() == "zh" && !TrimSpace(zh).empty()) return zh;
  if (!TrimSpace(en).empty()) return en;
  return zh;
}

// Accepts a null bundle and returns a fixed text for it. The result has no line break at the end,
// whichever branch is taken.
std::string formatExpertBundle(const Host& host, const hub::ExpertBundle* bundle) {
  if (!bundle) return "Expert: unavailable";
  const hub::ExpertManifest& m = bundle->Manifest;
  std::string out = "Expert: " + Sanitize(bundle->Name) + "\n";
  out += "Name: " + Sanitize(localizedExpertText(host, m.DisplayName.zh, m.DisplayName.en)) + "\n";
  out += "Type: " + Sanitize(m.ExpertType) + "\n";
  // An invalid bundle shows its reason in place of the members, even if it is a team.
  if (bundle->Invalid) {
    out += "Status: invalid — " + Sanitize(bundle->InvalidReason);
  } else {
    out += "Status: available\n";
    if (m.ExpertType == "team") {
      out += "Members:\n";
      for (const auto& member : m.Members) {
        std::string line = "  - " + Sanitize(member.ID);
        const std::string name = localizedExpertText(host, member.Name.zh, member.Name.en);
        // The name is left out when it only repeats the ID. Member "qa" named "Tester", with
        // profession "Testing" and role "lead", becomes "  - qa (Tester): Testing [lead]"; with
        // the name "qa" and nothing else it is just "  - qa".
        if (!name.empty() && name != member.ID) line += " (" + Sanitize(name) + ")";
        const std::string job =
            localizedExpertText(host, member.Profession.zh, member.Profession.en);
        if (!job.empty()) line += ": " + Sanitize(job);
        if (!member.Role.empty()) line += " [" + Sanitize(member.Role) + "]";
        out += line + "\n";
      }
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Builds a new agent manager from the host's current state, so it must run after setRuntime
// whenever the binding has changed.
Status refreshExpertAwareAgentManager(Host& host) {
  auto runtime = host.sessionRuntime();
  auto provider = host.activeProvider();
  auto model = host.activeModel();
  auto settings = host.runningSettings();
  // If any of these four is missing, no manager can be built yet. That counts as success and
  // leaves the host as it is, so an expert can be bound before a provider or model is active.
  if (!runtime || !provider || !model || !settings) return Ok();
  hub::AgentManagerOptions options;
  options.Runtime = runtime;
  options.Provider = provider;
  options.Model = model;
  options.Settings = settings;
  options.ProviderName = host.providerName();
  options.Allow = host.allowConfig();
  options.MultiAgent = host.multiAgent();
  options.DelegateMode = host.delegateMode();
  options.Workflows = host.workflows();
  // Children then simply work in the session's folder.
  if (auto worktrees = hub::NewDefaultWorktreeManager(settings.get())) {
    options.WorktreeManager = std::make_shared<hub::WorktreeProviderAdapter>(std::move(*worktrees));
  }
  options.WorktreePerChild = settings->worktree.perChildSubagents;
  // The host is touched only after the new manager exists, so a failed construction does not put
  // an unusable manager in its place.
  auto manager = QUARN_TRY(hub::NewAgentManager(options));
  host.setAgentManager(manager);
  // The selected agent was chosen under the previous manager, so the selection is emptied along
  // with the replacement.
  host.setActiveAgent("");
  if (auto registry = host.toolRegistry()) {
    // These flags come from the same host settings as the manager options above, which keeps the
    // offered tools in step with what the new manager supports.
    hub::ToolGroupOptions groups;
    groups.SubAgents = host.multiAgent();
    groups.Delegate = host.delegateMode();
    groups.Workflows = host.workflows();
    hub::SynchronizeToolGroups(runtime.get(), registry, groups, manager);
  }
  return Ok();
}

// Word counts must match exactly, unlike in /cron: "/expert show a b" gives the usage instead of
// ignoring "b". The subcommand is lower-cased but the ID keeps its case.
term::Cmd handleExpertCommand(Host& host, const words& args) {
  if (args.size() < 2) {
    expertLine(host, host.translator().Text("commands.usage",
                                            "/expert list|show <id>|bind <id>|unbind|switch <id>"));
    return nullptr;
  }
  const std::string sub = ToLowerASCII(args[1]);
  // Wrong arguments to a known subcommand are shown as an error, while a bare "/expert" prints its
  // usage as ordinary output.
  auto usage = [&](std::string_view form) {
    expertError(host, host.translator().Text("commands.usage", form));
  };
  if (sub == "list" || sub == "ls") {
    args.size() == 2 ? listExperts(host) : usage("/expert list");
  } else if (sub == "show") {
    args.size() == 3 ? showExpert(host, args[2]) : usage("/expert show <id>");
  } else if (sub == "bind") {
    args.size() == 3 ? bindExpert(host, args[2]) : usage("/expert bind <id>");
  } else if (sub == "unbind") {
    args.size() == 2 ? unbindExpert(host) : usage("/expert unbind");
  } else if (sub == "switch") {
    args.size() == 3 ? switchExpert(host, args[2]) : usage("/expert switch <id>");
  } else {
    // Shows the word as it was typed, not the lower-cased copy used for matching.
    expertError(host, "Unknown expert command: " + args[1]);
  }
  return nullptr;
}

}  // namespace quarn::tui::commands
