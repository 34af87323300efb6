// The input and attachment services a bound hub creates for its session, with the fixed limits
// every constructor uses.
#pragma once

#include <memory>
#include <string>

#include "internal/util/error.hpp"

namespace quarn::agentruntime::session {

class InputMaterializer;
class AttachmentService;

struct SessionInputServices {
  std::shared_ptr<InputMaterializer> Inputs;
  std::shared_ptr<AttachmentService> Attachments;
};

/// The attachment service (rooted in `session_dir`), then the input materializer (also given
/// the work directory); either's creation error.
Result<SessionInputServices> newSessionInputServices(const std::string& session_dir,
                                                     const std::string& work_dir);

}  // namespace quarn::agentruntime::session
