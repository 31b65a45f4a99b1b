/*
 * File helpers for tests: a directory that lives as long as its TempDir, reads and writes that
 * throw when the file cannot be opened, and a check of cleanup code. That check, wrong_fates, lays
 * out files, ages the stale ones, runs the caller's sweep and compares what is left with each row.
 */
#include "test/support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmar::test {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmar-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void age_file(const std::filesystem::path& path, std::chrono::seconds age) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot age " + path.string());
  }
}

std::vector<std::string> wrong_fates(const std::filesystem::path& dir, std::span<const SweptFile> files,
                                     std::chrono::seconds age, const std::function<void()>& sweep) {
  for (const auto& f : files) {
    write_file(dir / f.name, "x");
    if (f.stale) age_file(dir / f.name, age);
  }
  sweep();
  std::vector<std::string> wrong;
  for (const auto& f : files) {
    // Equal means wrong: still present though removed is true, or gone though it is false.
    if (std::filesystem::exists(dir / f.name) == f.removed) wrong.push_back(std::string(f.name) + ": " + f.fault);
  }
  return wrong;
}

}  // namespace velmar::test
