// The web UI's slash commands: plain synchronous operations on the submitting request's thread.
// Every failure is a reply with the error flag set; a command never fails the request.
#include "internal/serve/openaiapi/commands.hpp"

#include <algorithm>

#include "internal/agent/agent.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/contextfiles/rule_file.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/skills/manager.hpp"
#include "internal/util/fields.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/workflow/engine.hpp"
#include "internal/workflow/store.hpp"

namespace quarn::serve::openaiapi {

namespace rsession = agentruntime::session;

namespace {

// The second field is the error flag. These two helpers are how the handlers build their results,
// so the flag and the text are set together.
CommandResult commandReply(std::string text) { return {std::move(text), false}; }
CommandResult commandFailure(std::string text) { return {std::move(text), true}; }

// The unsigned char parameter matters: toupper is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string upperASCII(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string onOff(bool on) { return on ? "ON" : "OFF"; }

// The separator goes in front of an id once something has been written, so {"a", "b"} with ", "
// gives "a, b" and an empty list gives an empty string.
std::string joinIDs(const std::vector<std::string>& ids, std::string_view sep) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += sep;
    out += id;
  }
  return out;
}

// Rebuilds an argument that may contain spaces from the split message. Words are joined by one
// space, so a longer run of whitespace in the message shrinks to one. When `from` is past the end
// the result is empty, which callers treat as a missing argument.
std::string joinFields(const std::vector<std::string>& fields, size_t from) {
  std::string out;
  for (size_t i = from; i < fields.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += fields[i];
  }
  return out;
}

void trimTrailingNewlines(std::string& text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
}

// This text is kept by hand apart from the dispatch in handleCommand, so a command added or
// renamed there needs its line changed here too. Some accepted aliases, such as "ls" and "rm", are
// not listed.
constexpr std::string_view kCommandHelp =
    "Available commands:\n"
    "  /clear                  - Clear conversation context\n"
    "  /mode [plan|agent|yolo|os] - Show or switch mode\n"
    "  /model [model_id]       - Show or switch model\n"
    "  /defaultModel <provider> <model> [project|global] - Set default provider/model (default: "
    "global)\n"
    "  /models                 - List available models\n"
    "  /sessions               - List active sessions\n"
    "  /sessions del <id>      - Delete a session\n"
    "  /compact                - Trigger context compaction\n"
    "  /delegate [on|off|status] - Toggle delegation mode\n"
    "  /alloweditpath [add <glob>|remove <glob>|clear] - Auto-edit path whitelist\n"
    "  /allowautoedit [on|off] [global] - Toggle full auto-edit in agent mode\n"
    "  /workflows [list|show <id>|cancel <id>] - Inspect workflow runs\n"
    "  /status                 - Show session status\n"
    "  /skill <name>           - Activate a skill\n"
    "  /skills                 - List available skills\n"
    "  /rule [force]           - Create .quarn/rule.md with safe default project rules\n"
    "  /esm <objective>        - Enable Supervisor Mode: "
    "create/status/edit/pause/resume/clear/guide\n"
    "  /help                   - Show this help";

}  // namespace

// The command operations; a friend of Server for its current model and default-session map.
struct commandHandlers {
  // The members are references or a view into handleCommand's arguments and its local field list,
  // so a handler object must not outlive that call. The session may be null: handlers that need
  // one check for it first, while others, such as /models, work without it.
  Server& s;
  const APISessionPtr& session;
  // The message split at whitespace: f[0] is the command name with its slash, and arguments start
  // at f[1].
  const std::vector<std::string>& f;
  const std::string& run_id;
  const Context& ctx;
  // Kept beside the split fields because /esm passes on its request with the inner spacing
  // unchanged, which the fields have lost.
  std::string_view text;  // the whole message, trimmed

  // A missing argument reads as an empty string, so a handler can test for "not given" without a
  // size check.
  std::string arg(size_t i) const { return i < f.size() ? f[i] : ""; }

