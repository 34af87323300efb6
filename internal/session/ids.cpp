/*
 * Checks session ids, builds handle paths from them and finds the way back from a handle path to
 * its id and its sessions.db. A handle path is mostly just a name: virtualSessionFile composes it,
 * sessionFileID and resolveDBPath take it apart by text alone, and readHandleFileID is the one
 * function here that touches the disk. Ids read from such a file pass through ValidateSessionID
 * before they are returned. sessionDirForCwd builds the folder names that isChannelHandleDir
 * recognises, so the "--" markers must stay the same in both.
 */
#include "internal/session/ids.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "internal/platform/platform.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {
namespace {

// The position of a character is its 6-bit value. Values 62 and 63 are "-" and "_", so encoded
// text never contains a "/" and stays one path component.
constexpr std::string_view kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Status ValidateSessionID(std::string_view id) {
  auto refuse = [&](std::string_view why) {
    return Fail(Error(ErrInvalidSessionID, Sprintf("invalid session ID %q: %s", id, why)));
  };
  if (id.empty()) return refuse("empty");
  if (id.size() > kMaxSessionIDBytes) return refuse("too long");
  if (id.find("..") != std::string_view::npos) return refuse("contains \"..\"");
  // The bytes are read as unsigned, so those from 0x80 up, as in UTF-8 text, pass; as signed
  // values they would be negative and fall below 0x20.
  for (unsigned char ch : id) {
    if (ch == '/' || ch == '\\') return refuse("contains a path separator");
    if (ch < 0x20 || ch == 0x7f) return refuse("contains a control character");
  }
  return Ok();
}

Time parseSessionTimestamp(std::string_view text) {
  Result<Time> t = ParseRFC3339(text);
  return t ? *t : Time();
}

std::string formatHandleStart(const Time& start) {
  // The offset's wall clock: RFC 3339 text carries it, so cut the digits from there.
  const std::string text = FormatRFC3339(start);  // 2025-03-14T09:30:05+08:00
  // The positions skip the separators of the RFC 3339 text: 0 year, 5 month, 8 day, 11 hour, 14
  // minute, 17 second. The sample above gives "20250314-093005".
  return text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) + "-" + text.substr(11, 2) +
         text.substr(14, 2) + text.substr(17, 2);
}

std::string virtualSessionFile(std::string_view dir, std::string_view id, const Time& start) {
  return JoinPath(dir, formatHandleStart(start) + "_" + std::string(id) + ".db");
}

Result<std::optional<std::string>> readHandleFileID(std::string_view path) {
  const std::string file(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // A missing file or a parent that isn't a folder means there is no handle, which is a normal
    // answer and not an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Fail(Errorf("read session handle file: %w", ErrnoError("stat", file, errno)));
  }
  // Checked before opening: a FIFO would block the read, a device never end it.
  if (!S_ISREG(st.st_mode)) {
    return Fail(Sprintf("session handle file %s is not a regular file", file));
  }
  if (st.st_size > static_cast<off_t>(kMaxHandleFileBytes)) {
    return Fail(Sprintf("session handle file %s is too large to hold a session ID", file));
  }
  Result<std::string> content = ReadFile(file);
  if (!content) return Fail(Errorf("read session handle file: %w", content.error()));
  std::string id(TrimSpace(*content));
  // An empty file skips the check, because ValidateSessionID would refuse empty text that the
  // caller should receive as such.
  if (!id.empty() && !ValidateSessionID(id)) {
    return Fail(Error(ErrInvalidSessionID,
                      Sprintf("session handle file %s does not hold a valid session ID", file)));
  }
  return std::optional<std::string>(std::move(id));
}

std::string sessionFileID(std::string_view path) {
  std::string name = Base(path);
  if (EndsWith(name, ".db")) name.resize(name.size() - 3);
  // The cut is at the first "_", so ids may contain more of them: "x_y_z.db" gives "y_z". The
  // length rule below applies only to names without "_".
  if (const auto cut = name.find('_'); cut != std::string::npos) return name.substr(cut + 1);
  if (name.empty() || name == "active" || name == "sessions" || name.size() < 8) return "";
  if (name == ".") return "";
  return name;
}

bool isChannelHandleDir(std::string_view dir) {
  const std::string name = Base(dir);
  // At least four characters are needed, or the two dashes of "--" would count as both prefix and
  // suffix.
  if (name.size() < 4 || name.substr(0, 2) != "--" || !EndsWith(name, "--")) return false;
  return Dir(dir).find("channels") != std::string::npos;
}

std::string resolveDBPath(std::string_view path) {
  const std::string dir = Dir(CleanPath(path));
  if (isChannelHandleDir(dir)) return JoinPath(Dir(dir), "sessions.db");
  if (dir == ".") return JoinPath(platform::SessionDir(), "sessions.db");
  return JoinPath(dir, "sessions.db");
}

std::string encodePath(std::string_view cwd) {
  std::string out;
  std::size_t i = 0;
  // Three bytes form 24 bits, cut into four 6-bit values. "/a?" is 0x2F613F, which splits into 11,
  // 54, 4 and 63 and gives "L2E_".
  for (; i + 3 <= cwd.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(cwd[i]) << 16) |
                       (static_cast<unsigned char>(cwd[i + 1]) << 8) |
                       static_cast<unsigned char>(cwd[i + 2]);
    out += kBase64URL[(v >> 18) & 63];
    out += kBase64URL[(v >> 12) & 63];
    out += kBase64URL[(v >> 6) & 63];
    out += kBase64URL[v & 63];
  }
  const std::size_t rest = cwd.size() - i;
  // One leftover byte needs two characters and two bytes need three, with the missing low bits as
  // zeros. No "=" is added.
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(cwd[i]) << 16;
    out += kBase64URL[(v >> 18) & 63];
    out += kBase64URL[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v =
        (static_cast<unsigned char>(cwd[i]) << 16) | (static_cast<unsigned char>(cwd[i + 1]) << 8);
    out += kBase64URL[(v >> 18) & 63];
    out += kBase64URL[(v >> 12) & 63];
    out += kBase64URL[(v >> 6) & 63];
  }
  return out;
}

std::string sessionDirForCwd(std::string_view cwd, std::string_view session_dir) {
  return JoinPath(session_dir, "--" + encodePath(cwd) + "--");
}

}  // namespace quarn::session
