// Unpacking and merging layers: hostile archives made here must never write
// outside the target or through a symbolic link.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log/log.hpp"
#include "core/src/pre_seed/pre_seed.hpp"
#include "core/tests/pre_seed/archive_fixture.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::pre_seed {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace testing;  // the archive fixture

// Checks how layers are unpacked into a staging area and merged into a target directory. Most
// cases build archive bytes with the fixture, pass them through apply_error, which turns a thrown
// error into its message, and then compare the resulting tree, file modes and captured log lines.
// A directory beside the target acts as a tripwire: the fixture's TearDown checks after each of
// its cases that it is unchanged. A few cases call the ZIP extractor, the move step, the path
// normaliser or the checksum decoder directly. Cases that are not about time use the five-minute
// deadline made here.
Deadline later() { return std::chrono::steady_clock::now() + std::chrono::minutes(5); }

TEST(NormalizePath, Lexical) {
  EXPECT_EQ(normalize_path("/a/b/../c/./d"), fs::path("/a/c/d"));
  // A ".." with nothing left to cancel is dropped, in relative and absolute paths alike. In
  // "a/../../b" the first one removes "a", the second finds nothing, and "b" remains.
  EXPECT_EQ(normalize_path("../x"), fs::path("x"));
  EXPECT_EQ(normalize_path("/.."), fs::path("/"));
  EXPECT_EQ(normalize_path("a/../../b"), fs::path("b"));
  EXPECT_EQ(normalize_path("/s/t/x/x/../.."), fs::path("/s/t"));
}