  // A command that changes the session does it under the session's lease: the lease of the
  // session's run when one of ours is going, else one taken for the change alone. A lease a
  // finished run let go is never one to write under.
  template <class Change>
  auto heldForChange(Change&& change) -> decltype(change()) {
    // There are three outcomes. An error is returned as the change's own failure and the change
    // does not run. An empty handle leaves nothing to release here. A lease taken for this change
    // is released once it has finished. The change must therefore return a type that can be built
    // from Fail, such as Status or a Result.
    auto held = s.holdSessionForChange(session);
    if (!held) return Fail(held.error());
    auto result = change();
    if (*held) (*held)->Release();
    return result;
  }

  // Empty when the server has no config. Compaction does not use this fallback; it takes the
  // default mode from the settings instead.
  std::string defaultMode() const {
    auto cfg = s.Config();
    return cfg ? cfg->defaultMode : "";
  }

  CommandResult mode() {
    if (f.size() < 2) {
      std::string m = session && !session->Mode.empty() ? session->Mode : defaultMode();
      return commandReply("Current mode: " + upperASCII(m));
    }
    const std::string& m = f[1];
    // The match is exact, so "/mode Plan" is refused, unlike the subcommands of /sessions and
    // /workflows, which are lowercased first.
    if (m != "plan" && m != "agent" && m != "yolo" && m != "os") {
      return commandFailure("Invalid mode. Use: plan, agent, yolo, os");
    }
    if (session) {
      // The patch carries the mode alone. It is applied inside heldForChange, so a lease that
      // cannot be had is reported as a failed save and the success reply is not reached.
      SessionCapabilityPatch patch;
      patch.Mode = m;
      auto patched = heldForChange([&] {
        return s.patchActiveSessionCapabilities(session, "slash_mode", "user", run_id,
                                                {{"command", "/mode"}}, patch);
      });
      if (!patched) return commandFailure(Sprintf("Failed to save mode: %v", patched.error()));
    }
    return commandReply("Mode: " + upperASCII(m));
  }

  // The current model belongs to the server, not to the session, so a switch here shows up in
  // /status and /models for other sessions as well. It writes no settings file; /defaultModel is
  // the command that does.
  CommandResult model() {
    if (f.size() < 2) {
      provider::ModelPtr current = s.Model();
      return commandReply(Sprintf("Current model: %s (%s)", current ? current->Name : "",
                                  current ? current->ID : ""));
    }
    auto p = s.Provider();
    // Without a provider the lookup gives null too, and the failure below then lists no models.
    provider::ModelPtr found = p ? p->GetModel(f[1]) : nullptr;
    if (!found) {
      std::vector<std::string> ids;
      if (p) {
        for (const auto& m : p->Models()) ids.push_back(m->ID);
      }
      return commandFailure(
          Sprintf("Model %q not found — available: %s", f[1], joinIDs(ids, ", ")));
    }
    {
      // The lookup is done before the lock is taken, so the exclusive lock covers one pointer
      // assignment. The reply uses `found` rather than s.model_, which another request may replace
      // as soon as the lock is gone.
      std::unique_lock lock(s.mu_);
      s.model_ = found;
    }
    return commandReply(Sprintf("✅ Model switched to: %s (%s)", found->Name, found->ID));
  }

