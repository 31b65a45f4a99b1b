#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velmar::test {

// A fresh private directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes text to a file, creating it (test convenience, not atomic).
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);
// Moves a file's modification time `age` into the past (a file a killed
// writer left long ago); throws when it cannot.
void age_file(const std::filesystem::path& path, std::chrono::seconds age);

// One file of a sweep of stale temporaries: its name, whether it was left
// long ago, whether the sweep must remove it, and the fault that its fate
// otherwise shows.
struct SweptFile {
  const char* name;
  bool stale;
  bool removed;
  const char* fault;
};
// Writes the files into `dir` (the stale ones `age` old), runs `sweep`, and
// returns "name: fault" for each file whose fate is not its row's.
std::vector<std::string> wrong_fates(const std::filesystem::path& dir, std::span<const SweptFile> files,
                                     std::chrono::seconds age, const std::function<void()>& sweep);

}  // namespace velmar::test
