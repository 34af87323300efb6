#include "pkg/browserkit/protocol/options.hpp"

namespace quarn::protocol {

ordered_json ToJSON(const NavigationOptions& options) {
  ordered_json out = ordered_json::object();
  SetUnlessEmpty(out, "waitUntil", options.WaitUntil);
  SetUnlessEmpty(out, "timeout", options.Timeout);
  return out;
}

Status ReadOver(const ordered_json& object, NavigationOptions& out) {
  QUARN_TRY(ReadField(object, "waitUntil", out.WaitUntil));
  QUARN_TRY(ReadField(object, "timeout", out.Timeout));
  return Ok();
}

}  // namespace quarn::protocol
