// Decoding of Responses API bodies: the server-sent-event splitter, the decoded event and
// response records, the per-response accumulator of output items, and the forms every
// archived item takes (canonical redacted JSON, attachments found in it, bounded metadata).
// Nothing here is locked: an accumulator belongs to the one thread that reads its stream.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/provider/openai/adapter.hpp"
#include "internal/provider/transport.hpp"
#include "internal/provider/usage.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::provider::openai {

/// Archived item JSON above this many bytes is replaced by a digest marker.
inline constexpr size_t kResponsesItemJSONLimit = 131072;
/// Stream metadata above this many bytes of JSON is replaced by {"metadataTruncated":true}.
inline constexpr size_t kResponsesMetadataLimit = 16384;
/// The longest line of a Responses body we accept (a generated image travels in one line).
inline constexpr size_t kResponsesMaxLine = size_t{64} << 20;

// ---------------------------------------------------------------------------------------
// Event-stream splitting

/// Receives one dispatched event: its name, id, data text and ordinal (from 1).
using ResponsesSSECallback = std::function<Status(std::string_view event, std::string_view id,
                                                  std::string_view data, int64_t sequence)>;

/// Splits `body` into events and calls `callback` for each, in order. Data lines that come
/// without an "event" or "id" line are dispatched as soon as they form "[DONE]" or a whole
/// JSON document; other events wait for their blank line; what is left at the end of the
/// body is dispatched last. A callback error stops decoding and is returned unchanged, as is
/// a read error; the end of the body is no error. Lines longer than kResponsesMaxLine fail.
Status decodeResponsesSSE(ReadCloser& body, const ResponsesSSECallback& callback);

// ---------------------------------------------------------------------------------------
// Decoded records

struct responsesError {
  std::string message{};
  std::string code{};
  std::string type{};
};

struct responsesUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  std::optional<int64_t> cached_tokens{};     // input_tokens_details
  std::optional<int64_t> reasoning_tokens{};  // output_tokens_details
};

/// The shared usage record of a Responses usage (input, output, total, cache read,
/// reasoning).
Usage responsesUsageToUsage(const responsesUsage& usage);

struct responsesOutputItem {
  std::string ID{};
  std::string Type{};
  std::string Status{};
  std::string CallID{};
  std::string Name{};
  ordered_json Arguments{};  // as sent; null when absent
  std::string Input{};
};

/// A response object of the lifecycle events and of background answers.
struct responsesCompletedObject {
  std::string ID{};
  std::string Status{};
  std::string PreviousResponseID{};
  ordered_json ConversationRaw{};      // a string, or an object with "id"
  std::vector<ordered_json> Output{};  // raw items, numbers kept as written
  std::optional<responsesUsage> Usage{};
  std::optional<responsesError> Error{};
  /// Present when the object had "incomplete_details"; holds its reason.
  std::optional<std::string> IncompleteReason{};
};

struct responsesSSEEvent {
  std::string Type{};
  std::string Delta{};
  std::string Text{};
  std::string Refusal{};
  ordered_json Arguments{};  // raw; null when absent
  std::string Input{};
  std::string ItemID{};
  std::string CallID{};
  int64_t OutputIndex = 0;
  std::optional<responsesOutputItem> Item{};
  ordered_json ItemJSON{};  // the "item" member as sent; null when absent
  std::optional<responsesCompletedObject> Response{};
  std::optional<responsesError> Error{};
};

/// Reads an event from its parsed JSON; a member of the wrong type is an error.
Result<responsesSSEEvent> decodeResponsesEvent(const ordered_json& json);
/// Reads a response object (a background answer or the "response" member of an event).
Result<responsesCompletedObject> decodeResponsesObject(const ordered_json& json);
/// The conversation id of a response object's "conversation": the string, else an object's
/// "id", else "".
std::string responsesConversationID(const ordered_json& conversation);

/// "responses error: <message>" of the event's error (else its response's): the message,
/// else the code, else the type; none when all are blank.
std::optional<Error> responsesEventError(const responsesSSEEvent& event);

// ---------------------------------------------------------------------------------------
// The accumulator

/// One stored output item.
struct responsesResponseItem {
  std::string ID{};
  std::string Type{};
  std::string Status{};
  int64_t OutputIndex = 0;
  std::string CallID{};
  std::string Name{};
  std::string Arguments{};  // JSON text
  std::string Input{};
  std::string Canonical{};  // canonical redacted JSON of the whole item; empty when none
};

/// One tool call of the response, in item order.
struct providerToolCall {
  std::string Key{};
  std::string ID{};  // the call id
  std::string ItemID{};
  std::string Name{};
  std::string Kind{};  // "function" or "custom"
  std::string Input{};
  std::string Arguments{};
};

/// "<id>#<index>", or the index alone for an item without id.
std::string responsesToolKey(std::string_view item_id, int64_t output_index);
/// The key of an event's item; an error without an id and with a negative index.
Result<std::string> responsesEventItemKey(std::string_view item_id, int64_t output_index);
/// Arguments as stored: empty for none or null, a string's content, else the JSON text.
std::string responsesArgumentsRaw(const ordered_json& arguments);
/// Arguments of a done event as text: a string's content, else the JSON text.
std::string responsesArgumentsText(const ordered_json& arguments);
/// One output item built from its JSON; an item of the wrong shape is an error. Without a
/// type the item carries only its id, index and canonical JSON.
Result<responsesResponseItem> decodeResponsesOutputItem(const ordered_json& item,
                                                        int64_t output_index);