  CommandResult defaultModel() {
    // Three fields mean the scope was left out and "global" applies; four need a valid scope at
    // the end. So "/defaultModel p m" and "/defaultModel p m project" pass, while "/defaultModel
    // p" and "/defaultModel p m local" get the usage text.
    if ((f.size() != 3 && f.size() != 4) ||
        (f.size() == 4 && f[3] != "project" && f[3] != "global")) {
      return commandFailure("Usage: /defaultModel <provider> <model> [project|global]");
    }
    const std::string scope = f.size() == 4 ? f[3] : "global";
    // The change is made on a copy, since others may hold the current settings object. They keep
    // their unchanged one until the copy is swapped in at the end.
    auto current = s.Settings();
    auto copy = current ? std::make_shared<quarn::config::Settings>(*current)
                        : std::make_shared<quarn::config::Settings>();
    copy->defaultProvider = f[1];
    copy->defaultModel = f[2];
    // The provider is created before any file is written, so a pair that the factory refuses
    // changes neither the settings on disk nor the running server.
    auto created = provider::factory::CreateWithOptions(*copy, f[1], f[2], std::nullopt, false);
    if (!created) return commandFailure(Sprintf("Provider validation failed: %v", created.error()));
    // What gets saved is the chosen scope's own sparse settings with two fields changed, not
    // `copy`. Saving `copy` would write the server's whole current settings into that one file.
    auto file = scope == "global" ? quarn::config::LoadGlobalSettingsSparse()
                                  : quarn::config::LoadProjectSettingsSparse();
    if (!file)
      return commandFailure(Sprintf("Failed to load %s settings: %v", scope, file.error()));
    file->defaultProvider = f[1];
    file->defaultModel = f[2];
    Status saved = scope == "global" ? quarn::config::SaveGlobalSettings(&*file)
                                     : quarn::config::SaveProjectSettings(&*file);
    if (!saved)
      return commandFailure(Sprintf("Failed to save %s settings: %v", scope, saved.error()));
    {
      // Reached after the file is saved, so a failed save leaves the running server as it was. The
      // four fields change under one lock because readers such as agentForCommandCompaction take
      // provider, name and model together and must not get a new provider with an old model. Both
      // scopes take effect in the running server at once.
      std::unique_lock lock(s.mu_);
      s.settings_ = copy;
      s.provider_ = created->provider;
      s.providerName_ = f[1];
      s.model_ = std::make_shared<provider::Model>(created->model);
    }
    return commandReply(Sprintf("✅ Default model saved (%s): %s / %s", scope, f[1], f[2]));
  }

  CommandResult models() {
    auto p = s.Provider();
    std::vector<provider::ModelPtr> list;
    if (p) list = p->Models();
    if (list.empty()) return commandReply("No models available.");
    // Read once before the loop, so one listing compares every entry with the same ID even if
    // another request switches the model meanwhile.
    const std::string current = s.currentModelID();
    std::string out = "Available models:\n";
    for (const auto& m : list) {
      out += Sprintf("  [%s] %s (%s)\n", m->ID == current ? "*" : " ", m->Name, m->ID);
    }
    return commandReply(out);
  }

  std::string configWorkDir() const {
    auto cfg = s.Config();
    return cfg ? cfg->GetWorkDir() : "";
  }

  CommandResult sessions() {
    // With no subcommand the list is shown, and "DEL" works like "del".
    const std::string sub = f.size() >= 2 ? ToLowerASCII(f[1]) : "ls";
    if (sub == "ls" || sub == "list") {
      // The list covers one working directory: the session's own, or the configured one when the
      // message has no session.
      const std::string wd = session ? session->WorkDir : configWorkDir();
      auto ids = s.pool().ListForWorkDir(wd);
      if (ids.empty()) return commandReply("No active sessions.");
      std::string out = Sprintf("Active sessions (%d):\n", ids.size());
      for (const auto& id : ids) out += "  - " + id + "\n";
      return commandReply(out);
    }
    if (sub == "new" || sub == "clear") {
      return commandReply("✅ Start a new request context to begin a fresh session.");
    }
    if (sub == "del" || sub == "delete" || sub == "rm") return deleteSession();
    return commandFailure("Usage: /sessions [ls|clear|del <id>]");
  }

