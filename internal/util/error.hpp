// Errors as values: quarn::Error and Result<T>.
#pragma once

#include <any>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

/// A sentinel error: one `inline const ErrorKind` object in its owner's header, compared by
/// identity (never by text) through a whole cause chain with IsError.
struct ErrorKind {
  std::string_view text;
};

/// An error value: the full message text, an optional sentinel kind, an optional typed
/// payload (for callers that need more than text, such as an HTTP status) and the causes it
/// wraps. Copies are cheap: causes are shared and immutable.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  /// The sentinel's own error; its text is the sentinel's text.
  Error(const ErrorKind& kind) : message_(kind.text), kind_(&kind) {}  // NOLINT: implicit
  /// An error of a sentinel kind with a text of its own.
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}

  /// The whole text, causes included ("load settings: open x: no such file").
  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  const std::vector<std::shared_ptr<const Error>>& causes() const { return causes_; }

  /// Attaches a typed value that `As<T>` finds anywhere in the cause chain.
  template <class T>
  Error&& WithPayload(T value) && {
    payload_ = std::make_shared<std::any>(std::move(value));
    return std::move(*this);
  }
  template <class T>
  Error& WithPayload(T value) & {
    payload_ = std::make_shared<std::any>(std::move(value));
    return *this;
  }

  /// The first payload of type T in this error or its causes, depth first; null if none.
  template <class T>
  const T* As() const {
    if (payload_) {
      if (const T* value = std::any_cast<T>(payload_.get())) return value;
    }
    for (const auto& cause : causes_) {
      if (const T* value = cause->As<T>()) return value;
    }
    return nullptr;
  }

  /// Builds an error with the given text that keeps `cause` in its chain (for "%w" templates
  /// whose text is formatted elsewhere).
  static Error WithCause(std::string message, Error cause);
  /// Several errors as one: texts joined by a line feed, every one kept in the chain.
  static Error Join(std::vector<Error> errors);

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const std::any> payload_;
  std::vector<std::shared_ptr<const Error>> causes_;
};

/// "context: cause text", keeping the cause in the chain.
Error Wrap(Error cause, std::string_view context);

/// True when `err` or any error in its cause chain is of the sentinel `kind`.
bool IsError(const Error& err, const ErrorKind& kind);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

/// Spells a failure for return statements: `return Fail("bad input")`, `return Fail(err)`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const char* message) {
  return std::unexpected<Error>(Error(std::string(message)));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind) {
  return std::unexpected<Error>(Error(kind));
}

/// The success value of a Status.
inline Status Ok() { return {}; }

}  // namespace quarn

/// Evaluates a Result or Status expression; on failure returns its error from the enclosing
/// function, otherwise yields the value (nothing for a Status).
///   auto text = QUARN_TRY(ReadFile(path));
#define QUARN_TRY(expr)                                                \
  ({                                                                   \
    auto&& quarn_try_result_ = (expr);                                 \
    if (!quarn_try_result_) [[unlikely]]                               \
      return ::quarn::Fail(std::move(quarn_try_result_).error());      \
    std::move(quarn_try_result_).value();                              \
  })

/// Like QUARN_TRY, but wraps the error with a context prefix first.
#define QUARN_TRY_WRAP(expr, context)                                              \
  ({                                                                               \
    auto&& quarn_try_result_ = (expr);                                             \
    if (!quarn_try_result_) [[unlikely]]                                           \
      return ::quarn::Fail(::quarn::Wrap(std::move(quarn_try_result_).error(), context)); \
    std::move(quarn_try_result_).value();                                          \
  })
