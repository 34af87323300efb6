/*
 * Makes abort signals from cancellable contexts and moves the request extras to and from JSON,
 * with to_json and ReadOver using the same five keys.
 */
#include "internal/provider/chat.hpp"

namespace quarn::provider {

AbortSignal AbortSignal::Make() {
  AbortSignal signal;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  signal.done_ = std::move(ctx);
  signal.close_ = std::move(cancel);
  return signal;
}

void AbortSignal::Close() const {
  // A default signal holds no cancel function, so there is nothing to call.
  if (close_) close_();
}

void to_json(ordered_json& j, const ResponseOptions& v) {
  j = ordered_json::object();
  // Optionals are tested for presence, not value: a parallelTools of false is written, an unset
  // one is left out.
  if (v.StructuredOutput) j["structuredOutput"] = *v.StructuredOutput;
  if (v.ToolChoice) j["toolChoice"] = *v.ToolChoice;
  if (v.ParallelTools) j["parallelTools"] = *v.ParallelTools;
  if (v.MaxToolCalls) j["maxToolCalls"] = *v.MaxToolCalls;
  SetUnlessEmpty(j, "previousResponseId", v.PreviousResponseID);
}

Status ReadOver(const ordered_json& j, ResponseOptions& v) {
  QUARN_TRY(ReadField(j, "structuredOutput", v.StructuredOutput));
  QUARN_TRY(ReadField(j, "toolChoice", v.ToolChoice));
  QUARN_TRY(ReadField(j, "parallelTools", v.ParallelTools));
  QUARN_TRY(ReadField(j, "maxToolCalls", v.MaxToolCalls));
  QUARN_TRY(ReadField(j, "previousResponseId", v.PreviousResponseID));
  return Ok();
}

}  // namespace quarn::provider