TEST(ChecksumText, CanonicalBase64Only) {
  // SHA-256 of "" in Base64 and hex.
  EXPECT_EQ(base64_sha256_to_hex("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The first value is the valid digest above without its "=" padding, the second contains "-",
  // which is not in the standard alphabet, and the third has a valid length but no valid
  // character.
  for (const char* bad : {"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", "abc-2", "****"}) {
    try {
      base64_sha256_to_hex(bad);
      // Reached only if the decoder accepted the value; the failure is recorded and the loop goes
      // on to the next one.
      ADD_FAILURE() << bad;
    } catch (const PreSeedError& e) {
      EXPECT_THAT(e.message(), ::testing::StartsWith("hooks.pre_seed: invalid base64 in S3 checksum: ")) << bad;
    }
  }
}

// Gives each case an empty target and, next to it, a directory with one known file. Cases may
// apply several layers in a row, since the target persists until the case ends.
class Layers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture points at a member of this fixture, so TearDown must reset it before the object
    // is destroyed.
    base::log::set_capture(&lines_);
    fs::create_directories(target_);
    fs::create_directories(outside_);
    velmar::test::write_file(outside_ / "keep", "outside");
  }
  void TearDown() override {
    base::log::set_capture(nullptr);
    // Whatever a case did, nothing beside the target changed.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ElementsAre("keep"));
    EXPECT_EQ(velmar::test::read_file(outside_ / "keep"), "outside");
    // Nothing but these two names may appear under the root, which is why cases needing scratch
    // space create it inside the target.
    for (const auto& e : fs::directory_iterator(root_.path())) {
      const auto n = e.path().filename().string();
      EXPECT_TRUE(n == "outside" || n == "target") << n;
    }
    // The staging directory never outlives a layer.
    for (const auto& e : fs::directory_iterator(target_))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }

  // Returns the error's message, or an empty string if the layer was applied. Exceptions of other
  // types are not caught here and fail the case.
  std::string apply_error(const std::string& bytes, Limits limits = {}, Deadline deadline = later()) {
    try {
      extract_and_apply(bytes, target_, deadline, limits);
    } catch (const base::Error& e) {
      return e.message();
    }
    return "";
  }
  // Describes the target as relative paths: directories end in "/", links show " -> " and their
  // stored text. Directory order is unspecified, so callers compare without order.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    // By default this iterator does not descend into linked directories, so content reached
    // through a link is never listed as part of the target.
    for (auto it = fs::recursive_directory_iterator(target_); it != fs::recursive_directory_iterator(); ++it) {
      const auto rel = it->path().lexically_relative(target_).string();
      // symlink_status reports the link itself, so dangling links are listed too instead of being
      // taken for missing files.
      const auto st = fs::symlink_status(it->path());
      if (fs::is_symlink(st))
        out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
      else if (fs::is_directory(st))
        out.push_back(rel + "/");
      else
        out.push_back(rel);
    }
    return out;
  }
  bool logged(std::string_view text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static unsigned mode_of(const fs::path& p) {
    // lstat does not follow a final link. The mask keeps the setuid, setgid and sticky bits, so a
    // setuid bit that survived extraction would show up.
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  // Must be declared before target_ and outside_, whose initialisers use it.
  velmar::test::TempDir root_;
  fs::path target_ = root_ / "target";
  fs::path outside_ = root_ / "outside";
  std::vector<std::string> lines_;
};

TEST_F(Layers, HostileTarEntriesAreSkippedOrKeptInside) {
  const auto bytes = tar_gz({
      file("../evil", "x"),
      file("/abs/file", "abs"),
      symlink("top", "../../etc"),
      dir("sub"),
      file("file", "f"),
      symlink("sub/link", "../file"),
      symlink("etcpw", "/etc/passwd"),
      // Depth trick: s sits three levels down but points at the top, so
      // t -> a/b/s/.. is inside by its letters and outside on disk.
      dir("a/b"),
      symlink("a/b/s", "../.."),
      symlink("t", "a/b/s/.."),
      symlink("t2", "a/b/s/../outside"),
      hardlink("hl", "../outside/keep"),
      hardlink("hl2", "abs/file"),
      file("setuid", "#!/bin/sh\n", 04755),
  });
  // In a tar, an entry that would escape is left out and the rest of the layer is still applied,
  // so no error is expected.
  EXPECT_EQ(apply_error(bytes), "");
  // "/abs/file" lands below the target with its leading slash removed. "a/b/s" stays because
  // "../.." from a/b is the target itself, while "evil", "top", "etcpw", "t", "t2" and "hl" are
  // absent.
  EXPECT_THAT(tree(), UnorderedElementsAre("abs/", "abs/file", "sub/", "sub/link -> ../file", "file", "a/", "a/b/",
                                           "a/b/s -> ../..", "hl2", "setuid"));
  // Shows that the hard link's name was looked up inside the unpacked layer, as "abs/file".
  EXPECT_EQ(velmar::test::read_file(target_ / "hl2"), "abs");
  // The archive asked for 04755; the setuid bit is removed and the ordinary permission bits are
  // kept.
  EXPECT_EQ(mode_of(target_ / "setuid"), 0755u);
  for (const char* warning : {"skipping link with escaping target: top -> ../../etc",
                              "skipping link with escaping target: etcpw -> /etc/passwd",
                              "skipping link with escaping target: t -> a/b/s/..",
                              "skipping link with escaping target: t2 -> a/b/s/../outside",
                              "skipping link with escaping target: hl -> ../outside/keep"})
    EXPECT_TRUE(logged(warning)) << warning;
}

TEST_F(Layers, NothingIsWrittenThroughALink) {
  // A link to "." and then an entry through it (the lexical-depth attack).
  EXPECT_THAT(apply_error(tar_gz({symlink("x", "."), symlink("x/x/q", "../.."), file("q/etc/pwned", "x")})),
              HasSubstr("refusing to write through"));
  EXPECT_THAT(tree(), IsEmpty());
  // A skipped link leaves the name free: the later entry makes a real directory.
  EXPECT_EQ(apply_error(tar_gz({symlink("d", "../outside"), file("d/pwned", "x")})), "");
  EXPECT_THAT(tree(), UnorderedElementsAre("d/", "d/pwned"));
  // Through a link that is itself inside: refused as well.
  EXPECT_THAT(apply_error(tar_gz({dir("real"), symlink("l", "real"), file("l/f", "x")})),
              HasSubstr("refusing to write through"));
  // The refused layer left no "real" or "l" behind, and the earlier layer's files are still in
  // place.
  EXPECT_THAT(tree(), UnorderedElementsAre("d/", "d/pwned"));
}

TEST_F(Layers, LinksAreCheckedAgainstWhatTheTargetHolds) {
  // Inside by itself: a/b/s points at the top of the target.
  EXPECT_EQ(apply_error(tar_gz({dir("a/b"), symlink("a/b/s", "../..")})), "");
  // The next layer has no a/b/s of its own, so t looks inside there; in the
  // target it climbs out through the earlier link and is removed.
  EXPECT_EQ(apply_error(zip({file("keep", "k")})), "");
  // Both links pass through "s", which resolves to the top of the target. From there ".." leaves
  // it, so "t" goes, while "a" is the directory inside, so "u" stays.
  EXPECT_EQ(apply_error(tar_gz({symlink("t", "a/b/s/.."), symlink("u", "a/b/s/a")})), "");
  EXPECT_THAT(tree(), UnorderedElementsAre("a/", "a/b/", "a/b/s -> ../..", "keep", "u -> a/b/s/a"));
  EXPECT_TRUE(logged("skipping link with escaping target: t -> a/b/s/.."));
  // A dangling link made escaping by a later link of the same layer.
  EXPECT_EQ(apply_error(tar_gz({symlink("later-user", "later/.."), symlink("later", "a/b/s/..")})), "");
  // symlink_status asks about the link itself. A plain exists would follow it and could report
  // false while a dangling link was still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "later")));
  EXPECT_TRUE(logged("skipping link with escaping target: later -> a/b/s/.."));
}

TEST_F(Layers, MergeNeverFollowsLinksInTheTarget) {
  // These links are planted directly on disk, standing for a target that already held links
  // pointing elsewhere before the layer arrived.
  fs::create_directory_symlink(outside_, target_ / "cfg");
  fs::create_symlink(outside_ / "keep", target_ / "f");
  // The layer brings a real directory "cfg". Merging it through the existing link would put
  // app.toml into outside_, which TearDown would also catch.
  EXPECT_EQ(apply_error(tar_gz({file("cfg/app.toml", "x")})),
            "hooks.pre_seed: refusing to merge a directory into symbolic link " + (target_ / "cfg").string());
  // A file of the layer replaces the link itself, not what it points at.
  EXPECT_EQ(apply_error(tar_gz({file("f", "new")})), "");
  EXPECT_FALSE(fs::is_symlink(target_ / "f"));
  EXPECT_EQ(velmar::test::read_file(target_ / "f"), "new");
  // A directory where the target has a file fails with the system's error.
  velmar::test::write_file(target_ / "plain", "p");
  EXPECT_THAT(apply_error(tar_gz({file("plain/x", "x")})), HasSubstr("Not a directory"));
}

TEST_F(Layers, LaterLayersReplaceFilesAndMergeDirectories) {
  EXPECT_EQ(apply_error(zip({file("config/app.toml", "one"), file("config/only-first", "1")})), "");
  EXPECT_EQ(apply_error(tar_gz({file("config/app.toml", "two"), symlink("config/l", "app.toml")})), "");
  // Swaps both kinds in one layer: a file becomes a link and a link becomes a file. In each case
  // the old entry itself has to be replaced, not its target.
  EXPECT_EQ(apply_error(tar_gz({symlink("config/app.toml", "only-first"), file("config/l", "now a file")})), "");
  // "only-first" comes from the first layer alone, which shows that directories are merged rather
  // than replaced.
  EXPECT_THAT(tree(), UnorderedElementsAre("config/", "config/app.toml -> only-first", "config/only-first",
                                           "config/l"));
  EXPECT_EQ(velmar::test::read_file(target_ / "config" / "l"), "now a file");
}

TEST_F(Layers, EntryCountAndDeclaredSizeLimits) {
  Limits limits;
  limits.max_entries = 20;
  limits.max_total_bytes = 1000;
  std::vector<Entry> many;
  // One more than the limit. Removing the last entry below gives exactly 20, which must pass.
  for (int i = 0; i < 21; ++i) many.push_back(file("f" + std::to_string(i), "x"));
  EXPECT_EQ(apply_error(tar_gz(many), limits), "hooks.pre_seed: tarball contains too many entries (21, max 20)");
  EXPECT_EQ(apply_error(zip(many), limits), "hooks.pre_seed: zip contains too many entries (21, max 20)");
  EXPECT_THAT(tree(), IsEmpty());
  many.pop_back();
  EXPECT_EQ(apply_error(zip(many), limits), "");

  // 600 + 401 is 1001, one byte over; 600 + 400 is exactly 1000 and is accepted, so the limit is
  // inclusive.
  const std::vector<Entry> over = {file("a", std::string(600, 'a')), file("b", std::string(401, 'b'))};
  const std::vector<Entry> exact = {file("c", std::string(600, 'c')), file("d", std::string(400, 'd'))};
  EXPECT_EQ(apply_error(tar_gz(over), limits), "hooks.pre_seed: extracted size exceeds limit (1001 > 1000)");
  EXPECT_EQ(apply_error(zip(over), limits), "hooks.pre_seed: extracted size exceeds limit (1001 > 1000)");
  EXPECT_EQ(apply_error(tar_gz(exact), limits), "");
}

// A sparse entry's header may declare one byte while its map lays down
// megabytes of data or a hole of a gigabyte: what the file grows by counts.
TEST_F(Layers, TarLimitCountsWhatIsWrittenHolesIncluded) {
  Limits limits;
  // 1 MiB, the 1048576 that the messages below end with.
  limits.max_total_bytes = 1 << 20;
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;
  };
  // The third case stores 1000 KiB, which is under the 1024 KiB limit, but its second region ends
  // at 700 + 400 = 1100 KiB. It fails only if the gap between the regions is counted.
  const Case cases[] = {
      {"data past the declared size", {{0, 4u << 20}}},
      {"a hole far past the limit", {{1ull << 30, 1}}},
      {"several regions adding up", {{0, 600u << 10}, {700u << 10, 400u << 10}}},
  };
  for (const auto& c : cases) {
    // The last argument is the declared size: one byte, whatever the map says.
    const std::string archive = gnu_sparse_tar_gz("sparse.bin", c.regions, 1);
    const std::string error = apply_error(archive, limits);
    EXPECT_THAT(error, ::testing::StartsWith("hooks.pre_seed: extracted size exceeds limit (")) << c.what;
    EXPECT_THAT(error, ::testing::EndsWith(" > 1048576)")) << c.what;
    EXPECT_THAT(tree(), IsEmpty()) << c.what;
  }
  // Within the limit, the sparse file is laid down whole.
  EXPECT_EQ(apply_error(gnu_sparse_tar_gz("ok.bin", {{0, 10}, {1000, 10}}, 1010), limits), "");
  EXPECT_EQ(fs::file_size(target_ / "ok.bin"), 1010u);
}

