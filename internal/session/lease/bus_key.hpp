// The key that authenticates lease-bus datagrams: 32 random bytes kept as hex in a 0600 file
// beside the sessions database a datagram concerns ("<db>.bus-key"), so every process that
// shares the database shares the key whatever its configuration folder. A datagram is the
// notification's JSON, a line feed and the HMAC-SHA256 of the JSON as 64 hex digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/session/lease/notification.hpp"
#include "internal/util/error.hpp"

namespace quarn::session::lease {

/// "<db_path>.bus-key".
std::string busKeyPath(std::string_view db_path);

/// The database whose key signs `n`: the rebuilt file for "database_rebuilt", else the
/// notification's database identity, else the default folder's sessions.db.
std::string busKeyDatabase(const RuntimeLeaseNotification& n);

/// The key of `db_path`, creating the file atomically when it is missing (its folder must
/// exist; it is not created). Errors: "bus key <path>: ..." for a file that cannot be made
/// or read, or one that is not a regular 0600 file of this user holding 64 hex digits.
[[nodiscard]] Result<std::string> LoadOrCreateBusKey(std::string_view db_path);
/// The key of `db_path` when its file exists and is sound; nothing otherwise. Never creates.
std::optional<std::string> LoadBusKey(std::string_view db_path);

/// `json` framed with its tag under `key`.
std::string SealDatagram(std::string_view key, std::string_view json);
/// The JSON of a datagram when its framing is sound; its tag is checked separately.
struct OpenedDatagram {
  std::string_view json;
  std::string_view tag_hex;
};
std::optional<OpenedDatagram> SplitDatagram(std::string_view datagram);
/// True when `tag_hex` is the tag of `json` under `key` (compared in constant time).
bool VerifyDatagramTag(std::string_view key, std::string_view json, std::string_view tag_hex);

/// Bytes the tag and its line feed add to a datagram.
inline constexpr std::size_t kDatagramTagBytes = 65;

}  // namespace quarn::session::lease
