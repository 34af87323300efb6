// Session identity and handle paths: the checks on ids from outside, the handle path
// "<dir>/<start>_<id>.db" that names a session (and no file), how a handle leads back to its
// id and its sessions.db, and the per-work-directory folders of IM-channel sessions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

/// Refused session ids (compared by identity through the wrapping).
inline const ErrorKind ErrInvalidSessionID{"invalid session ID"};

/// The longest session id accepted from outside.
inline constexpr std::size_t kMaxSessionIDBytes = 128;

/// Checks an id that came from outside before any path is formed from it: not empty, at most
/// 128 bytes, no "/", "\", "..", NUL or other control characters. Error: "invalid session ID
/// %q: <reason>".
[[nodiscard]] Status ValidateSessionID(std::string_view id);

/// The time of a stored timestamp (RFC 3339 with or without a fraction), or the zero time.
Time parseSessionTimestamp(std::string_view text);

/// "20250314-093005": the start time in the offset it carries.
std::string formatHandleStart(const Time& start);
/// "<dir>/<start>_<id>.db".
std::string virtualSessionFile(std::string_view dir, std::string_view id, const Time& start);
/// The id a handle path names: after the first "_" of its base name without ".db", or the
/// name itself unless it is empty, "active", "sessions" or shorter than 8 characters.
std::string sessionFileID(std::string_view path);
/// A handle file holds one session id and a line feed; a larger file is not a handle.
inline constexpr std::size_t kMaxHandleFileBytes = 4096;

/// The trimmed session id that the handle file at `path` holds: nothing when no file is
/// there, empty text for an empty file. Only a regular file of at most kMaxHandleFileBytes is
/// read. Errors, which never quote the content: "session handle file %s is not a regular
/// file", "... is too large to hold a session ID", "... does not hold a valid session ID" (of
/// kind ErrInvalidSessionID), "read session handle file: %w".
[[nodiscard]] Result<std::optional<std::string>> readHandleFileID(std::string_view path);

/// The sessions.db that holds the session of a handle path: the parent's for a channel
/// per-work-directory folder, the default folder's for a bare file name, else the handle's
/// own folder's.
std::string resolveDBPath(std::string_view path);
/// True for a channel per-work-directory folder: a name that starts and ends with "--"
/// inside a folder whose path contains "channels".
bool isChannelHandleDir(std::string_view dir);

/// The work directory's bytes in URL-safe base64 without padding.
std::string encodePath(std::string_view cwd);
/// "<session_dir>/--<encodePath(cwd)>--".
std::string sessionDirForCwd(std::string_view cwd, std::string_view session_dir);

}  // namespace quarn::session
