// The memory file, read and replaced whole. The file is the serve configuration's memory path
// when it names one, else memory.md in the configuration directory, whichever layer the
// agent would otherwise pick.
#include <sys/stat.h>

#include "internal/acp/manage/skillhub.hpp"
#include "internal/memory/store.hpp"
#include "internal/platform/platform.hpp"
#include "internal/serve/config/config.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

constexpr std::size_t kManageMemoryMaxBytes = 1048576;

std::unique_ptr<memory::Store> manageMemoryStore(Host& host) {
  std::string path;
  // A configuration that does not load is not this method's failure: the default file serves.
  if (auto cfg = serve::config::LoadConfig()) path = std::string(TrimSpace(cfg->Memory.Path));
  if (path.empty()) path = JoinPath(platform::ConfigDir(), "memory.md");
  return std::make_unique<memory::Store>(std::move(path), host.manageWorkDir());
}

std::string manageMemoryUpdatedAt(const std::string& path) {
  if (TrimSpace(path).empty()) return "";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return FormatRFC3339Nano(Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UTC());
}

rpc::RPCError MemoryUnavailable(const Error& err) {
  return manageRPCError(rpc::kServerError, err.message(), "memory_unavailable");
}

}  // namespace

void handleManageMemoryGet(Host& host, const rpc::rpcRequest&, Reply& reply) {
  auto read = manageMemoryStore(host)->Read();
  if (!read) return reply.Error(MemoryUnavailable(read.error()));
  reply.Result({{"content", read->content},
                {"path", read->path},
                {"source", read->source},
                {"size", read->content.size()},
                {"updatedAt", manageMemoryUpdatedAt(read->path)}});
}

void handleManageMemoryPut(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  const auto required = [] {
    return manageRPCError(rpc::kInvalidParams, "content is required", "invalid_params");
  };
  auto params = DecodeRawObject(TrimASCIISpace(req.Params));
  if (!params) return reply.Error(required());
  const ordered_json* raw = FindRawMemberFold(*params, "content");
  if (raw == nullptr) return reply.Error(required());
  auto content = ParseJSON(RawText(*raw));
  if (!content || !content->is_string()) return reply.Error(required());
  const std::string& text = content->get_ref<const std::string&>();
  if (text.size() > kManageMemoryMaxBytes) {
    return reply.Error(manageRPCError(
        rpc::kInvalidParams,
        Sprintf("memory content exceeds the %d byte limit", kManageMemoryMaxBytes),
        "memory_too_large", {{"size", text.size()}, {"maxBytes", kManageMemoryMaxBytes}}));
  }
  auto store = manageMemoryStore(host);
  if (auto written = store->WriteAll(text); !written) {
    return reply.Error(MemoryUnavailable(written.error()));
  }
  auto read = store->Read();
  if (!read) return reply.Error(MemoryUnavailable(read.error()));
  reply.Result({{"size", read->content.size()},
                {"updatedAt", manageMemoryUpdatedAt(read->path)},
                {"path", read->path},
                {"source", read->source}});
}

}  // namespace quarn::acp::manage
