// Supervisor mode of `quarn serve`: the control surface over a session's objective (create,
// edit, pause, resume, clear, guidance, the snapshot clients see and the "esm.updated" event)
// and one coordinator thread per session that runs the supervisor's passes, each role as a
// durable run of the session.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/esm/objective.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/util/context.hpp"
#include "internal/util/httpserver/server.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi::esm {

inline const ErrorKind ErrESMSessionNotFound{"session not found"};
inline const ErrorKind ErrESMControlBusy{
    "ESM pause, resume, and clear require the current run to finish or be cancelled"};
inline const ErrorKind ErrESMVersionMismatch{"esm objective changed; reload and try again"};

/// The JSON form of a session's objective; status "none" and zero counts without one.
ordered_json esmSnapshot(const std::optional<quarn::esm::Objective>& objective);

class esmCoordinator;
struct esmWake;

/// One per server; made by InstallESM. Every operation is safe from any thread.
class ESMService : public std::enable_shared_from_this<ESMService> {
 public:
  explicit ESMService(Server& server);
  ~ESMService();

  [[nodiscard]] Result<ordered_json> GetESM(const std::string& session_id);
  void publishESM(const std::string& session_id, const ordered_json& snapshot);
  [[nodiscard]] Result<ordered_json> CreateESM(const std::string& session_id,
                                               const std::string& text);
  [[nodiscard]] Result<ordered_json> EditESM(const std::string& session_id,
                                             const std::string& text);
  [[nodiscard]] Result<ordered_json> PauseESM(const std::string& session_id);
  [[nodiscard]] Result<ordered_json> ResumeESM(const std::string& session_id);
  [[nodiscard]] Status ClearESM(const std::string& session_id);
  [[nodiscard]] Result<ordered_json> AddESMGuidance(const std::string& session_id,
                                                    const std::string& version,
                                                    const std::string& text);
  [[nodiscard]] Status ValidateESMVersion(const std::string& session_id,
                                          const std::string& version);
  [[nodiscard]] Status requireESMControlIdle(const std::string& session_id,
                                             bool allow_own_coordinator);
  void HandleESMAPI(httpserver::ResponseWriter& w, const httpserver::Request& r);

  // ---- coordinators ----
  void startESM(const std::string& session_id);
  [[nodiscard]] Status stopESMForControl(const std::string& session_id);
  bool esmCoordinatorRunning(const std::string& session_id);
  [[nodiscard]] Status stopAllESM(const Context& ctx);
  void shutdownESM();

  Server& server() { return server_; }
  std::shared_ptr<quarn::esm::Store> store() const;

 private:
  Server& server_;
  std::shared_ptr<esmCoordinator> coordinator_;
};

/// The errors of the operations as HTTP answers of type "esm_error".
void writeESMError(httpserver::ResponseWriter& w, const Error& err);

/// Makes the server's service and installs its hooks; returns it.
std::shared_ptr<ESMService> InstallESM(Server& server);

/// The "/esm" slash command (command.cpp): the reply text, or the error text to show.
[[nodiscard]] Result<std::string> RunESMCommand(ESMService& service, const std::string& session_id,
                                                std::string_view request);

/// The body of a coordinator thread (coordinator.cpp). `wake`, when given, ends the wait
/// after a rejected pass early.
void runESMCoordinator(ESMService& service, const Context& ctx, const std::string& session_id,
                       esmWake* wake = nullptr);

}  // namespace quarn::serve::openaiapi::esm
