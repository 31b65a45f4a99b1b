#include "base/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/error/error.hpp"

namespace velmar::base::fs {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // close() reports late write errors (NFS), so its result matters here.
  int close() noexcept { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::filesystem::path& path, std::string_view step, int err) {
  throw os_error(fmt::format("cannot write {}: {}", path.string(), step), err);
}

}  // namespace

namespace detail {

std::string random_temp_name(const std::string& name) {
  std::string base = name.starts_with('.') ? name.substr(1) : name;
  // Stay within the 255-byte name limit: "." + base + "." + 12 + ".tmp".
  constexpr std::size_t kExtra = 1 + 1 + 12 + 4;
  if (base.size() > 255 - kExtra) base.resize(255 - kExtra);
  return fmt::format(".{}.{}.tmp", base, crypto::random_hex(6));
}

void write_atomic(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> keep_mode_or_new,
                  const std::function<std::string()>& temp_name) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    throw Error(fmt::format("cannot write {}: not a file name", path.string()));
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) fail(path, "cannot open its directory", errno);

  mode_t mode = 0600;
  if (keep_mode_or_new) {
    struct stat st{};
    if (::fstatat(dirfd.get(), name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
      mode = st.st_mode & 07777;
    else
      mode = *keep_mode_or_new;
  }

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temp_name();
    // O_EXCL with O_NOFOLLOW: a planted file or link at the name is never used.
    fd = ::openat(dirfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) fail(path, "cannot create a temporary file", errno);
  }
  if (fd < 0) fail(path, "cannot create a temporary file", EEXIST);
  Fd file(fd);

  auto discard = [&](std::string_view step, int err) {
    file.close();
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    fail(path, step, err);
  };
  // The umask may have taken bits away; the wanted mode is exact.
  if (::fchmod(file.get(), mode) != 0) discard("cannot set its mode", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard("write failed", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) discard("fsync failed", errno);
  if (file.close() != 0) {
    int err = errno;
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    fail(path, "close failed", err);
  }
  if (::renameat(dirfd.get(), tmp.c_str(), dirfd.get(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    fail(path, "rename failed", err);
  }
  // Makes the rename itself durable. Some file systems cannot sync a directory.
  if (::fsync(dirfd.get()) != 0 && errno != EINVAL && errno != EROFS) fail(path, "directory fsync failed", errno);
}

}  // namespace detail

void write_private_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::string name = path.filename().string();
  detail::write_atomic(path, bytes, std::nullopt, [&] { return detail::random_temp_name(name); });
}

void write_atomic_keep_mode(const std::filesystem::path& path, std::string_view bytes, mode_t mode_if_new) {
  const std::string name = path.filename().string();
  detail::write_atomic(path, bytes, mode_if_new, [&] { return detail::random_temp_name(name); });
}

}  // namespace velmar::base::fs
