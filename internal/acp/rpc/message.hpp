// One JSON-RPC 2.0 message as the editor sends it: the raw text of `id`, `params`, `result`
// and `error` is sliced from the line, so ids echo byte for byte and large params are never
// copied or parsed here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::acp::rpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kServerError = -32000;
inline constexpr int kSessionProviderMismatch = -32002;

/// The JSON-RPC error record; `data` is left out when empty (null).
struct RPCError {
  int code = 0;
  std::string message;
  ordered_json data;
};
ordered_json ToJSON(const RPCError& err);

/// The text of one received line, held once: the reader hands over its buffer without a copy.
class Line {
 public:
  /// A line holding a copy of `text`.
  static std::shared_ptr<const Line> Copy(std::string_view text);
  /// Takes ownership of `data` (from malloc) holding `size` bytes.
  static std::shared_ptr<const Line> Adopt(char* data, std::size_t size);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  std::string_view text() const { return {data_, size_}; }

 private:
  Line(char* data, std::size_t size) : data_(data), size_(size) {}
  char* data_;
  std::size_t size_;
};

/// A decoded line. The raw members are views into `line`, which the record keeps alive, so a
/// copy of the record (handed to a lane or thread) is cheap and safe. An absent member is an
/// empty view; a member written as null keeps the text "null".
struct rpcRequest {
  std::shared_ptr<const Line> line;
  std::string JSONRPC;
  bool hasID = false;
  std::string_view ID;
  std::string Method;
  std::string_view Params;
  std::string_view Result;
  std::string_view Error;
};

/// Decodes one line (CR/LF already trimmed). Errors: the line is not one JSON object, or
/// `jsonrpc` or `method` is neither a string nor null. Unknown members are ignored; when a
/// member repeats, the last one counts. Member names are matched exactly.
quarn::Result<rpcRequest> decodeRequest(std::shared_ptr<const Line> line);

/// An absent id, null, any string, or an integer in the signed 64-bit range (after trimming
/// white space). Fractions, exponents, booleans, objects and arrays are refused.
bool validRPCID(std::string_view raw);

/// The raw text of the top-level "id" of a line cut short (an over-long one): read from the
/// members that are whole before the cut, the last one when it repeats. None when the text
/// does not start as an object, no whole member is "id", or the id is not a valid one.
std::optional<std::string_view> LeadingRequestID(std::string_view prefix);

/// The raw id with double quotes removed from both ends: "p-1" gives p-1, 7 gives 7.
std::string requestKey(std::string_view raw_id);

/// Whether `text` is one syntactically valid JSON value (surrounding white space allowed).
/// Allocates nothing, so a 10 MiB document costs no more than its own text.
bool ValidJSON(std::string_view text);

/// The raw text of the top-level member `name` of the JSON object `object_text` (the last one
/// when it repeats); none when the text is not one valid object or has no such member. Reads
/// without building a document, so a large params object costs nothing.
std::optional<std::string_view> TopLevelMember(std::string_view object_text, std::string_view name);

/// The members of the JSON object `object_text` in document order, each value as its raw text
/// (a view into `object_text`; a repeated name appears twice). None when the text is not one
/// valid object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(
    std::string_view object_text);

/// The string value of a JSON string literal (escapes decoded); error when `raw` is not one.
quarn::Result<std::string> DecodeJSONString(std::string_view raw);

}  // namespace quarn::acp::rpc
