// Unpacking and merging a layer. Every path is walked one component at a
// time beneath an open directory with O_NOFOLLOW, so an entry can never be
// written through a symbolic link, whatever the archive or the target already
// holds; entries are written by this code, not by the archive reader's disk
// writer, whose safe mode fails entries that this format skips.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/dl/library.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/log/log.hpp"
#include "core/src/pre_seed/pre_seed.hpp"
#include "core/src/pre_seed/log_detail.hpp"

namespace velmar::core::pre_seed {

namespace fs = std::filesystem;
namespace log = base::log;

namespace {

using detail::kTarget;
constexpr int kMaxLinkHops = 40;

using Fd = base::fs::UniqueFd;

// Every libarchive call this file makes, by the name after "archive_".
#define VELMAR_ARCHIVE_FNS(X)                                                                           \
  X(entry_filetype) X(entry_hardlink) X(entry_pathname) X(entry_perm) X(entry_size) X(entry_size_is_set) \
  X(entry_symlink) X(error_string) X(read_data_block) X(read_free) X(read_new) X(read_next_header)       \
  X(read_open_memory) X(read_support_filter_gzip) X(read_support_format_gnutar) X(read_support_format_tar) \
  X(read_support_format_zip_seekable)

// libarchive and its compression and XML libraries are opened on the first
// layer to unpack, not at program start: most runs unpack none, and mapping
// them was a tenth of the start-up time.
struct ArchiveLib {
#define VELMAR_ARCHIVE_FN(name) decltype(&::archive_##name) name = nullptr;
  VELMAR_ARCHIVE_FNS(VELMAR_ARCHIVE_FN)
#undef VELMAR_ARCHIVE_FN
};

const ArchiveLib& archive_lib() {
  static const ArchiveLib l = [] {
    const base::dl::Library lib("libarchive.so.13", "libarchive");
    ArchiveLib t;
#define VELMAR_ARCHIVE_FN(name) t.name = lib.function<decltype(&::archive_##name)>("archive_" #name);
    VELMAR_ARCHIVE_FNS(VELMAR_ARCHIVE_FN)
#undef VELMAR_ARCHIVE_FN
    return t;
  }();
  return l;
}

// A symbolic link (or a non-directory) sits where a directory of the path
// must be: the entry would be written through it.
class LinkInTheWay : public PreSeedError {
 public:
  using PreSeedError::PreSeedError;
};

using Components = std::vector<std::string>;

std::string join(const Components& c, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && i < c.size(); ++i) {
    if (i) out += '/';
    out += c[i];
  }
  return out;
}
std::string join(const Components& c) { return join(c, c.size()); }

Components split(std::string_view path) {
  Components out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto piece = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!piece.empty()) out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

Fd open_dir(const fs::path& path, bool nofollow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) throw base::os_error(fmt::format("cannot open directory {}", path.string()), errno);
  return Fd(fd);
}

// The directory `comps[0..n)` beneath `root`, created (0777 before the umask)
// where missing when `create`; a link or a file on the way is refused.
Fd open_beneath(int root, const Components& comps, std::size_t n, bool create, const fs::path& shown) {
  Fd held(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (held.get() < 0) throw base::os_error("cannot duplicate a directory descriptor", errno);
  for (std::size_t i = 0; i < n; ++i) {
    const char* c = comps[i].c_str();
    if (create && ::mkdirat(held.get(), c, 0777) != 0 && errno != EEXIST)
      throw base::os_error(fmt::format("cannot create directory {}", (shown / join(comps, i + 1)).string()), errno);
    const int fd = ::openat(held.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      const auto where = (shown / join(comps, i + 1)).string();
      if (e == ELOOP || e == ENOTDIR)
        throw LinkInTheWay(fmt::format("hooks.pre_seed: refusing to write through {} (not a directory)", where));
      throw base::os_error(fmt::format("cannot open directory {}", where), e);
    }
    held = Fd(fd);
  }
  return held;
}

std::vector<std::string> list_dir(int dir, const fs::path& shown) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw base::os_error(fmt::format("cannot read directory {}", shown.string()), errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    throw base::os_error(fmt::format("cannot read directory {}", shown.string()), e);
  }
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Removes `name` in `dir`: a real directory with everything in it, anything
// else as one entry; links are removed, never followed.
void remove_tree_at(int dir, const std::string& name, const fs::path& shown) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw base::os_error(fmt::format("cannot examine {}", shown.string()), errno);
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw base::os_error(fmt::format("cannot open directory {}", shown.string()), errno);
    Fd held(fd);
    for (const auto& child : list_dir(held.get(), shown)) remove_tree_at(held.get(), child, shown / child);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
      throw base::os_error(fmt::format("cannot remove {}", shown.string()), errno);
  } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
    throw base::os_error(fmt::format("cannot remove {}", shown.string()), errno);
  }
}

