// Widening the negotiated workspace: new additional directories checked, merged and stored
// for every later request, then pushed into the sessions already open.
#include <sys/stat.h>

#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/session/config.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/symlinks.hpp"

namespace quarn::acp::server {

namespace {

// Handles an extend request in two phases. The first decodes, resolves and checks each entry,
// merges the result with the stored list and stores it under mu only once everything has passed,
// so a refused request leaves the workspace as it was. The second runs on its own thread, adds the
// merged list to each session that was open at the snapshot, then sends the workspace event and
// last the reply. A client that has the reply can therefore rely on the sessions having been
// visited.
constexpr size_t kMaxWorkspaceDirectories = 16;

}  // namespace

void server::handleWorkspaceExtend(const rpc::rpcRequest& req) {
  auto fail = [&](std::string message, ordered_json data) {
    (void)writeResponse(req.ID, nullptr,
                        rpc::RPCError{rpc::kInvalidParams, std::move(message), std::move(data)});
  };
  auto parsed = ParseJSON(req.Params);
  std::vector<std::string> entries;
  bool decoded = parsed && parsed->is_object();
  if (decoded) {
    auto it = parsed->find("additionalDirectories");
    // An empty array is refused like a missing one, since it would ask for nothing.
    decoded = it != parsed->end() && it->is_array() && !it->empty();
    if (decoded) {
      for (const auto& d : *it) {
        if (!d.is_string()) {
          decoded = false;
          break;
        }
        entries.push_back(d.get<std::string>());
      }
    }
  }
  if (!decoded) return fail("additionalDirectories is required", {{"code", "invalid_params"}});

  std::vector<std::string> resolved;
  for (const auto& entry : entries) {
    const std::string trimmed(TrimSpace(entry));
    if (trimmed.empty() || !trimmed.starts_with('/')) {
      return fail(Sprintf("additional directory must be an absolute path: %q", entry),
                  {{"code", "workspace_directory_invalid"}});
    }
    // Resolving links gives one spelling per directory, so a link and its target merge into a
    // single entry.
    auto real = EvalSymlinks(CleanPath(trimmed));
    if (!real) {
      return fail(Sprintf("additional directory %q cannot be resolved", trimmed),
                  {{"code", "workspace_directory_unavailable"}});
    }
    struct stat st {};
    // A regular file resolves without error, so the type needs its own check.
    if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(Sprintf("additional directory %q is not an existing directory", trimmed),
                  {{"code", "workspace_directory_unavailable"}});
    }
    resolved.push_back(std::move(*real));
  }

  std::vector<std::string> current;
  std::string result_cwd;
  std::vector<sessionRecordPtr> open;
  {
    std::lock_guard lock(mu);
    current = workspaceAdditionalDirectories;
    result_cwd = !workspaceCwd.empty() ? workspaceCwd : cwd;
    // Copying the record pointers lets the sessions be updated later without holding mu.
    for (const auto& [id, rec] : sessions) open.push_back(rec);
  }
  current.insert(current.end(), resolved.begin(), resolved.end());
  auto merged = hub::NormalizeAdditionalDirectories(current);
  if (!merged) return fail(merged.error().message(), {{"code", "workspace_directory_invalid"}});
  // Counted after merging, so naming a directory that is already present uses up no room: 15
  // stored and 2 new ones give 17 and fail, 15 and one repeat stay at 15.
  if (merged->size() > kMaxWorkspaceDirectories) {
    return fail(Sprintf("the workspace window accepts at most %d additional directories",
                        kMaxWorkspaceDirectories),
                {{"code", "workspace_limit_exceeded"},
                 {"max", kMaxWorkspaceDirectories},
                 {"merged", merged->size()}});
  }
  {
    std::lock_guard lock(mu);
    workspaceAdditionalDirectories = *merged;
  }

  // Each session is updated under its own mutation lease, which may wait on the database:
  // off the reader thread, so cancels and replies are still read meanwhile.
  runOnThread([this, req, open, list = *merged, result_cwd] {
    for (const auto& rec : open) {
      if (!rec || !rec->runtime) continue;
      // The session's own directories go in first, so widening never takes one away.
      std::vector<std::string> dirs = rec->runtime->AdditionalDirectoriesSnapshot();
      dirs.insert(dirs.end(), list.begin(), list.end());
      // A session that cannot be updated is logged and skipped; the others still widen and the
      // request still succeeds.
      if (Status set = setSessionAdditionalDirectories(rec, dirs); !set) {
        acpLogf("[acp] extend workspace for session %s: %v", rec->id, set.error());
        continue;
      }
      if (rec->registry) {
        // Taken from the runtime again, so the tools get the list as the runtime now holds it.
        rec->registry->SetAdditionalDirectories(rec->runtime->AdditionalDirectoriesSnapshot());
      }
    }
    (void)sessionEvent(
        {{"event", "workspace"}, {"cwd", result_cwd}, {"additionalDirectories", list}});
    (void)writeResponse(req.ID, {{"cwd", result_cwd}, {"additionalDirectories", list}});
  });
}

}  // namespace quarn::acp::server
