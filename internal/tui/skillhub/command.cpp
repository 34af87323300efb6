// The /skillhub command: the browser, a search, one skill's detail or install, skill sets,
// the list of market installs and their removal.
#include "internal/skills/manager.hpp"
#include "internal/tui/commands/active_skills.hpp"
#include "internal/tui/skillhub/browser.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tui::skillhub {

namespace hub = quarn::skillhub;

namespace {

constexpr std::string_view kSkillHubUsage =
    "/skillhub [search <query>|detail <market>/<id>|install <market>/<id> "
    "[--global|--project] [--activate]|uninstall <market>/<id>|skillset <market>/<id>... "
    "[--global|--project|--activate]|installed]";
constexpr std::string_view kInstallUsage =
    "/skillhub install <market>/<id> [--global|--project] [--activate]";
constexpr std::string_view kSkillSetUsage =
    "/skillhub skillset <market>/<id>... [--global|--project|--activate]";

// The usage text is the argument of the translator's commands.usage message and goes out as an
// error line.
void skillHubUsage(Host& host, std::string_view usage) {
  skillHubOutput(host, true, host.translator().Text("commands.usage", usage));
}

// Empty when no settings are loaded; the local index is then still built, with an empty global
// directory beside the project ones.
std::string skillHubGlobalDir(const Host& host) {
  const auto settings = host.skillHubSettings();
  return settings ? settings->GetGlobalSkillsDir() : "";
}

// Keeps what follows the last slash: "owner/tool" gives "tool", and a text without a slash comes
// back whole. It is applied to market ids as well as to the directory of an installed skill.
std::string refName(std::string_view id) {
  const std::size_t slash = id.rfind('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

// Runs directly on the update loop and returns no command. The order matters: look up the
// directory, remove the skill, drop it from the active skills, then reload the skills manager from
// what is left on disk.
term::Cmd runSkillHubUninstall(Host& host, skillHubState& s, const skillHubRef& ref) {
  std::string dir;
  // The directory is looked up before the removal, because it names the active skill to drop and
  // appears in the final message. A failed scan or an unlisted skill leaves it empty; the
  // uninstall is still tried, and the active-skill step is skipped.
  if (auto index = hub::NewLocalIndex(skillHubGlobalDir(host),
                                      skills::ProjectSkillDirs(host.currentCwd()))) {
    if (auto found = index->State(ref.market, ref.id)) dir = found->Dir;
  }
  // On failure nothing in the session has changed yet, so returning here leaves the active skills
  // and the skills manager as they were.
  if (Status removed = s.skillHub->Uninstall(ref.market, ref.id, ""); !removed) {
    skillHubOutput(host, true, "Uninstall failed: " + removed.error().message());
    return nullptr;
  }
  if (!dir.empty()) {
    const std::string name = refName(dir);
    commands::activeSkillState& active = host.skills();
    // Active skills are keyed by folder name. Only when an entry was really erased are the extra
    // context rebuilt and the agent reset; removing an inactive skill leaves the running agent
    // alone.
    if (active.activeSkills.erase(name)) {
      commands::rebuildExtraContext(active);
      host.resetAgent("skill uninstalled");
    }
  }
  skillHubOutput(host, false, Sprintf("Uninstalled %s/%s from %s.", ref.market, ref.id, dir));
  // The skill is already gone at this point, so a failed reload is reported as a separate error
  // after the success line.
  if (Status reloaded = reloadSkillHubSkills(host); !reloaded) {
    skillHubOutput(
        host, true,
        "Uninstalled, but failed to refresh local skills: " + reloaded.error().message());
  }
  return nullptr;
}

// Collects every request first and installs in the background afterwards. The words at 0 and 1 are
// the command and "skillset", so references and flags start at index 2.
term::Cmd runSkillHubSkillSet(Host& host, skillHubState& s, const std::vector<std::string>& words) {
  if (words.size() < 3) {
    skillHubUsage(host, kSkillSetUsage);
    return nullptr;
  }
  ensureSkillHubService(host, s);
  std::string scope = defaultSkillHubScope(host);
  bool activate = false;
  std::vector<hub::InstallRequest> requests;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--global" || word == "--project") {
      scope = word.substr(2);
      continue;
    }
    if (word == "--activate") {
      activate = true;
      continue;
    }
    // One malformed reference ends the whole command. Requests are only being gathered here, so
    // nothing has been installed by then.
    auto ref = parseSkillHubID(word);
    if (!ref) {
      skillHubOutput(host, true, ref.error().message());
      return nullptr;
    }
    requests.push_back(hub::InstallRequest{.Market = ref->market,
                                           .ID = ref->id,
                                           .Version = "",
                                           .Scope = scope,
                                           .TargetDir = skillHubTargetDir(host, scope),
                                           .Overwrite = false});
  }
  // The installs wait on the network: they run in the background so the UI keeps answering.
  skillHubOutput(host, false,
                 Sprintf("Installing %d skills...", static_cast<int64_t>(requests.size())));
  // The background command gets its own share of the service and takes over the request list, so
  // it never reads the browser state from another thread. The list is moved only after its size
  // was used for the message above.
  std::shared_ptr<hub::Service> service = s.skillHub;
  return [service, requests = std::move(requests), activate]() -> term::Msg {
    // The results and the error travel in the same message, so the handler sees the skills that
    // did install even when the set ended with an error.
    hub::SkillSetOutcome outcome = service->InstallSkillSet(Context::Background(), requests);
    return skillHubSkillSetMsg{std::move(outcome.results), std::move(outcome.error), activate};
  };
}

// Scans the skill directories anew on each call and needs no market service, which is why the
// service is not built for it.
void listInstalledSkillHubSkills(Host& host) {
  auto index =
      hub::NewLocalIndex(skillHubGlobalDir(host), skills::ProjectSkillDirs(host.currentCwd()));
  if (!index) {
    skillHubOutput(host, true, "Failed to scan installed skills: " + index.error().message());
    return;
  }
  const std::vector<hub::InstalledState> list = index->List();
  if (list.empty()) {
    skillHubOutput(host, false, "No marketplace skills installed.");
    return;
  }
  std::string text = "Installed marketplace skills:";
  for (const auto& entry : list) {
    text += Sprintf("\n  %s (%s, %s)", entry.Dir, entry.Scope, entry.Version);
  }
  skillHubOutput(host, false, text);
}

}  // namespace