TEST_F(Layers, ZipCountIsCheckedBeforeAnythingIsWritten) {
  Limits limits;
  limits.max_entries = 3;
  // Calling the extractor directly on a visible staging directory lets the case see whether any of
  // the first three entries was written before the fourth broke the limit.
  const auto staging = root_ / "target" / "stage";
  fs::create_directory(staging);
  try {
    extract_zip_with_limits(zip({file("a", "1"), file("b", "2"), file("c", "3"), file("d", "4")}), staging, later(),
                            limits);
    ADD_FAILURE() << "extracted";
  } catch (const PreSeedError& e) {
    EXPECT_EQ(e.message(), "hooks.pre_seed: zip contains too many entries (4, max 3)");
  }
  EXPECT_TRUE(fs::is_empty(staging));
  fs::remove(staging);
}

TEST_F(Layers, ZipNamesLinksAndForgedSizes) {
  // Unlike in a tar, an escaping name fails the whole ZIP. The index counts from zero, so the
  // second entry is 1.
  EXPECT_EQ(apply_error(zip({file("ok", "1"), file("../evil", "x")})),
            "hooks.pre_seed: invalid zip entry name at index 1");
  // "a/../b" is reduced to "b" and no directory "a" is made; "/abs/file" loses its leading slash.
  EXPECT_EQ(apply_error(zip({file("/abs/file", "abs"), file("a/../b", "b"), dir("d/"), symlink("ln", "/etc/passwd"),
                             file("run.sh", "#!/bin/sh\n", 0755)})),
            "");
  // The failed layer merged nothing.
  EXPECT_THAT(tree(), UnorderedElementsAre("abs/", "abs/file", "b", "d/", "ln", "run.sh"));
  // A symbolic link in a ZIP becomes a plain file holding the link text. A real link would have
  // returned the content of the system's file here.
  EXPECT_EQ(velmar::test::read_file(target_ / "ln"), "/etc/passwd");
  EXPECT_EQ(mode_of(target_ / "run.sh"), 0755u);

  // The directory says 10 bytes; the data inflates to 50000.
  Limits limits;
  limits.max_total_bytes = 1000;
  const auto forged = forge_zip_sizes(zip({file("bomb", std::string(50000, 'z'))}), 10);
  const auto error = apply_error(forged, limits);
  // The declared 10 bytes would fit the limit, so the refusal has to come from counting inflated
  // data; the message gives the real 50000.
  EXPECT_EQ(error, "hooks.pre_seed: extracted size exceeds limit (50000 > 1000)");
  EXPECT_FALSE(fs::exists(target_ / "bomb"));
}

