#include "base/fs/open_beneath.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::base::fs {
namespace {

namespace stdfs = std::filesystem;

std::string error_of(const stdfs::path& root, std::string_view rel, std::uint64_t cap = 1024) {
  try {
    read_regular_beneath(root, rel, cap);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(OpenBeneath, ReadsRegularFilesAndRefusesLinksDotsOtherTypesAndSize) {
  test::TempDir tmp;
  const stdfs::path root = tmp.path() / "inbound";
  stdfs::create_directories(root / "sub");
  test::write_file(root / "sub" / "a.txt", "hello");
  test::write_file(tmp.path() / "secret.txt", "outside");
  stdfs::create_symlink(tmp.path() / "secret.txt", root / "link.txt");
  stdfs::create_directory_symlink(tmp.path(), root / "dirlink");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(read_regular_beneath(root, "sub/a.txt", 1024), "hello");
  EXPECT_EQ(read_regular_beneath(root, "sub/a.txt", 5), "hello");
  EXPECT_EQ(error_of(root, "sub/a.txt", 4), "file exceeds 4 bytes");
  EXPECT_EQ(error_of(root, "link.txt"), "path goes through a symbolic link");
  EXPECT_EQ(error_of(root, "dirlink/secret.txt"), "path goes through a symbolic link");
  EXPECT_EQ(error_of(root, "../secret.txt"), "path has a \".\" or \"..\" component");
  EXPECT_EQ(error_of(root, "sub/./a.txt"), "path has a \".\" or \"..\" component");
  EXPECT_EQ(error_of(root, "sub"), "not a regular file");
  // A FIFO neither hangs the open nor passes as a file.
  EXPECT_EQ(error_of(root, "fifo"), "not a regular file");
  EXPECT_NE(error_of(root, "missing.txt").find("cannot open \"missing.txt\""), std::string::npos);
  EXPECT_EQ(error_of(root, "/etc/passwd"), "path is not relative to the directory");
}

}  // namespace
}  // namespace velmar::base::fs