  // Deletes by ID prefix. The prefix is first resolved against the stored sessions of one project;
  // then a live session is handed to DeleteActiveSession, and any other is removed from storage,
  // the pool and the default-session map in turn.
  CommandResult deleteSession() {
    if (f.size() < 3) return commandFailure("Usage: /sessions del <id>");
    const std::string prefix(TrimSpace(f[2]));
    std::string project_dir;
    // The project directory comes from the header of the current session where there is one, so
    // the prefix is looked up among that project's sessions. The configured directory is the
    // fallback.
    if (session && session->Manager) {
      if (auto h = session->Manager->GetHeader()) project_dir = h->Cwd;
    }
    if (project_dir.empty()) project_dir = configWorkDir();
    const std::string dir = s.SessionDir();
    auto listed = quarn::session::ListForDirDetailed(project_dir, dir);
    if (!listed) return commandFailure(Sprintf("Failed to list sessions: %v", listed.error()));
    std::string match;
    for (const auto& d : *listed) {
      // The scan goes on after the first hit so that a second one can be noticed. With ab12 and
      // ab34 stored, "ab" is refused as ambiguous and "ab1" selects ab12.
      if (!d.ID.starts_with(prefix)) continue;
      if (!match.empty())
        return commandFailure(Sprintf("Ambiguous ID '%s'. Be more specific.", prefix));
      match = d.ID;
    }
    if (match.empty()) return commandFailure("Session not found: " + prefix);
    // Compared after the prefix has been resolved, so a short prefix of the current session's ID
    // is refused just like the full ID.
    if (session && session->ID == match) {
      return commandFailure(
          "Cannot delete the current session. Switch to another session first, or use /clear to "
          "start fresh.");
    }
    // A live session is shut down with its runtime and MCP servers, not just unpooled.
    if (auto live = s.pool().getExact(match); live && *live) {
      // This branch returns on both outcomes, so the steps below run for sessions that are not
      // live.
      auto deleted = s.DeleteActiveSession(match);
      if (!deleted) return commandFailure(Sprintf("Failed to delete session: %v", deleted.error()));
      return commandReply(Sprintf("✅ Session %s deleted.", match));
    }
    // Storage goes first: if this fails, the pool and the default-session map still hold their
    // entries and the session can be deleted again later.
    if (Status st = s.deleteStoredSession(match, nullptr); !st) {
      return commandFailure(Sprintf("Failed to delete session: %v", st.error()));
    }
    s.pool().RemoveByWorkDir(project_dir, match);
    {
      std::unique_lock lock(s.mu_);
      // More than one key can map to the same session, so all entries with this value go. One left
      // behind would still name a session that no longer exists.
      std::erase_if(s.defaultSessionIDs_, [&](const auto& kv) { return kv.second == match; });
    }
    return commandReply(Sprintf("✅ Session %s deleted.", match));
  }

  // The mode is the session's own with the configured default as fallback, while the model is the
  // server's current one. A session without a manager is shown with 0 messages.
  CommandResult status() {
    if (!session) return commandFailure("No active session.");
    int64_t messages = 0;
    if (session->Manager) {
      messages = static_cast<int64_t>(session->Manager->MessageCount());
    }
    std::string m = !session->Mode.empty() ? session->Mode : defaultMode();
    return commandReply(Sprintf("Session: %s\nMode: %s\nModel: %s\nMessages: %d\nWorkDir: %s",
                                session->ID, upperASCII(m), s.currentModelID(), messages,
                                session->WorkDir));
  }

  // The flag lives on the session, so even the status form needs one. A bare "/delegate" is the
  // same as "/delegate status".
  CommandResult delegate() {
    if (!session) return commandFailure("No active session.");
    const std::string a = arg(1);
    if (a.empty() || a == "status")
      return commandReply("Delegation mode: " + onOff(session->DelegateMode));
    if (a != "on" && a != "off") return commandFailure("Usage: /delegate [on|off|status]");
    SessionCapabilityPatch patch;
    patch.DelegateMode = a == "on";
    auto patched = heldForChange([&] {
      return s.patchActiveSessionCapabilities(session, "slash_delegate", "user", run_id,
                                              {{"command", "/delegate " + a}}, patch);
    });
    if (!patched)
      return commandFailure(Sprintf("Failed to save delegation mode: %v", patched.error()));
    return commandReply("Delegation mode: " + onOff(a == "on"));
  }

