// Directory listing straight from the kernel's entries, for walks over many directories:
// no per-directory buffer is allocated.
#pragma once

#include <string>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn {

struct DirEntryName {
  std::string name;
  unsigned char type;  // DT_* of <dirent.h>; DT_UNKNOWN when the file system does not say
};

/// Appends the entries of the open directory `fd` ("." and ".." left out), in the order the
/// file system gives them. The error carries the errno text ("read directory: ...").
Status ReadDirEntries(int fd, std::vector<DirEntryName>& out);

}  // namespace quarn