/// Folds the events of one response (or the output of a finished response object) into a
/// store of output items keyed by identity. Owned by one thread.
class responsesNormalizer {
 public:
  using Policies = std::map<std::string, responsesHostedPolicy, std::less<>>;
  explicit responsesNormalizer(Policies hosted_policies = {});

  /// Folds in one event (its parsed JSON and its decoded form). Errors only for an item
  /// event without an item and for argument events without identity.
  Status apply(const ordered_json& event_json, const responsesSSEEvent& event);
  /// Takes the response's identity, status, usage and output items.
  void applyResponse(const responsesCompletedObject* response);
  /// Builds and stores an event item; returns the item as built.
  responsesResponseItem upsertItem(const responsesOutputItem& item, int64_t output_index,
                                   const ordered_json& item_json);
  /// Stores an item, or merges it into the stored item of the same identity.
  void upsertDecodedItem(responsesResponseItem item);
  /// The stored item of that identity, stored empty first when missing.
  responsesResponseItem& ensureItem(std::string_view item_id, int64_t output_index);
  /// The text buffered for that identity.
  std::string arguments(std::string_view item_id, int64_t output_index) const;

  std::vector<providerToolCall> toolCalls() const;
  /// The metadata of the done event, bounded by kResponsesMetadataLimit.
  JSONMap metadata() const;
  /// "Responses computer use is not supported by this version: item type %q".
  std::optional<Error> unsupportedError() const;
  /// "code interpreter call quota exceeded: %d calls (limit %d)".
  std::optional<Error> hostedPolicyError() const;
  /// The attachments of the stored items, each reported once.
  std::vector<Attachment> attachments() const;

  const std::string& responseID() const { return response_id_; }
  const std::string& responseStatus() const { return response_status_; }
  const std::string& previousResponseID() const { return previous_response_id_; }
  const std::string& conversationID() const { return conversation_id_; }
  const std::string& incompleteReason() const { return incomplete_reason_; }
  const std::optional<responsesUsage>& usage() const { return usage_; }
  const std::vector<std::string>& unknownEventTypes() const { return unknown_event_types_; }
  /// The stored items in first-insertion order.
  std::vector<const responsesResponseItem*> items() const;
  size_t itemCount() const { return order_.size(); }

 private:
  void NoteComputerUse(std::string_view type);
  std::string& Buffer(const std::string& key);

  std::map<std::string, responsesResponseItem, std::less<>> items_;
  std::vector<std::string> order_;
  std::map<std::string, std::string, std::less<>> buffers_;
  std::string response_id_, response_status_, previous_response_id_, conversation_id_,
      incomplete_reason_;
  std::optional<responsesUsage> usage_;
  int64_t unknown_item_count_ = 0;
  std::vector<std::string> unknown_event_types_;
  std::vector<std::string> unsupported_item_types_;
  Policies hosted_policies_;
};

// ---------------------------------------------------------------------------------------
// Attachments, canonical JSON and redaction

/// Appends the attachments found in `value` (an item or a part of it) to `out`, skipping
/// identities already in `seen`. `inherited_type` and `inherited_container` are "" at the
/// top of an item.
void collectResponsesAttachments(const ordered_json& value, std::string_view item_id,
                                 std::string_view item_type, std::string_view item_status,
                                 std::set<std::string, std::less<>>& seen,
                                 std::string_view inherited_type,
                                 std::string_view inherited_container,
                                 std::vector<Attachment>& out);
/// The URL in its written-out form when it is https to a public host, else "".
std::string safeResponsesAttachmentURL(std::string_view raw);
/// The metadata of an attachment found in `object`; empty when there is none.
JSONMap responsesAttachmentMetadata(const ordered_json& object, std::string_view item_id,
                                    std::string_view item_type, std::string_view item_status,
                                    const JSONMap& extra);
/// Compact JSON with members sorted, numbers as written, secrets redacted and "<", ">",
/// "&" escaped; above `limit` bytes the digest marker {"_truncated","bytes","sha256"}; empty
/// when `json` is not JSON.
std::string canonicalResponsesJSON(std::string_view json, size_t limit);
/// The same for a value already parsed (numbers kept as written).
std::string canonicalResponsesValue(const ordered_json& value, size_t limit);
/// A copy with every sensitive member's value replaced by "[REDACTED]".
ordered_json redactResponsesValue(const ordered_json& value);
/// Member names that hold credentials (counters such as "input_tokens" excepted).
bool isSensitiveResponsesKey(std::string_view key);
/// Nothing for an empty map; the map itself up to kResponsesMetadataLimit bytes of JSON;
/// {"metadataTruncated": true} beyond.
JSONMap limitResponsesMetadata(const JSONMap& metadata);

}  // namespace quarn::provider::openai
