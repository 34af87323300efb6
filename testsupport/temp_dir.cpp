/*
 * Creates a uniquely named folder, reads and writes files below it, and deletes the tree on
 * destruction. A failed creation throws, while errors during removal are dropped.
 */
#include "testsupport/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quarn::testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // permissions follows symlinks, so a link could otherwise change a folder outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // This comes before the increment, which has to open the folder to descend into it.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(std::string_view rel, std::string_view content) const {
  auto file = path_ / rel;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

std::string TempDir::Read(std::string_view rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::ostringstream buf;
  // For a missing file nothing is inserted and buf stays empty.
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace quarn::testsupport