// Clears the way for a new file or link at `name`: an existing non-directory
// is removed (a later entry replaces an earlier one); a directory stays and
// makes the creation fail.
void clear_non_directory(int dir, const std::string& name, const fs::path& shown) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) throw base::os_error(fmt::format("cannot replace directory {}", shown.string()), EISDIR);
  if (::unlinkat(dir, name.c_str(), 0) != 0) throw base::os_error(fmt::format("cannot remove {}", shown.string()), errno);
}

std::optional<std::string> read_link_at(int dir, const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dir, path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Whether a symbolic link in directory `parent` (beneath `root`) with link
// text `text` resolves inside `root`, following the links already on disk on
// the way; names that do not exist yet are taken as they are written.
bool link_stays_inside(int root, const Components& parent, std::string_view text) {
  if (text.starts_with('/')) return false;
  std::deque<std::string> queue;
  for (auto& c : split(text)) queue.push_back(std::move(c));
  Components stack = parent;
  int hops = 0;
  while (!queue.empty()) {
    std::string c = std::move(queue.front());
    queue.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(std::move(c));
    struct stat st{};
    const std::string at = join(stack);
    if (::fstatat(root, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return false;
    auto inner = read_link_at(root, at);
    if (!inner || inner->starts_with('/')) return false;
    stack.pop_back();
    auto parts = split(*inner);
    queue.insert(queue.begin(), parts.begin(), parts.end());
  }
  return true;
}

struct Archive {
  archive* a = archive_lib().read_new();
  ~Archive() { archive_lib().read_free(a); }
  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  std::string error() const {
    const char* s = archive_lib().error_string(a);
    return s ? s : "unknown archive error";
  }
};

void write_all(int fd, const char* data, std::size_t size, std::int64_t offset, const fs::path& shown) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::os_error(fmt::format("cannot write {}", shown.string()), errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
}

// Copies the current entry's data into `fd`; `on_bytes` sees how far each
// block grows the file (a sparse entry's holes included) before it is
// written, and may throw to stop.
template <class OnBytes>
void copy_entry_data(Archive& ar, int fd, const fs::path& shown, OnBytes&& on_bytes) {
  std::int64_t end = 0;
  for (;;) {
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_lib().read_data_block(ar.a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw PreSeedError(fmt::format("cannot read {} from the archive: {}", shown.string(), ar.error()));
    if (offset < 0) throw PreSeedError(fmt::format("cannot read {} from the archive: negative offset", shown.string()));
    // What the file grows by, holes of a sparse entry included, is counted
    // before anything is written.
    const std::int64_t block_end = offset + static_cast<std::int64_t>(size);
    if (block_end > end) {
      on_bytes(static_cast<std::uint64_t>(block_end - end));
      end = block_end;
    }
    write_all(fd, static_cast<const char*>(buf), size, offset, shown);
  }
  // A sparse tail has no block of its own.
  if (::ftruncate(fd, end) != 0) throw base::os_error(fmt::format("cannot write {}", shown.string()), errno);
}

Fd create_file_at(int dir, const std::string& name, const fs::path& shown, bool truncate) {
  if (!truncate) clear_non_directory(dir, name, shown);
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_EXCL);
  const int fd = ::openat(dir, name.c_str(), flags, 0666);
  if (fd < 0) throw base::os_error(fmt::format("cannot create {}", shown.string()), errno);
  return Fd(fd);
}

std::string too_large(std::uint64_t total, const Limits& limits) {
  return fmt::format("hooks.pre_seed: extracted size exceeds limit ({} > {})", total, limits.max_total_bytes);
}

std::string random_alnum(std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < n) {
    for (auto b : base::crypto::random_bytes(n))
      if (b < 248 && out.size() < n) out.push_back(kAlphabet[b % kAlphabet.size()]);
  }
  return out;
}

bool passed(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

void warn_escaping(std::string_view path, std::string_view link) {
  VLOG_WARN(kTarget, fmt::format("hooks.pre_seed: skipping link with escaping target: {} -> {}", path, link));
}

}  // namespace

fs::path normalize_path(const fs::path& path) {
  std::vector<fs::path> stack;
  std::size_t roots = 0;  // root-name and root-directory elements at the bottom
  for (const auto& part : path) {
    const auto s = part.native();
    if (s.empty() || s == ".") continue;
    if (part == path.root_name() || part == path.root_directory()) {
      if (stack.size() == roots) {
        stack.push_back(part);
        ++roots;
      }
      continue;
    }
    if (s == "..") {
      if (stack.size() > roots) stack.pop_back();
      continue;
    }
    stack.push_back(part);
  }
  fs::path out;
  for (const auto& p : stack) out /= p;
  return out;
}

void extract_tarball_with_limits(std::string_view bytes, const fs::path& staging, Deadline deadline,
                                 const Limits& limits) {
  Fd root = open_dir(staging, true);
  Archive ar;
  archive_lib().read_support_filter_gzip(ar.a);
  archive_lib().read_support_format_tar(ar.a);
  archive_lib().read_support_format_gnutar(ar.a);
  if (archive_lib().read_open_memory(ar.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw PreSeedError(fmt::format("cannot read the tarball: {}", ar.error()));
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_lib().read_next_header(ar.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw PreSeedError(fmt::format("cannot read the tarball: {}", ar.error()));
    ++count;
    if (count > limits.max_entries)
      throw PreSeedError(
          fmt::format("hooks.pre_seed: tarball contains too many entries ({}, max {})", count, limits.max_entries));
    if (count % 10 == 0 && passed(deadline))
      throw PreSeedError(fmt::format("hooks.pre_seed: timed out during tarball extraction at entry {}", count));
    const la_int64_t declared = archive_lib().entry_size(entry);
    const std::uint64_t declared_size = declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
    total += declared_size;
    if (total > limits.max_total_bytes) throw PreSeedError(too_large(total, limits));

    const char* raw_path = archive_lib().entry_pathname(entry);
    const std::string entry_path = raw_path ? raw_path : "";
    // A leading root is dropped; a ".." anywhere makes the entry unsafe.
    Components comps;
    bool unsafe = false;
    for (auto& c : split(entry_path)) {
      if (c == ".") continue;
      if (c == "..") unsafe = true;
      comps.push_back(std::move(c));
    }
    if (unsafe || comps.empty()) continue;
    const fs::path shown = staging / join(comps);
    const Components parent(comps.begin(), comps.end() - 1);
    const std::string& name = comps.back();

    if (const char* hard = archive_lib().entry_hardlink(entry)) {
      // Resolved from the archive's root, lexically, then walked without
      // following links: a link on the way counts as escaping.
      const std::string link(hard);
      Components source;
      bool inside = !link.starts_with('/');
      for (auto& c : split(link)) {
        if (c == ".") continue;
        if (c == "..") {
          if (source.empty()) inside = false;
          else source.pop_back();
          continue;
        }
        source.push_back(std::move(c));
      }
      if (!inside || source.empty()) {
        warn_escaping(entry_path, link);
        continue;
      }
      Fd from_dir;
      try {
        from_dir = open_beneath(root.get(), source, source.size() - 1, false, staging);
      } catch (const LinkInTheWay&) {
        warn_escaping(entry_path, link);
        continue;
      }
      Fd to_dir = open_beneath(root.get(), comps, comps.size() - 1, true, staging);
      clear_non_directory(to_dir.get(), name, shown);
      if (::linkat(from_dir.get(), source.back().c_str(), to_dir.get(), name.c_str(), 0) != 0)
        throw base::os_error(fmt::format("cannot link {} to {}", shown.string(), link), errno);
      continue;
    }

    const mode_t type = archive_lib().entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_lib().entry_symlink(entry);
      const std::string link = target ? target : "";
      if (!link_stays_inside(root.get(), parent, link)) {
        warn_escaping(entry_path, link);
        continue;
      }
      Fd dir = open_beneath(root.get(), comps, comps.size() - 1, true, staging);
      clear_non_directory(dir.get(), name, shown);
      if (::symlinkat(link.c_str(), dir.get(), name.c_str()) != 0)
        throw base::os_error(fmt::format("cannot create symbolic link {}", shown.string()), errno);
    } else if (type == AE_IFDIR) {
      open_beneath(root.get(), comps, comps.size(), true, staging);
    } else if (type == AE_IFREG) {
      Fd dir = open_beneath(root.get(), comps, comps.size() - 1, true, staging);
      Fd file = create_file_at(dir.get(), name, shown, false);
      // The header's size was counted above; a sparse map or a lying header
      // can make the file larger, and what is laid down is what counts.
      std::uint64_t grown = 0;
      auto count_bytes = [&](std::uint64_t n) {
        grown += n;
        if (grown > declared_size) {
          const std::uint64_t actual_total = total - declared_size + grown;
          if (actual_total > limits.max_total_bytes) throw PreSeedError(too_large(actual_total, limits));
        }
      };
      try {
        copy_entry_data(ar, file.get(), shown, count_bytes);
      } catch (...) {
        // Nothing of a refused entry stays behind.
        file.reset();
        ::unlinkat(dir.get(), name.c_str(), 0);
        throw;
      }
      if (grown > declared_size) total += grown - declared_size;
      // Permission bits only: set-id and sticky bits never survive.
      (void)::fchmod(file.get(), archive_lib().entry_perm(entry) & 0777);
    }
    // Devices, pipes and sockets are not laid down.
  }
}

void extract_zip_with_limits(std::string_view bytes, const fs::path& staging, Deadline deadline,
                             const Limits& limits) {
  auto open = [&](Archive& ar) {
    archive_lib().read_support_format_zip_seekable(ar.a);
    if (archive_lib().read_open_memory(ar.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
      throw PreSeedError(fmt::format("invalid zip archive: {}", ar.error()));
  };
  // The directory is counted whole before anything is written.
  {
    Archive ar;
    open(ar);
    std::uint64_t count = 0;
    for (;;) {
      archive_entry* entry = nullptr;
      const int r = archive_lib().read_next_header(ar.a, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) throw PreSeedError(fmt::format("invalid zip archive: {}", ar.error()));
      if (++count > limits.max_entries) break;
    }
    if (count > limits.max_entries) {
      // Count the rest too, for the message.
      for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_lib().read_next_header(ar.a, &entry);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
        ++count;
      }
      throw PreSeedError(
          fmt::format("hooks.pre_seed: zip contains too many entries ({}, max {})", count, limits.max_entries));
    }
  }

  Fd root = open_dir(staging, true);
  Archive ar;
  open(ar);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0;; ++i) {
    if (i % 100 == 0 && passed(deadline))
      throw PreSeedError(fmt::format("hooks.pre_seed: timed out during extraction at entry {}", i));
    archive_entry* entry = nullptr;
    const int r = archive_lib().read_next_header(ar.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw PreSeedError(fmt::format("invalid zip archive: {}", ar.error()));

    const char* raw = archive_lib().entry_pathname(entry);
    const std::string name = raw ? raw : "";
    // The enclosed-name rule: a leading root dropped, "." dropped, ".."
    // takes back the previous name and may not climb above the start.
    Components comps;
    bool ok = !name.empty() && name.find('\0') == std::string::npos;
    for (auto& c : split(name)) {
      if (!ok) break;
      if (c == ".") continue;
      if (c == "..") {
        if (comps.empty()) ok = false;
        else comps.pop_back();
        continue;
      }
      comps.push_back(std::move(c));
    }
    const bool is_dir = name.ends_with('/') || name.ends_with('\\');
    if (!ok || (!is_dir && comps.empty()))
      throw PreSeedError(fmt::format("hooks.pre_seed: invalid zip entry name at index {}", i));
    const fs::path shown = staging / join(comps);
    if (is_dir) {
      open_beneath(root.get(), comps, comps.size(), true, staging);
      continue;
    }
    Fd dir = open_beneath(root.get(), comps, comps.size() - 1, true, staging);
    const la_int64_t declared_raw = archive_lib().entry_size_is_set(entry) ? archive_lib().entry_size(entry) : 0;
    const std::uint64_t declared = declared_raw > 0 ? static_cast<std::uint64_t>(declared_raw) : 0;
    total += declared;
    if (total > limits.max_total_bytes) throw PreSeedError(too_large(total, limits));
    Fd file = create_file_at(dir.get(), comps.back(), shown, true);
    // The header may under-declare: what is actually written counts too.
    std::uint64_t written = 0;
    auto count_bytes = [&](std::uint64_t n) {
      written += n;
      if (written > declared) {
        const std::uint64_t actual_total = total - declared + written;
        if (actual_total > limits.max_total_bytes) throw PreSeedError(too_large(actual_total, limits));
      }
    };
    if (archive_lib().entry_filetype(entry) == AE_IFLNK) {
      // A stored link becomes a file holding its link text.
      const char* text = archive_lib().entry_symlink(entry);
      const std::string link = text ? text : "";
      count_bytes(link.size());
      write_all(file.get(), link.data(), link.size(), 0, shown);
    } else {
      try {
        copy_entry_data(ar, file.get(), shown, count_bytes);
      } catch (...) {
        file.reset();
        ::unlinkat(dir.get(), comps.back().c_str(), 0);
        throw;
      }
    }
    if (written > declared) total += written - declared;
    (void)::fchmod(file.get(), archive_lib().entry_perm(entry) & 0777);
  }
}

namespace {

// `at` is the destination directory's path below the destination root; every
// link laid down is added to `links` (paths below that root).
void move_dir(int src, int dst, const fs::path& src_shown, const fs::path& dst_shown, Deadline deadline,
              const Components& at, std::vector<Components>& links) {
  for (const auto& name : list_dir(src, src_shown)) {
    if (passed(deadline)) throw PreSeedError("hooks.pre_seed: timed out during move to target");
    const fs::path from = src_shown / name;
    const fs::path to = dst_shown / name;
    struct stat st{};
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw base::os_error(fmt::format("cannot examine {}", from.string()), errno);
    if (S_ISDIR(st.st_mode)) {
      struct stat dt{};
      if (::fstatat(dst, name.c_str(), &dt, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(dt.st_mode))
          throw PreSeedError(fmt::format("hooks.pre_seed: refusing to merge a directory into symbolic link {}", to.string()));
        if (!S_ISDIR(dt.st_mode))
          throw base::os_error(fmt::format("cannot create directory {}", to.string()), ENOTDIR);
      } else if (::mkdirat(dst, name.c_str(), 0777) != 0) {
        throw base::os_error(fmt::format("cannot create directory {}", to.string()), errno);
      }
      const int sfd = ::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sfd < 0) throw base::os_error(fmt::format("cannot open directory {}", from.string()), errno);
      Fd s(sfd);
      const int dfd = ::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd < 0) {
        const int e = errno;
        if (e == ELOOP)
          throw PreSeedError(fmt::format("hooks.pre_seed: refusing to merge a directory into symbolic link {}", to.string()));
        throw base::os_error(fmt::format("cannot open directory {}", to.string()), e);
      }
      Fd d(dfd);
      Components below = at;
      below.push_back(name);
      move_dir(s.get(), d.get(), from, to, deadline, below, links);
    } else if (S_ISLNK(st.st_mode)) {
      auto text = read_link_at(src, name);
      if (!text) throw base::os_error(fmt::format("cannot read symbolic link {}", from.string()), errno);
      if (text->starts_with('/'))
        throw PreSeedError(fmt::format("hooks.pre_seed: rejecting symlink with absolute target: {}", *text));
      remove_tree_at(dst, name, to);
      if (::symlinkat(text->c_str(), dst, name.c_str()) != 0)
        throw base::os_error(fmt::format("cannot create symbolic link {}", to.string()), errno);
      Components link = at;
      link.push_back(name);
      links.push_back(std::move(link));
    } else {
      // rename replaces a file or a link at `to` itself, never what a link points at.
      if (::renameat(src, name.c_str(), dst, name.c_str()) == 0) continue;
      const int in = ::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (in < 0) throw base::os_error(fmt::format("cannot open {}", from.string()), errno);
      Fd input(in);
      const int out = ::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
      if (out < 0) throw base::os_error(fmt::format("cannot create {}", to.string()), errno);
      Fd output(out);
      char buf[64 * 1024];
      std::int64_t offset = 0;
      for (;;) {
        const ssize_t n = ::read(input.get(), buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw base::os_error(fmt::format("cannot read {}", from.string()), errno);
        }
        if (n == 0) break;
        write_all(output.get(), buf, static_cast<std::size_t>(n), offset, to);
        offset += n;
      }
      (void)::fchmod(output.get(), st.st_mode & 0777);
      if (::unlinkat(src, name.c_str(), 0) != 0) throw base::os_error(fmt::format("cannot remove {}", from.string()), errno);
    }
  }
}

// A link that was inside its staging directory can point outside once it
// sits among what the target already holds (through an earlier layer's
// link, or one laid down later in the same layer). Each link this layer
// merged is checked again against the target as it now is, until no check
// removes anything; an escaping one is removed with the skip warning.
void drop_escaping_links(int root, std::vector<Components> links) {
  for (bool removed = true; removed && !links.empty();) {
    removed = false;
    for (auto it = links.begin(); it != links.end();) {
      const Components parent(it->begin(), it->end() - 1);
      const std::string rel = join(*it);
      Fd dir;
      try {
        dir = open_beneath(root, *it, it->size() - 1, false, fs::path());
      } catch (const base::Error&) {
        it = links.erase(it);  // gone or no longer reachable without following a link
        continue;
      }
      const auto text = read_link_at(dir.get(), it->back());
      if (!text) {
        it = links.erase(it);
        continue;
      }
      if (link_stays_inside(root, parent, *text)) {
        ++it;
        continue;
      }
      if (::unlinkat(dir.get(), it->back().c_str(), 0) != 0)
        throw base::os_error(fmt::format("cannot remove escaping link {}", rel), errno);
      warn_escaping(rel, *text);
      it = links.erase(it);
      removed = true;
    }
  }
}

}  // namespace

void move_recursive(const fs::path& source, const fs::path& destination, Deadline deadline) {
  Fd src = open_dir(source, true);
  Fd dst = open_dir(destination, false);
  std::vector<Components> links;
  try {
    move_dir(src.get(), dst.get(), source, destination, deadline, {}, links);
  } catch (...) {
    // What a failed layer already merged stays: it is checked all the same.
    try {
      drop_escaping_links(dst.get(), std::move(links));
    } catch (const std::exception&) {
      // The merge's own failure is the one to report.
    }
    throw;
  }
  drop_escaping_links(dst.get(), std::move(links));
}

void extract_and_apply(std::string_view bytes, const fs::path& target, Deadline deadline) {
  extract_and_apply(bytes, target, deadline, Limits{});
}

void extract_and_apply(std::string_view bytes, const fs::path& target, Deadline deadline, const Limits& limits) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) throw base::os_error(fmt::format("cannot create target directory {}", target.string()), ec);
  Fd target_fd = open_dir(target, false);
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = ".tmp" + random_alnum(6);
    if (::mkdirat(target_fd.get(), name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt > 16)
      throw base::os_error(fmt::format("cannot create staging directory {}", (target / name).string()), errno);
  }
  struct Cleanup {
    int dir;
    const std::string& name;
    fs::path shown;
    ~Cleanup() {
      try {
        remove_tree_at(dir, name, shown);
      } catch (const std::exception&) {
        // Best effort: a staging directory left over is harmless.
      }
    }
  } cleanup{target_fd.get(), name, target / name};
  const fs::path staging = target / name;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F && static_cast<unsigned char>(bytes[1]) == 0x8B)
    extract_tarball_with_limits(bytes, staging, deadline, limits);
  else
    extract_zip_with_limits(bytes, staging, deadline, limits);
  if (passed(deadline)) throw PreSeedError("hooks.pre_seed: timed out before applying to target");
  move_recursive(staging, target, deadline);
}

}  // namespace velmar::core::pre_seed
