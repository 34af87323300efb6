/*
 * Runs the worktree subcommands as thin steps around a manager: load the settings, compose the
 * runtime services, ask them for the manager, call one operation on it and print the outcome.
 * List, remove and reset get the manager through newWorktreeManager, while create loads the
 * settings itself so that it can refuse before anything is composed. QUARN_TRY hands an error
 * straight back to the caller, so "removed" and "reset" are written only after the manager has
 * succeeded.
 */
#include "cmd/quarn/worktree_cmd.hpp"

#include <filesystem>
#include <system_error>

#include "cmd/quarn/aux_commands_table.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/worktree_manager.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cli {

namespace hub = agentruntime::session;

namespace {

std::string RepoOrCwd(std::string_view repo) {
  std::string_view r = TrimSpace(repo);
  if (!r.empty()) return std::string(r);
  // The error_code overload keeps a failed lookup, such as a deleted working directory, from
  // throwing; the command then goes on with ".".
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

}  // namespace

Result<worktreeCommandManager> worktreeManagerFor(std::shared_ptr<const config::Settings> settings,
                                                  std::string_view root) {
  auto services = hub::ComposeRuntimeServices(settings);
  auto manager = QUARN_TRY(services->Worktrees(root));
  // The settings are still needed by the compose call above, so they are moved only here.
  return worktreeCommandManager{std::move(manager), std::move(settings)};
}

Result<worktreeCommandManager> newWorktreeManager(std::string_view root) {
  auto loaded = QUARN_TRY(config::LoadSettingsFor(""));
  return worktreeManagerFor(std::make_shared<const config::Settings>(std::move(loaded)), root);
}

// The pair is (id, directory) with at most one side filled: " abc " gives {"abc", ""}, "./wt"
// gives {"", "./wt"} and a blank argument gives two empty strings. A folder below the current one
// therefore needs a slash, or it is taken for an id.
std::pair<std::string, std::string> worktreeTarget(std::string_view arg) {
  std::string value(TrimSpace(arg));
  if (value.find('/') != std::string::npos) return {"", value};
  return {value, ""};
}

void printWorktreeTable(std::ostream& out, const std::vector<session::Worktree>& records) {
  if (records.empty()) {
    out << "no worktrees\n";
    return;
  }
  TabWriter table(0, 2);
  table.Write("ID\tSTATUS\tNAME\tBRANCH\tDIRECTORY\n");
  for (const auto& w : records) {
    // Only a record that is both external and without an id gets the placeholder.
    std::string id = w.ID.empty() && w.External ? "(external)" : w.ID;
    table.Write(id + "\t" + w.Status + "\t" + w.Name + "\t" + w.Branch + "\t" + w.Directory + "\n");
  }
  out << table.Flush();
}

Status runWorktreeList(const Context& ctx, std::ostream& out, const worktreeListFlags& flags) {
  auto [manager, settings] = QUARN_TRY(newWorktreeManager(flags.root));
  auto records = QUARN_TRY(manager->List(ctx, RepoOrCwd(flags.repo), flags.project));
  if (flags.json) {
    // Starting from an explicit array makes an empty list print as [] and not as null.
    ordered_json list = ordered_json::array();
    for (const auto& w : records) {
      ordered_json j;
      to_json(j, w);
      list.push_back(std::move(j));
    }
    out << WriteJSON(list) << "\n";
  } else {
    printWorktreeTable(out, records);
  }
  return Ok();
}

Status runWorktreeCreate(const Context& ctx, std::ostream& out, const worktreeCreateFlags& flags) {
  auto settings = std::make_shared<const config::Settings>(QUARN_TRY(config::LoadSettingsFor("")));
  // Tested before the manager is built, so that create gives this message and not the general
  // "worktrees are disabled".
  if (!settings->IsWorktreeEnabled()) {
    return Fail("worktree creation is disabled (settings.json worktree.enabled)");
  }
  // The local pointer is empty after the move; loaded is the same settings object handed back.
  auto [manager, loaded] = QUARN_TRY(worktreeManagerFor(std::move(settings), flags.root));
  hub::CreateWorktreeRequest request;
  request.BaseCwd = RepoOrCwd(flags.repo);
  request.Name = flags.name;
  request.Detached = flags.detach;
  request.StartCommand = flags.start;
  request.ProjectID = flags.project;
  session::Worktree record = QUARN_TRY(manager->Create(ctx, request));
  // Create can return while background work is still running, and without this wait the status
  // read below might not be final.
  manager->Wait();
  const std::string session_dir = loaded->GetSessionDir();
  // The record in hand dates from before the wait, so the stored one is read again. If that fails
  // or has no id, the earlier record is kept and printed.
  if (auto fresh = session::GetWorktreeByID(session_dir, record.ID); fresh && !fresh->ID.empty()) {
    record = std::move(*fresh);
  }
  if (flags.json) {
    ordered_json j;
    to_json(j, record);
    out << WriteJSON(j) << "\n";
  } else {
    out << record.Status << "\t" << record.Name << "\t" << record.Branch << "\t"
        << record.Directory << "\n";
  }
  // A worktree that ended "failed" is shown, and the command fails too.
  if (record.Status == "failed") {
    return Fail(Sprintf("worktree %q failed: %s", record.Name,
                        record.Error.empty() ? std::string("unknown error") : record.Error));
  }
  return Ok();
}

Status runWorktreeRemove(const Context& ctx, std::ostream& out, std::string_view root,
                         std::string_view arg) {
  auto [manager, settings] = QUARN_TRY(newWorktreeManager(root));
  auto [id, dir] = worktreeTarget(arg);
  QUARN_TRY(manager->Remove(ctx, id, dir));
  out << "removed\n";
  return Ok();
}

Status runWorktreeReset(const Context& ctx, std::ostream& out, std::string_view root,
                        std::string_view arg) {
  auto [manager, settings] = QUARN_TRY(newWorktreeManager(root));
  auto [id, dir] = worktreeTarget(arg);
  QUARN_TRY(manager->Reset(ctx, id, dir));
  out << "reset\n";
  return Ok();
}

}  // namespace quarn::cli
