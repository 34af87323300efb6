// Shared by the input, message and artifact tests: a sessions folder and a work directory in
// one temporary folder, a bound runtime, and item builders.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::agentruntime::session::testing {

struct InputEnv {
  testsupport::TempDir tmp;
  std::string session_dir = (tmp / "sessions").string();
  std::string work_dir = (tmp / "work").string();

  InputEnv() { std::filesystem::create_directories(work_dir); }

  std::shared_ptr<InputMaterializer> Materializer(InputPolicy policy = defaultInputPolicy()) {
    auto m = NewInputMaterializer(session_dir, work_dir, policy);
    return m ? *m : nullptr;
  }

  std::shared_ptr<SessionRuntime> Runtime(std::string id = "sess-1",
                                          InputPolicy policy = defaultInputPolicy()) {
    auto runtime = std::make_shared<SessionRuntime>(id, "tui", work_dir, nullptr, nullptr);
    auto attachments = NewAttachmentService(session_dir, kMaxImageBytes, kMaxFileBytes,
                                            kAttachmentRetention);
    runtime->SetInputServices(Materializer(policy), attachments ? *attachments : nullptr);
    return runtime;
  }

  /// Number of resource folders under the input root.
  int ResourceDirs() const {
    const auto root = std::filesystem::path(work_dir) / ".quarn/tmp/inputs";
    if (!std::filesystem::exists(root)) return 0;
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      (void)entry;
      ++n;
    }
    return n;
  }
};

/// An item whose opener serves `data` and counts its calls in `opens` (when given).
inline InputIngress Item(std::string kind, std::string data, std::string name = "",
                         std::string event_id = "", std::atomic<int>* opens = nullptr) {
  InputIngress item;
  item.Origin = "tui";
  item.EventID = std::move(event_id);
  item.Kind = std::move(kind);
  item.FilenameHint = std::move(name);
  item.Open = [data = std::move(data), opens](const Context&) -> Result<InputStream> {
    if (opens) ++*opens;
    InputStream stream;
    stream.Reader = NewStringReader(data);
    return stream;
  };
  return item;
}

inline std::string Mp3Bytes() { return std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + "frames"; }

}  // namespace quarn::agentruntime::session::testing