  CommandResult allowEditPath() {
    auto allow = s.getAllow();
    if (!allow) return commandFailure("Failed to save allow.json: allow list is unavailable");
    // Shared last step of the changing subcommands: they alter the list in memory first, then this
    // writes it to the project's file and gives the success text if the write worked.
    auto save = [&](std::string ok) {
      if (Status st = allow->SaveProject(); !st) {
        return commandFailure(Sprintf("Failed to save allow.json: %v", st.error()));
      }
      return commandReply(std::move(ok));
    };
    const std::string sub = arg(1);
    const std::string glob = joinFields(f, 2);
    if (sub.empty()) {
      auto list = allow->EditPathList();
      if (list.empty()) {
        return commandReply(
            "Auto-edit path whitelist is empty. Usage: /alloweditpath add|remove <glob>|clear");
      }
      std::string out = "Auto-edit path whitelist (agent mode):\n";
      for (const auto& g : list) out += "  " + g + "\n";
      trimTrailingNewlines(out);
      return commandReply(out);
    }
    if (sub == "add") {
      if (glob.empty()) return commandFailure("Usage: /alloweditpath add <glob>");
      // A glob that is already there leaves the list unchanged, so the reply is not an error and
      // nothing is saved. Removing an unknown glob below works the same way.
      if (!allow->AddEditPath(glob)) return commandReply("Already in whitelist: " + glob);
      return save("✅ Added to auto-edit whitelist: " + glob);
    }
    if (sub == "remove" || sub == "rm") {
      if (glob.empty()) return commandFailure("Usage: /alloweditpath remove <glob>");
      if (!allow->RemoveEditPath(glob)) return commandReply("Not in whitelist: " + glob);
      return save("✅ Removed from auto-edit whitelist: " + glob);
    }
    if (sub == "clear") {
      allow->ClearEditPaths();
      return save("✅ Auto-edit path whitelist cleared");
    }
    return commandFailure("Usage: /alloweditpath [add <glob>|remove <glob>|clear]");
  }

  CommandResult allowAutoEdit() {
    auto allow = s.getAllow();
    if (!allow) return commandFailure("Failed to save allow.json: allow list is unavailable");
    if (f.size() < 2) {
      return commandReply(
          Sprintf("Auto-edit (agent mode): %s\nUsage: /allowautoedit [on|off] [global]",
                  onOff(allow->GetAutoEdit())));
    }
    // The size check above guarantees two fields, so f.begin() + 2 is at most the end and the
    // search over no further words is valid.
    const bool global = std::find(f.begin() + 2, f.end(), "global") != f.end();
    if (f[1] != "on" && f[1] != "off")
      return commandFailure("Usage: /allowautoedit [on|off] [global]");
    const bool on = f[1] == "on";
    bool effective = on;
    Status st = Ok();
    if (global) {
      // The setter returns the value that applies here, which can differ from the one asked for
      // when the project has its own. The requested value is what goes to the global file.
      effective = allow->SetGlobalAutoEdit(on);
      st = allow->SaveGlobalAutoEditValue(on);
    } else {
      allow->SetProjectAutoEdit(on);
      st = allow->SaveProject();
    }
    if (!st) return commandFailure(Sprintf("Failed to save allow.json: %v", st.error()));
    std::string out =
        Sprintf("✅ Auto-edit (agent mode): %s [%s]", onOff(on), global ? "global" : "project");
    // For example, "/allowautoedit on global" in a project that has it turned off replies "ON
    // [global]" followed by "(effective here: OFF due to project override)".
    if (global && effective != on) {
      out += Sprintf(" (effective here: %s due to project override)", onOff(effective));
    }
    return commandReply(out);
  }

