/*
 * Finds the runtime's state paths, reads an older key file and writes state files so that readers
 * don't meet half-written content. New bytes go to a randomly named temporary beside the target,
 * which is then put under the final name. The same name pattern lets the cleanup recognise
 * leftovers of a write that was cut short. The instance id builds on these pieces and falls back
 * to an id held in memory when storing fails.
 */
#include "gateway/src/adapters/runtime_credentials/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/private_dir.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace velmar::gateway::adapters::runtime_credentials {

namespace {

// Blank counts as unset, but a value with content is returned untrimmed.
std::optional<std::string> not_blank_env(std::string_view name) {
  auto v = base::text::env_var(name);
  if (!v || base::text::trim(*v).empty()) return std::nullopt;
  return v;
}

// ".{name}." of a temporary of `target`; twelve hex digits follow.
std::string temp_prefix_for(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  // The fallback keeps the name valid UTF-8: "console.json" gives ".console.json.", a name with
  // broken bytes gives ".state.".
  if (name.empty() || !base::text::is_valid_utf8(name)) name = "state";
  return "." + name + ".";
}

// Six random bytes make the twelve hex digits that the stale-file check expects; change both
// together.
std::string temp_name_for(const std::filesystem::path& target) { return temp_prefix_for(target) + random_hex(6); }

// A bare file name has an empty parent path, which could not be opened or created as a directory;
// "." stands for it.
std::filesystem::path parent_of(const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

[[noreturn]] void fail(const std::filesystem::path& path, std::string_view step, int err) {
  throw base::Error("cannot write " + path.string() + ": " + std::string(step) + ": " + std::strerror(err));
}

}  // namespace

std::filesystem::path state_dir(const std::filesystem::path& home) {
  if (auto dir = not_blank_env("VELMAR_RUNTIME_STATE_DIR")) return *dir;
  return home / ".velmar-runtime";
}

std::filesystem::path legacy_key_file(const std::filesystem::path& dir) {
  if (auto file = not_blank_env("VELMAR_RUNTIME_LEGACY_KEY_FILE")) return *file;
  return dir / "auth-key";
}

// An unreadable, non-UTF-8 or empty file gives nullopt. The time returned is the file's
// modification time, or the current time when stat fails.
std::optional<std::pair<std::string, base::time::SystemTime>> read_legacy_key(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buf.str();
  if (!base::text::is_valid_utf8(text)) return std::nullopt;
  // Line breaks go wherever they stand, so "ab\r\ncd\n" becomes "abcd"; spaces are kept.
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  if (text.empty()) return std::nullopt;
  struct stat st {};
  base::time::SystemTime at = std::chrono::system_clock::now();
  if (::stat(file.c_str(), &st) == 0) {
    at = base::time::SystemTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  return std::pair{std::move(text), at};
}

std::string random_hex(std::size_t n_bytes) { return base::crypto::random_hex(n_bytes); }

std::string hex(base::crypto::ByteView bytes) { return base::crypto::hex_encode(bytes); }

bool console_enabled() { return base::text::env_exact_on("VELMAR_RUNTIME_CONSOLE"); }

// The caller owns the returned file and has to link or rename it, then remove what is left. On
// failure after creation it is deleted here before the throw.
std::filesystem::path write_private_temp(const std::filesystem::path& target, std::string_view bytes) {
  const auto parent = parent_of(target);
  base::fs::create_private_dir(parent);
  const auto temp = parent / temp_name_for(target);
  // O_EXCL makes the open fail if the name exists, so an existing file is not reused; mode 0600
  // leaves access to the owner alone.
  base::fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fail(temp, "create", errno);
  // errno arrives as an argument, before the close and unlink can overwrite it. fail throws, so a
  // negative n does not reach the addition below.
  auto discard = [&](std::string_view step, int err) {
    fd.reset();
    ::unlink(temp.c_str());
    fail(temp, step, err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard("write", errno);
    }
    // write may take fewer bytes than asked; the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // The bytes reach the disk before the caller gives the file its final name, so a crash should
  // not leave that name on missing content.
  if (::fdatasync(fd.get()) != 0) discard("sync", errno);
  return temp;
}

void write_private_atomic(const std::filesystem::path& target, std::string_view bytes) {
  base::fs::create_private_dir(parent_of(target));
  // Uses this file's own naming, so that remove_stale_private_temporaries can find a temporary
  // left behind.
  base::fs::write_private_atomic_named(target, bytes, [&] { return temp_name_for(target); });
}

void remove_stale_private_temporaries(const std::filesystem::path& target) {
  const std::string prefix = temp_prefix_for(target);
  (void)base::fs::remove_stale_temporaries(target, base::fs::kStaleTemporaryAge, [&](std::string_view entry) {
    // The exact length and the hex test keep other files that merely share the prefix from being
    // removed.
    return entry.size() == prefix.size() + 12 && entry.starts_with(prefix) &&
           entry.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  });
}

// Returns the stored id, or creates it on first use. Only base::Error is turned into the fallback,
// whose id differs on each call, so callers should load once and keep the result.
std::string load_instance_id(const std::filesystem::path& dir) {
  const auto file = dir / "instance-id";
  const auto read = [&]() -> std::optional<std::string> {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buf;
    buf << in.rdbuf();
    return std::string(base::text::trim(buf.str()));
  };
  try {
    std::error_code ec;
    const bool exists = std::filesystem::exists(file, ec);
    // An exists() error is not taken for absence, which would lead to creating an id over an
    // unknown state.
    if (ec) throw base::Error("cannot read " + file.string() + ": " + ec.message());
    if (exists) {
      const auto id = read();
      if (!id) throw base::Error("cannot read " + file.string());
      if (!id->empty()) return *id;
      // A blank file would give every start an empty id: replace it.
      write_private_atomic(file, base::crypto::uuid_v4());
      VLOG_WARN(kLogTarget, "runtime instance id file was blank; wrote a new one");
      const auto again = read();
      if (again && !again->empty()) return *again;
      throw base::Error("the runtime instance id file is still blank");
    }
    const auto temp = write_private_temp(file, base::crypto::uuid_v4());
    // link fails if the name exists, where rename would replace it. When two processes start
    // together, the first one's id stays and the other adopts it.
    const int linked = ::link(temp.c_str(), file.c_str());
    // Saved because unlink may change errno.
    const int err = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && err != EEXIST) fail(file, "link", err);
    // Synced so that the name survives a crash as the bytes do.
    if (base::fs::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); !d || ::fsync(d.get()) != 0) {
      VLOG_WARN(kLogTarget, "could not sync the runtime state directory", base::log::kv("path", dir.string()),
                base::log::kv("error", std::string(std::strerror(errno))));
    }
    // Read back from the file instead of using the generated id, since after EEXIST the file holds
    // another process's id.
    const auto id = read();
    if (!id || id->empty()) throw base::Error("cannot read " + file.string());
    return *id;
  } catch (const base::Error& e) {
    VLOG_ERROR(kLogTarget, "runtime instance id could not be stored; using one for this process only",
               base::log::kv("error", e.message()));
    return base::crypto::uuid_v4();
  }
}

}  // namespace velmar::gateway::adapters::runtime_credentials
