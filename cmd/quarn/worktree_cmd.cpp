#include "cmd/quarn/worktree_cmd.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "cmd/quarn/aux_commands_table.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cli {
namespace {

std::mutex factory_mu;
WorktreeManagerFactory& Factory() {
  static WorktreeManagerFactory factory;
  return factory;
}

std::string RepoOrCwd(std::string_view repo) {
  std::string_view r = TrimSpace(repo);
  if (!r.empty()) return std::string(r);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

}  // namespace

void SetWorktreeManagerFactory(WorktreeManagerFactory factory) {
  std::lock_guard lock(factory_mu);
  Factory() = std::move(factory);
}

WorktreeManagerConfig worktreeManagerConfig(const config::Settings& settings,
                                            std::string_view root) {
  WorktreeManagerConfig c;
  c.sessionDir = TrimSpace(settings.sessionDir).empty() ? platform::SessionDir()
                                                        : settings.GetSessionDir();
  c.root = std::string(TrimSpace(root));
  c.branchPrefix = settings.WorktreeBranchPrefix();
  c.startCommand = std::string(TrimSpace(settings.worktree.startCommand));
  c.sandboxOptions = settings.sandbox.Options();
  if (!settings.sandbox.enabled) {
    c.sandboxLevel = sandbox::Level::kNone;
  } else {
    c.sandboxLevel =
        settings.sandbox.level == "strict" ? sandbox::Level::kStrict : sandbox::Level::kStandard;
  }
  return c;
}

std::unique_ptr<WorktreeService> worktreeManager(const config::Settings* settings,
                                                 std::string_view root) {
  if (settings == nullptr || !settings->IsWorktreeEnabled()) return nullptr;
  WorktreeManagerFactory factory;
  {
    std::lock_guard lock(factory_mu);
    factory = Factory();
  }
  if (!factory) return nullptr;
  auto made = factory(worktreeManagerConfig(*settings, root));
  if (!made) return nullptr;
  return std::move(*made);
}

Result<std::pair<std::unique_ptr<WorktreeService>, config::Settings>> newWorktreeManager(
    std::string_view root) {
  auto settings = QUARN_TRY(config::LoadSettingsFor(""));
  auto manager = worktreeManager(&settings, root);
  if (!manager) return Fail("worktree manager is unavailable");
  return std::make_pair(std::move(manager), std::move(settings));
}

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
    std::string id = w.ID.empty() && w.External ? "(external)" : w.ID;
    table.Write(id + "\t" + w.Status + "\t" + w.Name + "\t" + w.Branch + "\t" + w.Directory + "\n");
  }
  out << table.Flush();
}

Status runWorktreeList(const Context& ctx, std::ostream& out, const worktreeListFlags& flags) {
  auto [manager, settings] = QUARN_TRY(newWorktreeManager(flags.root));
  auto records = QUARN_TRY(manager->List(ctx, RepoOrCwd(flags.repo), flags.project));
  if (flags.json) {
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
  auto settings = QUARN_TRY(config::LoadSettingsFor(""));
  if (!settings.IsWorktreeEnabled()) {
    return Fail("worktree creation is disabled (settings.json worktree.enabled)");
  }
  auto [manager, loaded] = QUARN_TRY(newWorktreeManager(flags.root));
  WorktreeCreateRequest request{RepoOrCwd(flags.repo), flags.name, flags.start, flags.project,
                                flags.detach};
  session::Worktree record = QUARN_TRY(manager->Create(ctx, request));
  manager->Wait();
  const std::string session_dir = worktreeManagerConfig(loaded, flags.root).sessionDir;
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