TEST_F(Layers, NotAnArchiveAndDeadlines) {
  // Bytes that are neither format are reported as a bad ZIP, empty input included.
  EXPECT_THAT(apply_error(""), ::testing::StartsWith("invalid zip archive: "));
  EXPECT_THAT(apply_error("just text"), ::testing::StartsWith("invalid zip archive: "));
  std::vector<Entry> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(file("f" + std::to_string(i), "x"));
  const auto gone = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // The tar path reports the overrun at entry 10, so the list needs ten members. The ZIP path
  // reports it at entry 0, before the first one.
  EXPECT_EQ(apply_error(tar_gz(ten), {}, gone), "hooks.pre_seed: timed out during tarball extraction at entry 10");
  EXPECT_EQ(apply_error(zip(ten), {}, gone), "hooks.pre_seed: timed out during extraction at entry 0");
  EXPECT_THAT(tree(), IsEmpty());
}

TEST_F(Layers, MoveStopsAtTheDeadline) {
  const auto src = root_ / "target" / "src";
  fs::create_directory(src);
  velmar::test::write_file(src / "a", "a");
  try {
    // The destination is outside_, so TearDown also confirms that "a" was not moved before the
    // deadline was noticed.
    move_recursive(src, outside_, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    ADD_FAILURE() << "moved";
  } catch (const PreSeedError& e) {
    EXPECT_EQ(e.message(), "hooks.pre_seed: timed out during move to target");
  }
  fs::remove_all(src);
}

}  // namespace
}  // namespace velmar::core::pre_seed