  // Builds an agent for /compact from the session's runtime, the server's current provider and
  // model, and the session's own switches. It changes no history itself; compact loads that into
  // the agent afterwards.
  Result<std::shared_ptr<agent::Agent>> agentForCommandCompaction() {
    if (!session) return Fail("session is unavailable");
    if (!session->Registry) return Fail("session runtime resources are unavailable");
    // A session may not have its runtime yet. The refresh is given the chance to create it, and
    // the pointer is tested again before use instead of being taken for granted.
    if (!session->Runtime) QUARN_TRY(s.refreshSessionContext(session));
    if (!session->Runtime) return Fail("session runtime resources are unavailable");
    auto cfg = s.Config();
    rsession::AgentBuildOptions build;
    {
      // The three values are copied under one shared lock so that they belong together, even if
      // /defaultModel replaces them at the same moment.
      std::shared_lock lock(s.mu_);
      build.Provider = s.provider_;
      build.ProviderName = s.providerName_;
      build.Model = s.model_;
    }
    std::string mode = session->Mode;
    if (auto settings = s.Settings()) {
      // The session's web search switch is put into a private copy, because the settings object is
      // shared by the whole server.
      auto copy = std::make_shared<quarn::config::Settings>(*settings);
      copy->webSearch.enabled = session->WebSearch;
      if (mode.empty()) mode = settings->defaultMode;
      build.Settings = copy;
    }
    // Last step of the fallback: the session's mode, then the settings' default mode, then "yolo".
    // The build thus gets a mode that is not empty.
    if (mode.empty()) mode = "yolo";
    build.Allow = s.getAllow();
    build.Mode = mode;
    if (cfg) build.ThinkingLevel = cfg->defaultThinkingLevel;
    build.MultiAgent = session->MultiAgent;
    build.DelegateMode = session->DelegateMode;
    build.Workflows = session->Workflows;
    return session->Runtime->BuildAgent(std::move(build));
  }

  CommandResult compact() {
    if (!session || !session->Manager) return commandFailure("No active session.");
    // The agent would rewrite the context under a running one.
    if (!session->ActiveRunID().empty() || session->IsRunning()) {
      return commandFailure("Cannot compact while a run is active.");
    }
    // The agent is built before the lease is asked for, so a failed build ends the command without
    // touching the lease.
    auto agent = agentForCommandCompaction();
    if (!agent) return commandFailure(Sprintf("Context compaction failed: %v", agent.error()));
    // Reload, loading the history and compaction form one change under one lease. If the lease
    // were let go in between, another writer could add entries that the agent's history lacks.
    Status compacted = heldForChange([&]() -> Status {
      // The runs wrote their entries through the database: catch up before writing after them.
      QUARN_TRY(session->Manager->Reload());
      quarn::session::ReplayState replay = session->Manager->GetReplayState();
      // The messages and their entry IDs are handed over as a pair from one replay state taken
      // after the reload. With no messages the agent keeps the history it was built with.
      if (!replay.Messages.empty()) {
        (*agent)->LoadHistoryState(std::move(replay.Messages), std::move(replay.EntryIDs));
      }
      // No channel: the compaction's progress events have no reader here.
      return (*agent)->CompactForced(ctx, nullptr);
    });
    if (!compacted) {
      return commandFailure(Sprintf("Context compaction failed: %v", compacted.error()));
    }
    return commandReply("✅ Context compacted.");
  }

