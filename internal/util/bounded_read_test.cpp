/*
 * Runs ReadFileLimited on real directory entries and checks the content it returns and the exact
 * text of its errors. The entries are first built in a temporary directory, then read with a cap
 * of 5 bytes so that tiny files reach the limit. A missing path and a cap of 1 MiB come last.
 */
#include "internal/util/bounded_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/util/files.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

TEST(ReadFileLimited, RegularFilesUpToTheCapAndNothingElse) {
  testsupport::TempDir tmp;
  tmp.Write("ok", "12345");
  tmp.Write("big", std::string(6, 'x'));
  fs::create_symlink(tmp / "ok", tmp / "link");
  fs::create_symlink("/dev/zero", tmp / "zero");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  // Five bytes against a cap of 5: a file exactly at the cap is returned, and the six bytes of
  // "big" are one too many.
  EXPECT_EQ(*ReadFileLimited(tmp / "ok", 5), "12345");
  EXPECT_EQ(*ReadFileLimited(tmp / "link", 5), "12345");
  struct Case {
    const char* name;
    std::size_t cap;
    std::string want;
  };
  const Case errors[] = {
      {"big", 5, "read " + (tmp / "big").string() + ": file is larger than 5 bytes"},
      {"zero", 5, "read " + (tmp / "zero").string() + ": not a regular file"},
      {"fifo", 5, "read " + (tmp / "fifo").string() + ": not a regular file"},  // no hang
      {".", 5, "read " + (tmp / ".").string() + ": not a regular file"},
  };
  for (const auto& c : errors) {
    auto r = ReadFileLimited(tmp / c.name, c.cap);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto missing = ReadFileLimited(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), kNotExist));

  // 1048577 bytes against a cap of 1048576; the message gives this cap in MiB, where the cap of 5
  // was given in bytes.
  tmp.Write("mib", std::string((std::size_t(1) << 20) + 1, 'x'));
  auto over = ReadFileLimited(tmp / "mib", std::size_t(1) << 20);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("file is larger than 1 MiB"), std::string::npos);
}

}  // namespace
}  // namespace quarn
