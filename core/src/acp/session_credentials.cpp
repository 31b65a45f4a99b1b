#include "core/src/acp/session_credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/error/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/private_dir.hpp"
#include "core/src/acp/protocol.hpp"

namespace velmar::core::acp {

namespace {

bool valid_name_chars(std::string_view s, bool digits_only) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    if (digits_only ? !digit : !(digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

// A temporary a killed writer of this directory may have left:
// ".{name}.velmar-tmp-{12 hex}", or the earlier ".{name}.{pid}.{seq}.tmp".
bool is_credential_temporary(std::string_view f) {
  if (!f.starts_with('.')) return false;
  f.remove_prefix(1);
  constexpr std::string_view marker = ".velmar-tmp-";
  if (const auto at = f.find(marker); at != std::string_view::npos) {
    const auto hex = f.substr(at + marker.size());
    return valid_name_chars(f.substr(0, at), false) && hex.size() == 12 &&
           hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }
  if (!f.ends_with(".tmp")) return false;
  f.remove_suffix(4);
  const auto seq = f.rfind('.');
  if (seq == std::string_view::npos) return false;
  const auto pid = f.rfind('.', seq - 1);
  return pid != std::string_view::npos && seq > 0 && valid_name_chars(f.substr(0, pid), false) &&
         valid_name_chars(f.substr(pid + 1, seq - pid - 1), true) && valid_name_chars(f.substr(seq + 1), true);
}

// Regular, ours and untouched for the stale age: no writer is at work on it.
bool stale(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - modified >= base::fs::kStaleTemporaryAge;
}

}  // namespace

std::filesystem::path session_credentials_dir(const std::filesystem::path& root, std::string_view key) {
  auto digest = base::crypto::sha256(base::crypto::ByteView(key.data(), key.size()));
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  return root / hex;
}

bool valid_credential_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::optional<std::filesystem::path> try_write_session_credentials(const std::filesystem::path& root, std::string_view key,
                                                                   const std::optional<boost::json::value>& meta) {
  if (!meta) return std::nullopt;
  std::map<std::string, std::string> creds;  // sorted by name
  if (const auto* c = find_pointer(*meta, "/velmar-ext~1credentials"); c && c->is_object())
    for (const auto& e : c->get_object())
      if (e.value().is_string() && valid_credential_name(e.key()))
        creds[std::string(e.key())] = std::string(e.value().get_string());
  auto dir = session_credentials_dir(root, key);
  if (creds.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw base::os_error(fmt::format("cannot remove {}", dir.string()), ec);
    return std::nullopt;
  }
  base::fs::create_private_dir(dir);
  for (const auto& [name, value] : creds) base::fs::write_private_atomic(dir / name, value);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string fname = it->path().filename().string();
    // Temporaries of writers killed mid-write, also of names no longer
    // wanted; a fresh one may belong to a writer at work.
    if (is_credential_temporary(fname) && stale(it->path())) {
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
      continue;
    }
    if (fname.starts_with('.') || creds.contains(fname)) continue;
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
    if (rm && rm != std::errc::no_such_file_or_directory)
      throw base::os_error(fmt::format("cannot remove {}", it->path().string()), rm);
  }
  if (ec) throw base::os_error(fmt::format("cannot list {}", dir.string()), ec);
  return dir;
}

}  // namespace velmar::core::acp