  CommandResult rule() {
    if (!session) return commandFailure("No active session.");
    if (session->AgentMgr && session->AgentMgr->HasRunning()) {
      return commandFailure("Cannot change rule while agents are running.");
    }
    bool force = false;
    // One field means no force and two need "force" or "--force"; anything else gets the usage
    // text before a file is touched.
    if (f.size() == 2 && (f[1] == "force" || f[1] == "--force")) {
      force = true;
    } else if (f.size() != 1) {
      return commandFailure("Usage: /rule [force|--force]");
    }
    auto ensured = contextfiles::EnsureRuleFile(session->WorkDir, force);
    if (!ensured) return commandFailure(Sprintf("Failed to write rule file: %v", ensured.error()));
    // The content is taken over whether the file was just written or already existed, so "/rule"
    // also loads a rule file that was edited by hand.
    session->RuleContent = ensured->content;
    // The runtime re-reads the rule file, so agents built from now on carry the new rule; the
    // agent manager and its tools are rebuilt with it.
    if (session->Runtime) {
      (void)s.refreshSessionContext(session);
      // Set a second time so that the session ends up with the content EnsureRuleFile returned,
      // whatever the refresh stored in this field.
      session->RuleContent = ensured->content;
    }
    if (ensured->created) {
      return commandReply(Sprintf("%s rule file: %s\nLoaded into the current session.",
                                  force ? "Overwrote" : "Created", ensured->path));
    }
    return commandReply(Sprintf(
        "Rule file already exists: %s\nNot overwritten. Use /rule force to replace it with the "
        "default template.\nLoaded existing rule into the current session.",
        ensured->path));
  }

  std::shared_ptr<skills::Manager> skillsManager() const {
    // The session's own manager wins over the server's. The server's pointer is copied under the
    // lock, and the returned shared pointer keeps the manager alive after the lock is released.
    if (session && session->SkillsMgr) return session->SkillsMgr;
    std::shared_lock lock(s.mu_);
    return s.skillsMgr_;
  }

  CommandResult skillsList() {
    auto mgr = skillsManager();
    if (!mgr) return commandReply("No skills available.");
    auto list = mgr->List();
    if (list.empty()) return commandReply("No skills found.");
    std::string out = "Available skills:\n";
    for (const auto& sk : list) {
      out += Sprintf("  - %s (%s): %s\n", sk.Name, sk.Source, sk.Description);
    }
    return commandReply(out);
  }

  CommandResult skill() {
    auto mgr = skillsManager();
    if (!mgr) return commandFailure("No skills available.");
    // A bare "/skill" shows the list instead of a usage error.
    if (f.size() < 2) return skillsList();
    const std::string& name = f[1];
    auto found = mgr->Get(name);
    // A disabled skill gets the same answer as one that does not exist. The name is checked before
    // the session, so a wrong name is reported even without an active session.
    if (!found || mgr->IsSkillDisabled(name)) return commandFailure("Skill not found: " + name);
    if (!session) return commandFailure("No active session.");
    if (Status st = s.activateSkillForSession(session, name); !st) {
      return commandFailure(Sprintf("Failed to activate skill: %v", st.error()));
    }
    return commandReply(Sprintf("✅ Skill '%s' activated: %s", name, found->Description));
  }

