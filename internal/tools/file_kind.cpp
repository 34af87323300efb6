/*
 * One stat, which follows links, settles the question by file type, so the check itself can't
 * block on a FIFO.
 */
#include "internal/tools/file_kind.hpp"

#include <sys/stat.h>

#include "internal/util/sprintf.hpp"

namespace quarn::tools {

Status RefuseSpecialFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Ok();
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return Ok();
  return Fail(Sprintf("path is not a regular file: %s", path));
}

}  // namespace quarn::tools
