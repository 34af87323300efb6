// The body of a run submission and what the server derives from it without side effects:
// attachment ingresses for the session's input materializer, the input of a retry rebuilt from
// stored references, the normalized request an execution intent keeps, the tool switches a
// request names, and the run policy snapshot with its comparison on retries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/serve/openaiapi/api_session.hpp"
#include "internal/serve/openaiapi/session_capabilities.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi {

class Server;

struct submitRunAttachmentRequest {
  std::string AttachmentID{};  // read only on retries
  std::string Kind{};
  std::string Filename{};
  std::string MediaType{};
  std::string DataURL{};
  int64_t Size = 0;  // read only on retries
};

/// The JSON body of POST /api/sessions/{id}/runs. Absent and null lists stay unset: for tools
/// and skills that differs from an empty list.
struct submitRunRequest {
  std::string Message;
  std::string Provider;
  std::string Model;
  std::string Mode;
  std::string ExpertID;
  std::optional<std::vector<std::string>> Tools;
  std::optional<std::vector<std::string>> Skills;
  std::optional<std::vector<std::string>> Images;
  std::optional<std::vector<submitRunAttachmentRequest>> Attachments;
  bool Transcript = false;
  std::string WorkDir;
};
/// Field order and keys as declared; empty optional-by-rule keys left out, unset lists null.
void to_json(ordered_json& j, const submitRunAttachmentRequest& a);
void to_json(ordered_json& j, const submitRunRequest& r);
/// Keys matched without regard to case, unknown keys ignored; a wrong type is an error.
Status ReadOver(const ordered_json& j, submitRunAttachmentRequest& a);
Status ReadOver(const ordered_json& j, submitRunRequest& r);
/// One JSON value decoded into a request. Errors: the parser's and the field readers'.
[[nodiscard]] Result<submitRunRequest> parseSubmitRunRequest(std::string_view body);

/// (bytes, media type) of a base64 data URL. Errors: "attachment must be a base64 data URL",
/// "decode attachment data URL: %w", "decode attachment data URL: attachment is empty".
[[nodiscard]] Result<std::pair<std::string, std::string>> decodeSubmitRunDataURL(
    std::string_view text);
/// One ingress per attachment, then per image, over private copies of the decoded bytes; no
/// partial list. Error: "unsupported attachment kind %q" and the decoder's.
[[nodiscard]] Result<std::vector<agentruntime::session::InputIngress>> submitRunAttachmentIngresses(
    const submitRunRequest& request);
/// With a non-blank key every ingress gets "webui-submit:" + key and its position, so a
/// repeated submission presents the same items to the materializer.
void setSubmitIngressEventID(std::vector<agentruntime::session::InputIngress>& ingresses,
                             std::string_view key);
/// The submission a retry sends: the message and the stored references of its attachments.
agentruntime::session::InputSubmission storedSubmitRunInput(const submitRunRequest& request);
/// The request with its inline data replaced by the stored references (what a retry sends
/// back).
[[nodiscard]] Result<std::string> marshalNormalizedSubmitRunRequest(
    const submitRunRequest& request, const agentruntime::session::InputSubmission& submission);
/// Null for an unset list. Error: "unknown tool option %q".
[[nodiscard]] Result<std::optional<SessionToolOptions>> sessionToolOptionsFromNames(
    const std::optional<std::vector<std::string>>& names);
/// The run's policy as stored with its intent (sorted keys). The session may be null.
[[nodiscard]] Result<std::string> marshalRunPolicySnapshot(const Server* server,
                                                           const APISessionPtr& session,
                                                           const std::string& source,
                                                           const std::string& mode,
                                                           const submitRunRequest& request);
/// Whether a retry still runs under the stored policy; a stored object of at most two keys
/// only needs those keys to match.
bool sameRunPolicySnapshot(std::string_view stored, std::string_view next);

}  // namespace quarn::serve::openaiapi
