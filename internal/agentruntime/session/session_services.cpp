/*
 * Creates a session's attachment service and input materializer from one session directory,
 * applying the built-in default policies, and returns both together or the first error.
 */
#include "internal/agentruntime/session/session_services.hpp"

#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/agentruntime/session/input_resources.hpp"

namespace quarn::agentruntime::session {

Result<SessionInputServices> newSessionInputServices(const std::string& session_dir,
                                                     const std::string& work_dir) {
  const AttachmentPolicy attachments = defaultAttachmentPolicy();
  SessionInputServices out;
  // QUARN_TRY returns early on failure, so a caller never receives a pair with just one service
  // set.
  out.Attachments = QUARN_TRY(NewAttachmentService(session_dir, attachments.MaxImageBytes,
                                                   attachments.MaxFileBytes,
                                                   attachments.Retention));
  out.Inputs = QUARN_TRY(NewInputMaterializer(session_dir, work_dir, defaultInputPolicy()));
  return out;
}

}  // namespace quarn::agentruntime::session
