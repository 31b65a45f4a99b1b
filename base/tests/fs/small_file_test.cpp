#include "base/fs/small_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::base::fs {
namespace {

// Whatever the path names, the read ends: at the end of a file within the
// cap, at once for a FIFO without a writer, and at the cap for anything
// longer, an endless device included.
TEST(SmallFile, ReadsWhatFitsAndRefusesTheRestWithoutStalling) {
  test::TempDir dir;
  test::write_file(dir / "key.pem", "-----BEGIN PRIVATE KEY-----\n");
  const std::string exact(64, 'k');
  test::write_file(dir / "exact", exact);
  test::write_file(dir / "over", std::string(65, 'k'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    std::filesystem::path path;
    const char* text;   // nullptr: refused
    const char* error;  // a part of the refusal
    const char* fault;
  } cases[] = {
      {dir / "key.pem", "-----BEGIN PRIVATE KEY-----\n", "", "a small file not read whole"},
      {dir / "exact", exact.c_str(), "", "a file of exactly the cap refused"},
      {dir / "over", nullptr, "file larger than 64 bytes", "a file past the cap read whole"},
      {"/dev/zero", nullptr, "file larger than 64 bytes", "an endless device read without end"},
      {dir / "fifo", "", "", "a FIFO without a writer waited on"},
      {dir / "missing", nullptr, "cannot read", "a missing file not refused"},
      {dir.path(), nullptr, "cannot read", "a directory read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    if (c.text) {
      EXPECT_EQ(read_small_file(c.path, 64), c.text);
      continue;
    }
    try {
      (void)read_small_file(c.path, 64);
      ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
  }
}

// A key file is read up to 1 MiB unless a caller names its own cap.
TEST(SmallFile, TheDefaultCapIsOneMebibyte) {
  try {
    (void)read_small_file("/dev/zero");
    ADD_FAILURE() << "not refused";
  } catch (const ReadFileError& e) {
    EXPECT_EQ(e.message(), "file larger than 1048576 bytes");
  }
}

// Callers that treat a missing file as empty, or name the cap in their own
// words, ask the refusal which it was.
TEST(SmallFile, RefusalsSayWhetherTheFileWasMissingOrTooLarge) {
  test::TempDir dir;
  test::write_file(dir / "over", std::string(65, 'k'));
  const struct {
    std::filesystem::path path;
    bool missing, too_large;
    const char* fault;
  } cases[] = {
      {dir / "missing", true, false, "a missing file not told apart from an unreadable one"},
      {dir / "over", false, true, "a file over the cap not told apart from an unreadable one"},
      {dir.path(), false, false, "a directory taken for a missing file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    try {
      (void)read_small_file(c.path, 64);
      ADD_FAILURE() << "not refused";
    } catch (const ReadFileError& e) {
      EXPECT_EQ(e.missing(), c.missing);
      EXPECT_EQ(e.too_large(), c.too_large);
    }
  }
}

}  // namespace
}  // namespace velmar::base::fs