// Splits at the first slash only, so an id may contain more of them: a market followed by
// "/owner/tool" gives the id "owner/tool". The market must match exactly. A known market with
// nothing after the slash gets the format error, while an unknown one with an id is named as
// unsupported.
Result<skillHubRef> parseSkillHubID(std::string_view ref) {
  const std::size_t slash = ref.find('/');
  if (slash != std::string_view::npos && slash + 1 < ref.size()) {
    const std::string_view market = ref.substr(0, slash);
    if (market == hub::kSkillHubMarket || market == hub::kClawHubMarket) {
      return skillHubRef{std::string(market), std::string(ref.substr(slash + 1))};
    }
    return Fail(Errorf("unsupported marketplace %q", market));
  }
  return Fail(std::string("market skill must use ") + std::string(hub::kSkillHubMarket) +
              "/<slug> or " + std::string(hub::kClawHubMarket) + "/<id>");
}

term::Cmd handleSkillHubCommand(Host& host, skillHubState& s,
                                const std::vector<std::string>& words) {
  // The bare command goes to openSkillHub ahead of the busy check; the subcommands below are
  // refused while the agent is thinking.
  if (words.size() < 2) return openSkillHub(host, s);
  if (host.isThinking()) {
    skillHubOutput(host, true, "Cannot use /skillhub while the agent is running.");
    return nullptr;
  }
  const std::string& sub = words[1];
  if (sub == "search") {
    if (words.size() < 3) {
      skillHubUsage(host, "/skillhub search <query>");
      return nullptr;
    }
    // Opening resets the browser; its own loads are not wanted here.
    (void)openSkillHub(host, s);
    // View and query are set after the open, since its reset would wipe them, and before the load
    // that is to use them.
    s.skillHubView = kSearch;
    std::string query;
    // Joins the remaining words with single spaces: "pdf" and "tools" become "pdf tools".
    for (std::size_t i = 2; i < words.size(); ++i) query += (i > 2 ? " " : "") + words[i];
    s.skillHubQuery = std::move(query);
    return loadSkillHub(host, s);
  }
  if (sub == "detail" || sub == "install" || sub == "uninstall") {
    if (words.size() < 3) {
      skillHubUsage(host, "/skillhub " + sub + " <market>/<id>");
      return nullptr;
    }
    auto ref = parseSkillHubID(words[2]);
    if (!ref) {
      skillHubOutput(host, true, ref.error().message());
      return nullptr;
    }
    ensureSkillHubService(host, s);
    // Uninstall branches off before any browser field is touched, so it neither opens the browser
    // nor replaces its results.
    if (sub == "uninstall") return runSkillHubUninstall(host, s, *ref);
    s.skillHubOpen = true;
    s.skillHubScope = defaultSkillHubScope(host);
    s.skillHubMarket = ref->market;
    SkillSummary entry;
    entry.Market = ref->market;
    entry.ID = ref->id;
    // Only the id is known here, so its last segment serves as both slug and name.
    entry.Slug = refName(ref->id);
    entry.Name = entry.Slug;
    // The reference becomes a one-entry result list with the selection on it, because the install
    // below works on the selected entry, just as it does from the browser.
    s.skillHubResults = {entry};
    s.skillHubSelected = 0;
    resetSkillHubPaging(s);
    if (sub == "detail") {
      s.skillHubLoading = true;
      return loadSkillHubDetail(s, entry);
    }
    bool activate = false;
    for (std::size_t i = 3; i < words.size(); ++i) {
      const std::string& flag = words[i];
      if (flag == "--global" || flag == "--project") {
        // Dropping the two dashes leaves the scope value itself, "global" or "project". When both
        // flags are given, the last one wins.
        s.skillHubScope = flag.substr(2);
      } else if (flag == "--activate") {
        activate = true;
      } else {
        skillHubUsage(host, kInstallUsage);
        return nullptr;
      }
    }
    return installSelectedSkillHub(host, s, activate);
  }
  if (sub == "skillset") return runSkillHubSkillSet(host, s, words);
  if (sub == "installed") {
    listInstalledSkillHubSkills(host);
    return nullptr;
  }
  skillHubUsage(host, kSkillHubUsage);
  return nullptr;
}

void registerSkillHubCommand(commands::Dispatcher& dispatcher, Host& host, skillHubState& state) {
  // The dispatcher's own host argument is ignored: the handler needs the wider browser Host, so it
  // is captured by reference together with the state.
  dispatcher.Add("/skillhub", [&host, &state](commands::Host&, const std::string&,
                                              const std::vector<std::string>& words) {
    return handleSkillHubCommand(host, state, words);
  });
}

}  // namespace quarn::tui::skillhub