  // Needs no session: runs are read from the default workflow store, while a cancellation goes to
  // the registry of active runs.
  CommandResult workflows() {
    auto store = workflow::DefaultStore();
    const std::string sub = f.size() >= 2 ? ToLowerASCII(f[1]) : "list";
    // The store calls use a background context, so they do not end with the request's own context.
    const Context bg = Context::Background();
    if (sub == "list" || sub == "ls") {
      auto runs = store->List(bg);
      if (!runs) return commandFailure(Sprintf("Failed to list workflows: %v", runs.error()));
      if (runs->empty()) return commandReply("Workflow runs: (none)");
      std::string out = Sprintf("Workflow runs (%d):\n", runs->size());
      for (const auto& r : *runs) out += Sprintf("  [%s] %s %s\n", r.Status, r.ID, r.Name);
      trimTrailingNewlines(out);
      return commandReply(out);
    }
    if (sub == "show") {
      if (f.size() < 3) return commandFailure("Usage: /workflows show <id>");
      auto run = store->Load(bg, f[2]);
      if (!run) return commandFailure(Sprintf("Failed to load workflow: %v", run.error()));
      std::string out = Sprintf("Workflow %s: %s\n", run->ID, run->Status);
      if (!run->Name.empty()) out += Sprintf("Name: %s\n", run->Name);
      for (const auto& p : run->Phases) {
        out += Sprintf("Phase [%s] %s tasks=%d\n", p.Status, p.Name, p.Tasks.size());
      }
      // Each result becomes a block of its key and status, then its trimmed text, set off by a
      // blank line. The newline left at the end is removed before the reply.
      for (const auto& [key, r] : run->Results) {
        out += Sprintf("\n%s [%s]\n%s\n", key, r.Status, TrimSpace(r.Result));
      }
      if (!run->Error.empty()) out += "\nError: " + run->Error;
      trimTrailingNewlines(out);
      return commandReply(out);
    }
    if (sub == "cancel") {
      if (f.size() < 3) return commandFailure("Usage: /workflows cancel <id>");
      const std::string id(TrimSpace(f[2]));
      // Cancelling asks the active registry and does not look at the store, so a run that
      // "/workflows list" shows can still be answered with "is not active".
      if (workflow::defaultActiveRegistry().Cancel(id)) {
        return commandReply(Sprintf("Workflow run %s cancellation requested.", id));
      }
      return commandFailure(Sprintf("Workflow run %s is not active.", id));
    }
    return commandFailure("Usage: /workflows [list|show <id>|cancel <id>]");
  }

  CommandResult esmCommand() {
    if (!session || session->ID.empty()) return commandFailure("No active session for ESM.");
    // The operation comes from the server as a callable; an empty one means there is no storage
    // behind it and the command fails here.
    auto run = s.esmCommandHook();
    if (!run) return commandFailure("ESM storage is unavailable.");
    std::string_view request = TrimSpace(text);
    // Cuts the four characters of "/esm" from the trimmed message: "/esm edit  a  b" leaves "edit
    // a  b" after the next trim, with its double spaces kept. A bare "/esm" passes an empty
    // request. The min keeps remove_prefix within the text, as going past the end is undefined.
    request.remove_prefix(std::min(request.size(), std::string_view("/esm").size()));
    auto reply = run(session->ID, TrimSpace(request));
    if (!reply) return commandFailure(reply.error().message());
    return commandReply(*reply);
  }
};

// Entry point for a submitted message. An empty optional means that the text is no command; with a
// leading slash there is always a result, so even "/usr/bin" is answered as an unknown command.
std::optional<CommandResult> Server::handleCommand(const Context& ctx, const APISessionPtr& session,
                                                   const std::string& text,
                                                   const std::string& run_id) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  std::vector<std::string> f;
  for (std::string_view field : Fields(trimmed)) f.emplace_back(field);
  commandHandlers h{*this, session, f, run_id, ctx, trimmed};
  // f[0] exists because the trimmed text starts with a slash and so yields at least one field.
  // Command names are compared exactly: "/defaultmodel" is not "/defaultModel".
  const std::string& name = f[0];
  if (name == "/help") return commandReply(std::string(kCommandHelp));
  if (name == "/clear") {
    if (!session) return commandFailure("No active session to clear.");
    return commandReply("✅ Conversation cleared");
  }
  if (name == "/mode") return h.mode();
  if (name == "/model") return h.model();
  if (name == "/defaultModel") return h.defaultModel();
  if (name == "/models") return h.models();
  if (name == "/sessions") return h.sessions();
  if (name == "/status") return h.status();
  if (name == "/delegate") return h.delegate();
  if (name == "/alloweditpath") return h.allowEditPath();
  if (name == "/allowautoedit") return h.allowAutoEdit();
  if (name == "/compact") return h.compact();
  if (name == "/rule") return h.rule();
  if (name == "/skill") return h.skill();
  if (name == "/skills") return h.skillsList();
  if (name == "/workflows") return h.workflows();
  if (name == "/esm") return h.esmCommand();
  return commandFailure(Sprintf("Unknown command: %s. Type /help for available commands.", name));
}

}  // namespace quarn::serve::openaiapi
