/*
 * Small helpers around a role run: the error for a run that stopped early, the time limit and mode
 * a role runs under, and error text flattened to one line.
 */
#include "internal/esm/role.hpp"

#include <chrono>

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::esm {

constexpr std::chrono::seconds kRecoveryObserverTimeout{300};

Error NewRoleIncompleteError(std::string_view role, std::string_view detail,
                             const std::optional<Error>& cause) {
  std::string text(TrimSpace(detail));
  if (text.empty()) text = "stopped before completing its work";
  if (!role.empty()) text = std::string(role) + " " + text;
  // Only the sentinel goes in through %w, so callers can match ErrRoleIncomplete; the cause is
  // added as text with %v. For "worker" with a blank detail the text reads "worker stopped before
  // completing its work".
  const Error sentinel(ErrRoleIncomplete);
  if (cause) return Errorf("%w: %s: %v", sentinel, text, *cause);
  return Errorf("%w: %s", sentinel, text);
}

std::pair<Context, CancelFunc> RoleContext(const Context& ctx, std::string_view role) {
  if (role == kRoleRecovery) return Context::WithTimeout(ctx, kRecoveryObserverTimeout);
  return {ctx, CancelFunc()};
}

std::optional<std::string> RoleModeFor(std::string_view session_mode) {
  if (session_mode == "agent" || session_mode == "yolo" || session_mode == "os") {
    return std::string(session_mode);
  }
  return std::nullopt;
}

std::string compactESMError(const std::optional<Error>& err) {
  if (!err) return "";
  std::string out;
  for (char c : err->message()) {
    if (c == '\n') {
      out += "; ";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quarn::esm
