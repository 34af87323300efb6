// The QR login and the credentials file every later call reads its base URL and token from.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/messaging/wechat/ilink.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::messaging::wechat {

/// The stored result of a login. `Token` is a secret: never logged, shown or returned.
struct Credentials {
  std::string Token;
  std::string BaseURL;
  std::string AccountID;
  std::string UserID;
  std::string GetUpdatesBuf;
  std::string SavedAt;
};

/// The credentials, nothing when the file does not exist, or the read or decode error.
Result<std::optional<Credentials>> LoadCredentials(const std::filesystem::path& path);
/// Replaces the file whole (temporary file and rename, mode 0600, folders 0700). Writers of
/// one path in this process take turns.
Status SaveCredentials(const Credentials& creds, const std::filesystem::path& path);
/// Removes the file; a missing file is no error.
Status DeleteCredentials(const std::filesystem::path& path);

/// Sleeps `d` unless `ctx` ends first; false when it ended. Tests record and shorten waits.
using Waiter = std::function<bool(const Context& ctx, std::chrono::milliseconds d)>;
bool SleepOrDone(const Context& ctx, std::chrono::milliseconds d);

struct LoginOptions {
  /// The iLink service to log in at; blank: the client's configured one.
  std::string BaseURL;
  std::filesystem::path CredPath;
  /// Without it, stored credentials end the login at once.
  bool Force = false;
  std::function<void(const std::string& qr_content)> OnQRCode;
  std::function<void()> OnScanned;
  std::function<void()> OnExpired;
  std::chrono::milliseconds PollInterval{std::chrono::seconds(2)};
  Waiter Wait;
  /// Where the user-facing lines go; null: standard error.
  std::function<void(std::string_view line)> Print;
};

/// Runs the QR login on the caller's thread until credentials, a limit, a failure or the end
/// of `ctx`. Writes the credentials file only on success.
Result<Credentials> Login(const Context& ctx, const Client& client, const LoginOptions& options);

}  // namespace quarn::messaging::wechat
